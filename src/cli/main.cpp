#include "Cli.h"

#include <csignal>
#include <iostream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

extern "C" void onInterrupt(int) { korvane::cli::requestCancel(); }

#ifdef _WIN32

// Windows hands arguments over as UTF-16; a narrow argv would lose every
// character outside the code page, and with it the path of a person's file.
static std::string toUtf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? std::size_t(size - 1) : 0, '\0');
    if (size > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

int wmain(int argc, wchar_t** argv) {
    ::SetConsoleOutputCP(CP_UTF8);
    std::signal(SIGINT, onInterrupt);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(toUtf8(argv[i]));
    return korvane::cli::run(args, std::cout, std::cerr, _isatty(2) != 0);
}

#else

int main(int argc, char** argv) {
    std::signal(SIGINT, onInterrupt);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvane::cli::run(args, std::cout, std::cerr, isatty(2) != 0);
}

#endif
