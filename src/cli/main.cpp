#include "Cli.h"

#include <csignal>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

extern "C" void onInterrupt(int) { korvane::cli::requestCancel(); }

int main(int argc, char** argv) {
    std::signal(SIGINT, onInterrupt);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvane::cli::run(args, std::cout, std::cerr, isatty(2) != 0);
}
