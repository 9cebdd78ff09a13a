// Making a master card when the file system fails it, a shot shrinks while it
// is read, the system gives no thread, or the run is cancelled: nothing is
// left behind but an older output as it was, and every failure names its
// cause. And the shots are read row by row.

#include "EngineTestSupport.h"

#include "base/Messages.h"
#include "equalize/MasterCard.h"
#include "tiff/RowsAhead.h"

#include <functional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

// 40 x 300 pixels, 16-bit: more rows than a reader holds ahead, so that rows
// are still to be read once the work has started.
constexpr std::int64_t kWidth = 40, kHeight = 300;

TiffSpec shotSpec(int shot) {
    return imageSpec(kWidth, kHeight, 16, 3, shot % 2 == 0, [shot](std::int64_t x, std::int64_t y, int c) {
        return std::uint32_t(40000 + (x * 7 + y * 3 + c * 11 + shot * 5) % 900);
    });
}

class Shots : public ::testing::Test {
protected:
    Shots() {
        for (int k = 0; k < 3; ++k) {
            writeTiff(mFolder / ("shot" + std::to_string(k + 1) + ".tif"), shotSpec(k));
            mShots.push_back(mFolder / ("shot" + std::to_string(k + 1) + ".tif"));
        }
    }
    fs::path output() const { return mFolder / "master.tif"; }
    bool temporaryLeft() const {
        for (const std::string& name : mFolder.names())
            if (name.ends_with(".part"))
                return true;
        return false;
    }

    TempFolder mFolder;
    std::vector<fs::path> mShots;
};

// Calls a function when the rows start, and cancels at a row when asked.
class Observer : public MasterCardObserver {
public:
    std::function<void()> onCombining;
    std::int64_t cancelAt = -1;
    void combining(std::int64_t) override {
        if (onCombining)
            onCombining();
    }
    void rowWritten(std::int64_t row) override { mLast = row; }
    bool cancelRequested() override { return cancelAt >= 0 && mLast + 1 >= cancelAt; }

private:
    std::int64_t mLast = -1;
};

TEST_F(Shots, AreReadRowByRow) {
    const FaultGuard guard;
    Observer observer;
    const MasterCardResult result =
        MakeMasterCard(mShots, output(), {CombineMethod::Median, false}, observer);
    ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    EXPECT_GT(faults::largestRead(), 0u);
    EXPECT_LE(faults::largestRead(), RowsAhead::mostReadAtOnce(std::size_t(kWidth * 6)))
        << "a read larger than a slot";
    EXPECT_LT(faults::largestRead(), std::size_t(kWidth * 6 * kHeight)) << "a shot read at once";
}

struct FailureCase {
    std::string name;
    // Sets the faults or the observer up; the shots' folder and their files are given.
    std::function<faults::Plan(Observer&, const std::vector<fs::path>&)> setUp;
    Outcome outcome;
    ProblemCode code;
    std::function<std::string(const std::vector<fs::path>&)> message;
    std::size_t shot; // the shot the problem names, 0 for none
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MasterCardFailure : public Shots, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MasterCardFailure, LeavesNothingBehindAndTheOlderOutputAsItWas) {
    const FailureCase& c = GetParam();
    const std::vector<std::uint8_t> older = {'o', 'l', 'd', '!'};
    writeBytes(output(), older);
    Observer observer;
    const FaultGuard guard(c.setUp(observer, mShots));
    const MasterCardResult result = MakeMasterCard(mShots, output(), {CombineMethod::Mean, true}, observer);
    faults::clear();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.problem.code, c.code) << result.problem.message;
    EXPECT_EQ(result.problem.message, c.message(mShots));
    EXPECT_EQ(result.shot, c.shot);
    EXPECT_FALSE(result.shotRefused);
    EXPECT_EQ(readBytes(output()), older);
    EXPECT_FALSE(temporaryLeft()) << ::testing::PrintToString(mFolder.names());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MasterCardFailure,
    ::testing::Values(
        FailureCase{"FullDisk",
                    [](Observer&, const std::vector<fs::path>&) {
                        faults::Plan p;
                        p.writeBytesBeforeError = 5000;
                        return p;
                    },
                    Outcome::Failed, ProblemCode::WriteFailed,
                    [](const std::vector<fs::path>&) { return std::string(msg::kMasterWriteProblem); }, 0},
        FailureCase{"FlushFails",
                    [](Observer&, const std::vector<fs::path>&) {
                        faults::Plan p;
                        p.syncError = systemErrors().io;
                        return p;
                    },
                    Outcome::Failed, ProblemCode::WriteFailed,
                    [](const std::vector<fs::path>&) { return std::string(msg::kMasterWriteProblem); }, 0},
        FailureCase{"NamingFails",
                    [](Observer&, const std::vector<fs::path>&) {
                        faults::Plan p;
                        p.renameError = systemErrors().crossDevice;
                        return p;
                    },
                    Outcome::Failed, ProblemCode::CannotName,
                    [](const std::vector<fs::path>&) {
                        return msg::kMasterCannotName + systemReason(systemErrors().crossDevice);
                    },
                    0},
        FailureCase{"AShotShrinksWhileItIsRead",
                    [](Observer& o, const std::vector<fs::path>& shots) {
                        // The reader holds at most a few slots ahead while
                        // the rows wait: the last rows are read after this.
                        o.onCombining = [file = shots[2]] { fs::resize_file(file, 2000); };
                        return faults::Plan{};
                    },
                    Outcome::Failed, ProblemCode::ShortRead,
                    [](const std::vector<fs::path>& shots) {
                        return msg::shotProblem(3, shots[2].string(), msg::kShortRead);
                    },
                    3},
        FailureCase{"Cancelled",
                    [](Observer& o, const std::vector<fs::path>&) {
                        o.cancelAt = 7;
                        return faults::Plan{};
                    },
                    Outcome::Cancelled, ProblemCode::Cancelled,
                    [](const std::vector<fs::path>&) { return std::string(); }, 0}),
    [](const auto& info) { return info.param.name; });

// Without a thread of its own the reader reads each row when it is asked
// for: the same master, byte for byte.
TEST_F(Shots, NoThreadGivesTheSameMaster) {
    Observer observer;
    ASSERT_EQ(MakeMasterCard(mShots, output(), {CombineMethod::Median, false}, observer).outcome,
              Outcome::Written);
    const std::vector<std::uint8_t> threaded = readBytes(output());
    fs::remove(output());
    faults::Plan plan;
    plan.refuseThreads = true;
    const FaultGuard guard(plan);
    ASSERT_EQ(MakeMasterCard(mShots, output(), {CombineMethod::Median, false}, observer).outcome,
              Outcome::Written);
    EXPECT_EQ(readBytes(output()), threaded);
}

} // namespace
} // namespace korvane::fixtures
