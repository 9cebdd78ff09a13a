// The real korvane-cli executable in a child process: exit codes, what goes
// to which stream, Ctrl+C, and a disk that refuses to take the whole output.

#include "CliTestSupport.h"

#include "equalize/Equalize.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::fixtures {
namespace {

// Where the child's standard output goes.
enum class Stdout {
    File,      // the file given to Child
    DevFull,   // a device where every write fails: no room
    ClosedPipe // a pipe whose reader has gone
};

struct ChildOptions {
    // RLIMIT_FSIZE of the child; 0 leaves the limit alone. The signal that
    // the limit raises keeps its default action: korvane-cli must ignore it.
    rlim_t fileSizeLimit = 0;
    Stdout stdoutTo = Stdout::File;
    // Run as nobody when the tests run as root, so that file permissions apply.
    bool unprivileged = false;
    // RLIMIT_NOFILE of the child; 0 leaves the limit alone.
    rlim_t openFiles = 0;
    // RLIMIT_NPROC of the child (threads count; binds only a user that is not
    // root, so with unprivileged); 0 leaves the limit alone.
    rlim_t processes = 0;
};

// A started korvane-cli whose standard output and error go to files.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& outFile, const fs::path& errFile,
          const ChildOptions& options = {})
        : mOutFile(outFile), mErrFile(errFile) {
        std::vector<std::string> all = {KORVANE_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string outPath = outFile.string(), errPath = errFile.string();

        mPid = ::fork();
        if (mPid == 0) {
            // Only async-signal-safe calls from here to exec.
            const int in = ::open("/dev/null", O_RDONLY);
            int out = -1;
            int ends[2];
            if (options.stdoutTo == Stdout::DevFull) {
                out = ::open("/dev/full", O_WRONLY);
            } else if (options.stdoutTo == Stdout::ClosedPipe) {
                if (::pipe(ends) == 0 && ::close(ends[0]) == 0)
                    out = ends[1];
            } else {
                out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            }
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(126);
            if (options.fileSizeLimit != 0) {
                const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_DFL) == SIG_ERR)
                    ::_exit(126);
            }
            if (options.openFiles != 0) {
                const rlimit limit{options.openFiles, options.openFiles};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    ::_exit(126);
            }
            if (options.processes != 0) {
                const rlimit limit{options.processes, options.processes};
                if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
                    ::_exit(126);
            }
            if (options.unprivileged && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        EXPECT_GT(mPid, 0) << "fork failed";
    }

    ~Child() {
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }

    pid_t pid() const { return mPid; }

    // True when the child has ended; its status is kept for wait().
    bool ended() {
        if (mReaped)
            return true;
        if (::waitpid(mPid, &mStatus, WNOHANG) == mPid)
            mReaped = true;
        return mReaped;
    }

    // Waits for the end and returns the exit code, or -signal when a signal ended it.
    int wait() {
        if (!mReaped && ::waitpid(mPid, &mStatus, 0) == mPid)
            mReaped = true;
        if (WIFEXITED(mStatus))
            return WEXITSTATUS(mStatus);
        return WIFSIGNALED(mStatus) ? -WTERMSIG(mStatus) : -1000;
    }

    std::string out() const { return contents(mOutFile); }
    std::string err() const { return contents(mErrFile); }

private:
    static std::string contents(const fs::path& file) {
        if (!fs::exists(file))
            return {};
        const std::vector<std::uint8_t> bytes = readBytes(file);
        return std::string(bytes.begin(), bytes.end());
    }

    fs::path mOutFile, mErrFile;
    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
};

// The signals that stop a run, the exit status each gives, and whether the
// run reports in JSON.
struct SignalCase {
    int signal;
    int code;
    bool json;
};
constexpr SignalCase kSignals[] = {{SIGINT, 130, false}, {SIGTERM, 143, true}, {SIGHUP, 129, false}};

