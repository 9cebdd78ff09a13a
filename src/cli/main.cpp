#include "Cli.h"

#include <csignal>
#include <iostream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdlib>

extern "C" void onSignal(int signal) { korvane::cli::requestCancel(signal); }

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

// Ctrl+C, Ctrl+Break, a closed console window, logoff and shutdown all stop
// the run after its current row. For the last three Windows ends the process
// when the handler returns, so the handler waits for the run to clean up; the
// system allows it a few seconds.
static BOOL WINAPI onConsoleEvent(DWORD event) {
    korvane::cli::requestCancel(SIGINT);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(4000);
    return TRUE;
}

// The console's width in columns when standard output is one, else 0.
static int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int wmain(int argc, wchar_t** argv) {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(toUtf8(argv[i]));
    return korvane::cli::run(args, std::cout, std::cerr, _isatty(2) != 0,
                             korvane::cli::helpWidth(std::getenv("COLUMNS"), terminalColumns()));
}

#else

// The terminal's width in columns when standard output is one, else 0.
static int terminalColumns() {
    winsize size{};
    if (!isatty(1) || ::ioctl(1, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int main(int argc, char** argv) {
    // Ctrl+C, kill and a closed terminal stop the run after its current row,
    // so that no temporary file stays behind.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, onSignal);
    // A file-size limit makes a write fail (that subject fails, the run goes
    // on), and a closed pipe makes the report fail: both are checked, neither
    // may kill the process half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvane::cli::run(args, std::cout, std::cerr, isatty(2) != 0,
                             korvane::cli::helpWidth(std::getenv("COLUMNS"), terminalColumns()));
}

#endif
