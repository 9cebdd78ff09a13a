/*
 * Passes the command line to runKorvane() and returns its result as the exit code.
 */
#include "App.h"

int main(int argc, char** argv) { return korvane::runKorvane(argc, argv); }