// Sends signal to the child as soon as its temporary file shows in folder,
// that is while it writes; false when it ended first (or after a minute).
bool interruptOnceWriting(Child& child, const fs::path& folder, int signal) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.ended() && std::chrono::steady_clock::now() < deadline) {
        if (hasTemporary(folder))
            return ::kill(child.pid(), signal) == 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// The streams live beside the output folder, so that the folder holds only
// what korvane-cli put there.
class CliProcess : public ::testing::Test {
protected:
    fs::path out() const { return mFolder / "out"; }

    struct Ended {
        int code;
        std::string out;
        std::string err;
    };

    Ended runToEnd(const std::vector<std::string>& args, const ChildOptions& options = {}) {
        Child child(args, mFolder / "stdout.txt", mFolder / "stderr.txt", options);
        const int code = child.wait();
        return {code, child.out(), child.err()};
    }

    TempFolder mFolder;
};

TEST_F(CliProcess, ExitCodesAndStreams) {
    writeTiff(mFolder / "card.tif", cardSpec(6, 4, 8));
    writeTiff(mFolder / "subject.tif", subjectSpec(6, 4, 8));
    writeTiff(mFolder / "small.tif", subjectSpec(5, 4, 8));
    const std::string card = (mFolder / "card.tif").string();
    const std::string subject = (mFolder / "subject.tif").string();
    const std::string small = (mFolder / "small.tif").string();
    const std::string missing = (mFolder / "missing.tif").string();
    const std::string outDir = out().string();
    const std::string written = subject + ": written " + (out() / "subject_eq.tif").string() +
                                liftText(subjectSpec(6, 4, 8), cardSpec(6, 4, 8), 100) + "\n";

    // outStarts / errStarts: what the stream starts with ("" checks it is empty).
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string outStarts;
        std::string errStarts;
        bool outEmpty;
        bool errEmpty;
    } cases[] = {
        {"version",
         {"--version"},
         0,
         std::string("korvane-cli ") + KORVANE_EXPECTED_VERSION + "\n",
         "",
         false,
         true},
        {"help", {"--help"}, 0, "Usage:", "", false, true},
        {"no arguments", {}, 2, "", "korvane-cli: ", true, false},
        {"analyze", {"analyze", card}, 0, card + "\n6 x 4 pixels  8 bits/channel\n", "", false, true},
        {"analyze json", {"analyze", "--json", card}, 0, "{\"file\":", "", false, true},
        {"analyze missing card",
         {"analyze", missing},
         1,
         "",
         "korvane-cli: " + missing + ": " + msg::kFileGone + "\n",
         true,
         false},
        {"equalize unusable card",
         {"equalize", "--white", missing, "--out", outDir, subject},
         2,
         "",
         "korvane-cli: " + missing + ": ",
         true,
         false},
        {"equalize",
         {"equalize", "--white", card, "--out", outDir, subject},
         0,
         written,
         "1 written, 0 failed, 0 skipped\n",
         false,
         false},
        {"equalize existing output",
         {"equalize", "--white", card, "--out", outDir, subject},
         1,
         "",
         "korvane-cli: " + subject + ": " + msg::kOutputExists,
         true,
         false},
        {"equalize skipping the existing output",
         {"equalize", "--white", card, "--out", outDir, "--skip-existing", subject},
         0,
         subject + ": skipped, kept " + (out() / "subject_eq.tif").string() + "\n",
         "0 written, 0 failed, 1 skipped\n",
         false,
         false},
        {"equalize mixed",
         {"equalize", "--white", card, "--out", outDir, "--overwrite", subject, small},
         1,
         written,
         "korvane-cli: " + small + ": " + msg::kDifferentSize,
         false,
         false},
        {"equalize quiet",
         {"equalize", "--white", card, "--out", outDir, "--overwrite", "--quiet", subject},
         0,
         "",
         "",
         true,
         true},
        {"bad amount",
         {"equalize", "--white", card, "--out", outDir, "--amount", "x", subject},
         2,
         "",
         "korvane-cli: --amount",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended run = runToEnd(c.args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        // Not a terminal: no progress line.
        if (c.outEmpty) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.out.rfind(c.outStarts, 0), 0u) << run.out;
        }
        if (c.errEmpty) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind(c.errStarts, 0), 0u) << run.err;
        }
        EXPECT_FALSE(hasTemporary(out()));
    }
}

// The program wraps its help at COLUMNS, and at 80 when its output is a file
// and COLUMNS is not set: the same text as the help made in-process at that
// width.
TEST_F(CliProcess, HelpIsWrappedAtColumnsElseAtEighty) {
    const struct {
        const char* columns; // nullptr: not set
        int width;
    } cases[] = {{"60", 60}, {"120", 120}, {nullptr, 80}};
    const char* before = std::getenv("COLUMNS");
    const std::string saved = before ? before : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "unset");
        if (c.columns)
            ::setenv("COLUMNS", c.columns, 1);
        else
            ::unsetenv("COLUMNS");
        const Ended run = runToEnd({"equalize", "--help"});
        std::ostringstream out, err;
        korvane::cli::run({"equalize", "--help"}, out, err, false, c.width);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, out.str());
    }
    if (before)
        ::setenv("COLUMNS", saved.c_str(), 1);
    else
        ::unsetenv("COLUMNS");
}

