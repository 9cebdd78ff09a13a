// A batch spread over processes by GNU parallel, as the manual's "Large
// batches" shows it: many subjects a call (-N, -X) and one a call. Every
// output against the model, the exit status when one file fails, and a
// resumed run that skips what is done.

#include "CliTestSupport.h"

#include <cstdlib>

#include <sys/wait.h>

namespace korvane::fixtures {
namespace {

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ParallelBatch, OneProcessPerSubject) {
    ASSERT_TRUE(fs::exists("/usr/bin/parallel")) << "GNU parallel is missing: scripts/setup installs it";
    TempFolder folder;
    const TiffSpec card = cardSpec(30, 20, 16);
    const TiffSpec subject = subjectSpec(30, 20, 16);
    korvane::fixtures::writeTiff(folder / "card.tif", card);
    std::vector<fs::path> subjects;
    for (int i = 0; i < 6; ++i) {
        subjects.push_back(folder / ("s" + std::to_string(i) + ".tif"));
        korvane::fixtures::writeTiff(subjects.back(), subject);
    }
    // One subject that cannot be equalized: another size.
    korvane::fixtures::writeTiff(folder / "small.tif", subjectSpec(29, 20, 16));
    // How the subjects reach the calls: parallel's options and where the
    // subjects go in the command line.
    const struct {
        const char* name; // also the output folder's: parallel's command line is not quoted again
        const char* options;
        const char* subjects;
    } forms[] = {
        {"three-a-call", "-N 3", ""},
        {"as-many-as-fit-a-call", "-X", ""},
        {"one-a-call", "", "{}"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const fs::path out = folder / "out" / form.name;
        std::string command = "/usr/bin/parallel --will-cite -j 2 " + std::string(form.options) + " " +
                              std::string(KORVANE_CLI) + " equalize --white " + quoted(folder / "card.tif") +
                              " --out " + quoted(out) + " --skip-existing " + form.subjects + " ::: ";
        for (const fs::path& s : subjects)
            command += quoted(s) + " ";
        command += quoted(folder / "small.tif") + " > /dev/null 2>&1";

        // parallel's exit status is the number of calls that failed: the one
        // that had the subject of another size.
        EXPECT_EQ(shell(command), 1) << command;
        for (const fs::path& s : subjects)
            expectEqualized(out / (s.stem().string() + "_eq.tif"), s, subject, card, 100);
        EXPECT_FALSE(fs::exists(out / "small_eq.tif"));
        EXPECT_FALSE(hasTemporary(out));

        // Resumed without the subject that failed: everything is done already.
        const fs::file_time_type before = fs::last_write_time(out / "s0_eq.tif");
        std::string resume = command;
        resume.replace(resume.find(quoted(folder / "small.tif")), quoted(folder / "small.tif").size(), "");
        EXPECT_EQ(shell(resume), 0) << resume;
        EXPECT_EQ(fs::last_write_time(out / "s0_eq.tif"), before)
            << "a done subject is skipped, not written again";
    }
}

} // namespace
} // namespace korvane::fixtures
