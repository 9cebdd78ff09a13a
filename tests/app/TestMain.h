#pragma once

#include "App.h"

#include <QTest>

// Runs a Qt Test class inside the real application object, so that version
// data, the About command and the menu bar behave as they do for a person.
#define KORVANE_TEST_MAIN(TestClass)                                                                         \
    int main(int argc, char** argv) {                                                                        \
        korvane::App app(argc, argv);                                                                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