// Ctrl+C, kill and a closed terminal all stop the run after its current row:
// nothing of the file in work stays behind, and the exit status tells which.
TEST_F(CliProcess, InterruptLeavesNothingBehind) {
    // Big enough that the child is still correcting when its temporary file
    // shows up and the signal arrives.
    constexpr std::int64_t width = 3000, height = 2000;
    writeTiff(mFolder / "card.tif", cardSpec(width, height, 16));
    writeTiff(mFolder / "subject.tif", subjectSpec(width, height, 16));

    // A second subject that the cancel keeps from starting.
    writeTiff(mFolder / "later.tif", subjectSpec(4, 3, 8));
    const std::string subject = (mFolder / "subject.tif").string();
    const std::string later = (mFolder / "later.tif").string();

    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(::strsignal(c.signal));
        fs::remove_all(out());
        fs::create_directories(out());
        std::vector<std::string> args = {
            "equalize", "--white", (mFolder / "card.tif").string(), "--out", out().string(), subject, later};
        if (c.json)
            args.push_back("--json");
        Child child(args, mFolder / "stdout.txt", mFolder / "stderr.txt");
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(interruptOnceWriting(child, out(), c.signal))
            << "the temporary file never appeared before the end; output: " << child.out();

        EXPECT_EQ(child.wait(), c.code) << child.out() << child.err();
        EXPECT_EQ(child.err(),
                  "korvane-cli: " + subject +
                      ": cancelled, nothing written\n0 written, 0 failed, 0 skipped, 2 cancelled\n");
        if (c.json) {
            // Every subject has its line, the one never started too.
            const std::vector<std::string> lines = linesOf(child.out());
            ASSERT_EQ(lines.size(), 3u) << child.out();
            for (std::size_t i = 0; i < 2; ++i) {
                const nlohmann::json line = nlohmann::json::parse(lines[i]);
                EXPECT_EQ(line["subject"], i == 0 ? subject : later);
                EXPECT_EQ(line["status"], "cancelled");
                EXPECT_TRUE(line["message"].is_string()) << lines[i];
            }
            EXPECT_EQ(nlohmann::json::parse(lines[2]), (nlohmann::json{{"summary",
                                                                        {{"written", 0},
                                                                         {"failed", 0},
                                                                         {"skipped", 0},
                                                                         {"cancelled", 2},
                                                                         {"removedTemporary", 0},
                                                                         {"removedBytes", 0}}}}));
        } else {
            EXPECT_EQ(child.out(), "");
        }
        EXPECT_EQ(namesIn(out()), std::vector<std::string>{});
    }
}

// card stops after its current row on each of the signals too: no master and
// no temporary file stay behind.
TEST_F(CliProcess, CardInterruptLeavesNothingBehind) {
    constexpr std::int64_t width = 3000, height = 2000;
    writeTiff(mFolder / "shot1.tif", cardSpec(width, height, 16));
    std::vector<std::string> shots = {(mFolder / "shot1.tif").string()};
    // The same card under three more names: four shots' worth of reading.
    for (const char* name : {"shot2.tif", "shot3.tif", "shot4.tif"}) {
        fs::create_hard_link(mFolder / "shot1.tif", mFolder / name);
        shots.push_back((mFolder / name).string());
    }
    const std::string master = (out() / "master.tif").string();

    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(::strsignal(c.signal));
        fs::remove_all(out());
        fs::create_directories(out());
        std::vector<std::string> args = {"card", "--median", "--out", master};
        if (c.json)
            args.push_back("--json");
        args.insert(args.end(), shots.begin(), shots.end());
        Child child(args, mFolder / "stdout.txt", mFolder / "stderr.txt");
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(interruptOnceWriting(child, out(), c.signal))
            << "the temporary file never appeared before the end; output: " << child.out();

        EXPECT_EQ(child.wait(), c.code) << child.out() << child.err();
        EXPECT_EQ(child.err(), "korvane-cli: " + master + ": Cancelled; nothing was written.\n");
        if (c.json)
            EXPECT_EQ(nlohmann::json::parse(child.out()),
                      (nlohmann::json{{"output", master},
                                      {"error", "Cancelled; nothing was written."},
                                      {"code", "cancelled"}}));
        else
            EXPECT_EQ(child.out(), "");
        EXPECT_EQ(namesIn(out()), std::vector<std::string>{});
    }
}

// A report that cannot reach its reader is a failure, not a success: a full
// disk behind standard output, or a pipe whose reader has gone.
TEST_F(CliProcess, AReportThatCannotBeWrittenFails) {
    writeTiff(mFolder / "card.tif", cardSpec(6, 4, 8));
    writeTiff(mFolder / "subject.tif", subjectSpec(6, 4, 8));
    const std::string card = (mFolder / "card.tif").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        Stdout to;
    } cases[] = {
        {"analyze --json into a full disk", {"analyze", "--json", card}, Stdout::DevFull},
        {"analyze into a closed pipe", {"analyze", card}, Stdout::ClosedPipe},
        {"equalize into a closed pipe",
         {"equalize", "--white", card, "--out", out().string(), "--overwrite",
          (mFolder / "subject.tif").string()},
         Stdout::ClosedPipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options;
        options.stdoutTo = c.to;
        const Ended run = runToEnd(c.args, options);
        EXPECT_EQ(run.code, 1) << run.err;
        // After the summary, when there is one: the files themselves were written.
        const std::string failure = "korvane-cli: the report could not be written.\n";
        ASSERT_GE(run.err.size(), failure.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - failure.size()), failure);
    }
}

// A file-size limit fails the subject that outgrows it, and the run goes on
// to the next subject instead of being killed by the limit's signal.
TEST_F(CliProcess, FullDiskFailsTheSubjectAndKeepsTheFolderAsItWas) {
    // 200 x 100 x 3 x 2 bytes of pixels: the output outgrows a 64 KiB limit.
    writeTiff(mFolder / "card.tif", cardSpec(200, 100, 16));
    writeTiff(mFolder / "subject.tif", subjectSpec(200, 100, 16));
    writeTiff(mFolder / "small.tif", subjectSpec(20, 10, 16));
    const std::vector<std::uint8_t> old = {'e', 'a', 'r', 'l', 'i', 'e', 'r', 0, 1, 2};

    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing an older output" : "into an empty folder");
        fs::remove_all(out());
        fs::create_directories(out());
        if (existing)
            writeBytes(out() / "subject_eq.tif", old);
        const std::vector<std::string> before = namesIn(out());

        ChildOptions options;
        options.fileSizeLimit = 64 * 1024;
        const Ended run =
            runToEnd({"equalize", "--white", (mFolder / "card.tif").string(), "--out", out().string(),
                      "--overwrite", (mFolder / "subject.tif").string(), (mFolder / "small.tif").string()},
                     options);
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(
                      "korvane-cli: " + (mFolder / "subject.tif").string() + ": " + msg::kWriteProblem +
                          "\nkorvane-cli: " + (mFolder / "small.tif").string() + ": " + msg::kDifferentSize,
                      0),
                  0u)
            << run.err;
        EXPECT_EQ(namesIn(out()), before);
        if (existing) {
            EXPECT_EQ(readBytes(out() / "subject_eq.tif"), old);
        }
    }
}

TEST_F(CliProcess, UnreadableCardIsReportedNotThrown) {
    const fs::path card = mFolder / "card.tif";
    writeTiff(card, cardSpec(6, 4, 8));
    writeTiff(mFolder / "subject.tif", subjectSpec(6, 4, 8));
    fs::permissions(card, fs::perms::none);
    ChildOptions options;
    options.unprivileged = true;
    const std::string reason = std::strerror(EACCES);

    const Ended analyze = runToEnd({"analyze", card.string()}, options);
    if (analyze.code == 127 && ::geteuid() == 0)
        GTEST_SKIP() << "nobody cannot reach the executable or the test folder from here";
    EXPECT_EQ(analyze.code, 1);
    EXPECT_EQ(analyze.out, "");
    EXPECT_EQ(analyze.err.rfind("korvane-cli: " + card.string() + ": ", 0), 0u) << analyze.err;
    EXPECT_NE(analyze.err.find(reason), std::string::npos) << analyze.err;

    // For equalize a card that cannot be read is an unusable card.
    const Ended equalize = runToEnd(
        {"equalize", "--white", card.string(), "--out", out().string(), (mFolder / "subject.tif").string()},
        options);
    EXPECT_EQ(equalize.code, 2);
    EXPECT_EQ(equalize.out, "");
    EXPECT_EQ(equalize.err, analyze.err);
    EXPECT_FALSE(fs::exists(out()));
}

// Many subjects under a small limit of open files, one job or many: every
// subject is reported (a failed one with its message), nothing is left
// behind, and one job writes them all: finished files do not pile up.
TEST_F(CliProcess, ManySubjectsUnderALimitOfOpenFiles) {
    writeTiff(mFolder / "card.tif", cardSpec(6, 4, 8));
    const struct {
        const char* name;
        int subjects;
        const char* jobs;
        rlim_t openFiles;
        bool allWritten;
    } cases[] = {{"one job", 300, "1", 24, true}, {"64 jobs", 80, "64", 64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
        // With every descriptor taken, the sanitizers' own check of an
        // object's memory (it opens a pipe) fails and reports a bad vptr.
        if (c.openFiles == 64)
            continue;
#endif
        fs::remove_all(out());
        fs::remove_all(mFolder / "in");
        fs::create_directories(mFolder / "in");
        std::vector<std::string> args = {"equalize", "--json",      "-j",
                                         c.jobs,     "--white",     (mFolder / "card.tif").string(),
                                         "--out",    out().string()};
        for (int i = 0; i < c.subjects; ++i) {
            const fs::path subject = mFolder / "in" / ("s" + std::to_string(i) + ".tif");
            writeTiff(subject, subjectSpec(6, 4, 8));
            args.push_back(subject.string());
        }
        ChildOptions options;
        options.openFiles = c.openFiles;
        const Ended run = runToEnd(args, options);
        EXPECT_TRUE(run.code == 0 || run.code == 1) << run.code << run.err;
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), std::size_t(c.subjects) + 1) << run.err;
        int written = 0;
        for (int i = 0; i < c.subjects; ++i) {
            const nlohmann::json line = nlohmann::json::parse(lines[std::size_t(i)]);
            if (line["status"] == "written")
                ++written;
            else
                EXPECT_TRUE(line["message"].is_string() && !line["message"].get<std::string>().empty())
                    << lines[std::size_t(i)];
        }
        if (c.allWritten) {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(written, c.subjects);
        }
        EXPECT_FALSE(hasTemporary(out()));
    }
}

// Without a thread to be had (a process limit binds a user that is not
// root), a run is still a run: every subject written, never an abort.
TEST_F(CliProcess, NoThreadIsNoCrash) {
    fs::permissions(mFolder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    writeTiff(mFolder / "card.tif", cardSpec(6, 4, 8));
    std::vector<std::string> subjects;
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) {
        writeTiff(mFolder / name, subjectSpec(6, 4, 8));
        subjects.push_back((mFolder / name).string());
    }
#ifdef __SANITIZE_ADDRESS__
    // The leak checker needs a thread of its own at exit, which the limit
    // refuses it as it refuses korvane-cli's.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        fs::remove_all(out());
        fs::create_directories(out());
        fs::permissions(out(), fs::perms::all);
        std::vector<std::string> args = {
            "equalize", "-j", jobs, "--white", (mFolder / "card.tif").string(), "--out", out().string()};
        args.insert(args.end(), subjects.begin(), subjects.end());
        ChildOptions options;
        options.unprivileged = true;
        options.processes = 1;
        const Ended run = runToEnd(args, options);
        if (run.code == 127 && ::geteuid() == 0)
            GTEST_SKIP() << "nobody cannot reach the executable from here";
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(namesIn(out()), (std::vector<std::string>{"a_eq.tif", "b_eq.tif", "c_eq.tif"}));
    }
}

// analyze stops within a row when asked, exits as equalize does, and writes
// no report and no map.
TEST_F(CliProcess, AnalyzeStopsWhenAsked) {
    writeTiff(mFolder / "card.tif", cardSpec(4000, 3000, 16));
    const struct {
        int signal;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::strsignal(c.signal));
        Child child({"analyze", "--smooth", "8", "--map", (mFolder / "map.png").string(),
                     (mFolder / "card.tif").string()},
                    mFolder / "stdout.txt", mFolder / "stderr.txt");
        ASSERT_GT(child.pid(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_FALSE(child.ended()) << "the analysis ended before the signal: make the card larger";
        ASSERT_EQ(::kill(child.pid(), c.signal), 0);
        EXPECT_EQ(child.wait(), c.code) << child.err();
        EXPECT_EQ(child.out(), "");
        EXPECT_EQ(child.err(),
                  "korvane-cli: " + (mFolder / "card.tif").string() + ": " + msg::kCancelledAnalysis + "\n");
        EXPECT_EQ(namesIn(mFolder.path()),
                  (std::vector<std::string>{"card.tif", "stderr.txt", "stdout.txt"}));
    }
}

// check stops within a row when asked, exits as equalize does, and reports
// no image it had not finished.
TEST_F(CliProcess, CheckStopsWhenAsked) {
    writeTiff(mFolder / "card.tif", cardSpec(4000, 3000, 16));
    const std::string card = (mFolder / "card.tif").string();
    std::vector<std::string> args = {"check", "--white", card, "--smooth", "8"};
    args.insert(args.end(), 8, card);
    const struct {
        int signal;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::strsignal(c.signal));
        Child child(args, mFolder / "stdout.txt", mFolder / "stderr.txt");
        ASSERT_GT(child.pid(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_FALSE(child.ended()) << "the check ended before the signal: make the card larger";
        ASSERT_EQ(::kill(child.pid(), c.signal), 0);
        EXPECT_EQ(child.wait(), c.code) << child.err();
        // Every block on stdout is whole: a name line starts each.
        const std::string out = child.out();
        EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 8 * 8) << "every image was measured";
        EXPECT_TRUE(out.empty() || out.find("Darkest cell:") != std::string::npos);
        const std::string err = child.err();
        // Stopped in an image, or in the card's analysis; between images, silently.
        EXPECT_TRUE(err.empty() || err == "korvane-cli: " + card + ": " + msg::kCancelledInWork + "\n" ||
                    err == "korvane-cli: " + card + ": " + msg::kCancelledNothingWritten + "\n")
            << err;
        EXPECT_EQ(namesIn(mFolder.path()),
                  (std::vector<std::string>{"card.tif", "stderr.txt", "stdout.txt"}));
    }
}

// Leftovers of a killed run in the folder a command writes to are removed
// before the run, said on the error stream even under --quiet, and counted
// in equalize's JSON.
TEST_F(CliProcess, LeftoversOfAKilledRunAreRemovedAndReported) {
    writeTiff(mFolder / "card.tif", cardSpec(6, 4, 8));
    writeTiff(mFolder / "a.tif", subjectSpec(6, 4, 8));
    const std::string card = (mFolder / "card.tif").string();
    const std::string a = (mFolder / "a.tif").string();
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const struct {
        std::vector<std::string> args;
        std::string written;
        bool summary; // the JSON's last line counts what was removed
    } cases[] = {
        {{"equalize", "--quiet", "--white", card, "--out", out().string(), a}, "a_eq.tif", false},
        {{"equalize", "--json", "--white", card, "--out", out().string(), a}, "a_eq.tif", true},
        {{"card", "--out", (out() / "master.tif").string(), card, card}, "master.tif", false},
        {{"card", "--json", "--out", (out() / "master.tif").string(), card, card}, "master.tif", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fs::remove_all(out());
        fs::create_directories(out());
        writeBytes(out() / ".korvane-abc123.part", std::vector<std::uint8_t>(2500000, 1));
        writeBytes(out() / ".korvane-def456.part", std::vector<std::uint8_t>(400000, 1));
        fs::last_write_time(out() / ".korvane-abc123.part", longAgo);
        fs::last_write_time(out() / ".korvane-def456.part", longAgo);
        const Ended run = runToEnd(c.args);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(linesOf(run.err).front(),
                  "korvane-cli: Removed 2 temporary files of interrupted runs (3 MB).");
        EXPECT_EQ(namesIn(out()), std::vector<std::string>{c.written});
        if (c.summary) {
            const nlohmann::json summary = nlohmann::json::parse(linesOf(run.out).back())["summary"];
            EXPECT_EQ(summary["removedTemporary"], 2);
            EXPECT_EQ(summary["removedBytes"], 2900000);
        }
    }
}

} // namespace
} // namespace korvane::fixtures

#endif // _WIN32
