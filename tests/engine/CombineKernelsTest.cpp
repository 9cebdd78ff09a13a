// The kernels that combine shots of a white card into a master card, for
// every count of shots that takes another shape of sorting network, against
// a plain model: the samples sorted, their middle, their mean rounded halves
// up; and the sum of a shot's green samples.

#include "base/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace korvane {
namespace {

struct CombineCase {
    std::size_t shots;
    bool sixteenBit;
    int channels;
};

void PrintTo(const CombineCase& c, std::ostream* os) {
    *os << c.shots << " shots, " << (c.sixteenBit ? 16 : 8) << " bits, " << c.channels << " samples";
}

std::uint32_t modelMean(const std::vector<std::uint32_t>& values) {
    std::uint64_t sum = 0;
    for (const std::uint32_t v : values)
        sum += v;
    return std::uint32_t((sum + values.size() / 2) / values.size());
}

std::uint32_t modelMedian(std::vector<std::uint32_t> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2] + 1) / 2;
}

class CombineKernels : public ::testing::TestWithParam<CombineCase> {
protected:
    template <typename S, int Channels> void check() {
        const CombineCase& c = GetParam();
        // 50 pixels: blocks of the kernels full and cut short; values often
        // equal, at 0 and at the top, so that ties and sums at the limit come up.
        const std::size_t samples = 50 * Channels;
        const std::uint32_t top = S(~S(0));
        std::mt19937 random(unsigned(c.shots * 31 + Channels));
        std::vector<std::vector<S>> rows(c.shots, std::vector<S>(samples));
        for (std::size_t k = 0; k < c.shots; ++k)
            for (std::size_t i = 0; i < samples; ++i) {
                const std::uint32_t pick = random() % 8;
                rows[k][i] = S(pick == 0 ? 0 : pick == 1 ? top : pick == 2 ? top / 2 : random() % (top + 1));
            }
        std::vector<std::span<const S>> spans(rows.begin(), rows.end());
        std::vector<S> mean(samples), median(samples);
        // Each kernel adds the row's green sums to what is there.
        std::vector<std::uint64_t> meanGreens(c.shots, 5), medianGreens(c.shots, 7);
        meanOfRows<S, Channels>(spans, mean, meanGreens);
        const std::vector<SortStep> steps = medianSteps(c.shots);
        medianOfRows<S, Channels>(spans, steps, median, medianGreens);
        for (std::size_t k = 0; k < c.shots; ++k) {
            std::uint64_t green = 0;
            for (std::size_t p = 0; p < samples / Channels; ++p)
                green += rows[k][p * Channels + 1];
            ASSERT_EQ(meanGreens[k], green + 5) << "green of shot " << k << " by the mean";
            ASSERT_EQ(medianGreens[k], green + 7) << "green of shot " << k << " by the median";
        }
        for (std::size_t i = 0; i < samples; ++i) {
            std::vector<std::uint32_t> values;
            for (const std::vector<S>& row : rows)
                values.push_back(row[i]);
            const bool alpha = Channels == 4 && i % 4 == 3;
            ASSERT_EQ(mean[i], alpha ? values[0] : modelMean(values)) << "mean, sample " << i;
            ASSERT_EQ(median[i], alpha ? values[0] : modelMedian(values)) << "median, sample " << i;
        }
    }
};

TEST_P(CombineKernels, MatchTheSortedModel) {
    const CombineCase& c = GetParam();
    if (c.sixteenBit)
        c.channels == 4 ? check<std::uint16_t, 4>() : check<std::uint16_t, 3>();
    else
        c.channels == 4 ? check<std::uint8_t, 4>() : check<std::uint8_t, 3>();
}

std::vector<CombineCase> cases() {
    std::vector<CombineCase> result;
    for (const std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 16, 17, 31, 32, 33, 48, 63, 64})
        for (const bool sixteen : {false, true})
            result.push_back({n, sixteen, n % 2 == 0 ? 4 : 3});
    return result;
}

INSTANTIATE_TEST_SUITE_P(Shots, CombineKernels, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::to_string(info.param.shots) + "Shots" + (info.param.sixteenBit ? "16" : "8") + "Bit";
});

// ---- Scaled shots, and the mean without outliers ---------------------------------

// The model in double, as plainly as it reads: each value scaled, the
// median of the sorted values (the middle two's mean for an even count), the
// spread of their deviations, the mean of those kept added up in the order
// of the shots; every result rounded halves up and clipped to the top.
double modelMedianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::uint32_t modelRounded(double x, std::uint32_t top) {
    return std::uint32_t(std::min(std::floor(x + 0.5), double(top)));
}

struct RejectModel {
    std::uint32_t value = 0;
    std::vector<bool> kept;
};

RejectModel modelReject(const std::vector<double>& x, double limit, std::uint32_t top) {
    const double m = modelMedianOf(x);
    std::vector<double> deviations;
    for (const double v : x)
        deviations.push_back(std::fabs(v - m));
    const double s = 1.4826 * modelMedianOf(deviations);
    const double bound = limit * std::max(s, 1.0);
    RejectModel result;
    double sum = 0.0;
    int count = 0;
    for (const double v : x) {
        const bool keep = std::fabs(v - m) <= bound;
        result.kept.push_back(keep);
        if (keep) {
            sum += v;
            ++count;
        }
    }
    result.value = modelRounded(count > 0 ? sum / double(count) : m, top);
    return result;
}

struct ScaledCase {
    std::size_t shots;
    bool sixteenBit;
    int channels;
    double limit; // of the rejecting mean
    bool scaled;  // scales other than 1
};

void PrintTo(const ScaledCase& c, std::ostream* os) {
    *os << c.shots << " shots, " << (c.sixteenBit ? 16 : 8) << " bits, " << c.channels << " samples, limit "
        << c.limit << (c.scaled ? ", scaled" : "");
}

class ScaledKernels : public ::testing::TestWithParam<ScaledCase> {
protected:
    template <typename S, int Channels> void check() {
        const ScaledCase& c = GetParam();
        // 50 pixels: blocks full and cut short. Each sample a level shared by
        // the shots with a little noise; now and then one shot far off (a
        // speck), at 0 or at the top, so that rejection, ties and clipping
        // come up.
        const std::size_t samples = 50 * Channels;
        const std::uint32_t top = S(~S(0));
        std::mt19937 random(unsigned(c.shots * 57 + Channels + (c.sixteenBit ? 1000 : 0)));
        std::vector<std::vector<S>> rows(c.shots, std::vector<S>(samples));
        for (std::size_t i = 0; i < samples; ++i) {
            const std::uint32_t level = random() % (top + 1);
            const std::uint32_t noise = random() % 4 == 0 ? top / 20 : 3;
            for (std::size_t k = 0; k < c.shots; ++k) {
                const std::uint32_t pick = random() % 16;
                const std::int64_t v =
                    pick == 0   ? 0
                    : pick == 1 ? top
                                : std::int64_t(level) + std::int64_t(random() % (2 * noise + 1)) - noise;
                rows[k][i] = S(std::clamp<std::int64_t>(v, 0, top));
            }
        }
        std::vector<double> scales(c.shots, 1.0);
        if (c.scaled)
            for (std::size_t k = 1; k < c.shots; ++k)
                scales[k] = 0.9 + 0.23 * double(k % 5) + 1.0 / double(k + 7);
        std::vector<std::span<const S>> spans(rows.begin(), rows.end());
        const std::vector<SortStep> steps = medianSteps(c.shots);
        std::vector<S> mean(samples), median(samples), rejecting(samples);
        std::vector<std::uint64_t> meanGreens(c.shots, 5), medianGreens(c.shots, 7), rejectGreens(c.shots, 9);
        std::vector<std::uint64_t> rejected(c.shots, 11);
        scaledMeanOfRows<S, Channels>(spans, scales, mean, meanGreens);
        scaledMedianOfRows<S, Channels>(spans, scales, steps, median, medianGreens);
        rejectingMeanOfRows<S, Channels>(spans, scales, steps, c.limit, rejecting, rejectGreens, rejected);

        std::vector<std::uint64_t> lost(c.shots, 11);
        for (std::size_t k = 0; k < c.shots; ++k) {
            std::uint64_t green = 0;
            for (std::size_t p = 0; p < samples / Channels; ++p)
                green += rows[k][p * Channels + 1];
            ASSERT_EQ(meanGreens[k], green + 5) << "green of shot " << k << " by the mean";
            ASSERT_EQ(medianGreens[k], green + 7) << "green of shot " << k << " by the median";
            ASSERT_EQ(rejectGreens[k], green + 9) << "green of shot " << k << " by the rejecting mean";
        }
        for (std::size_t i = 0; i < samples; ++i) {
            std::vector<double> x;
            double sum = 0.0;
            for (std::size_t k = 0; k < c.shots; ++k) {
                x.push_back(double(rows[k][i]) * scales[k]);
                sum += x.back();
            }
            const bool alpha = Channels == 4 && i % 4 == 3;
            const RejectModel model = modelReject(x, c.limit, top);
            if (!alpha)
                for (std::size_t k = 0; k < c.shots; ++k)
                    lost[k] += model.kept[k] ? 0 : 1;
            const std::uint32_t first = rows[0][i];
            ASSERT_EQ(mean[i], alpha ? first : modelRounded(sum / double(c.shots), top))
                << "mean, sample " << i;
            ASSERT_EQ(median[i], alpha ? first : modelRounded(modelMedianOf(x), top))
                << "median, sample " << i;
            ASSERT_EQ(rejecting[i], alpha ? first : model.value) << "rejecting mean, sample " << i;
        }
        EXPECT_EQ(rejected, lost) << "samples left out of each shot";
        if (c.shots >= 3 && c.limit >= 1.0 && c.limit <= 3.0) {
            std::uint64_t total = 0;
            for (std::size_t k = 0; k < c.shots; ++k)
                total += lost[k] - 11;
            EXPECT_GT(total, 0u) << "nothing was left out: the case proves little";
        }
    }
};

TEST_P(ScaledKernels, MatchThePlainModel) {
    const ScaledCase& c = GetParam();
    if (c.sixteenBit)
        c.channels == 4 ? check<std::uint16_t, 4>() : check<std::uint16_t, 3>();
    else
        c.channels == 4 ? check<std::uint8_t, 4>() : check<std::uint8_t, 3>();
}

std::vector<ScaledCase> scaledCases() {
    std::vector<ScaledCase> result;
    for (const std::size_t n : {1, 2, 3, 4, 5, 8, 9, 16, 33, 64})
        for (const bool sixteen : {false, true})
            for (const bool scaled : {false, true})
                result.push_back({n, sixteen, (n + std::size_t(scaled)) % 2 == 0 ? 4 : 3, 3.0, scaled});
    // Narrow and wide limits; below 1 / 1.4826 an even count can keep none,
    // and the median stands in.
    for (const double limit : {0.1, 0.5, 1.0, 2.5, 100.0})
        for (const std::size_t n : {3, 4, 8})
            result.push_back({n, n != 4, 3, limit, true});
    return result;
}

std::string scaledName(const ScaledCase& c) {
    std::string limit = std::to_string(c.limit);
    limit.erase(limit.find_last_not_of('0') + 1);
    if (limit.back() == '.')
        limit.pop_back();
    for (char& ch : limit)
        if (ch == '.')
            ch = '_';
    return std::to_string(c.shots) + "Shots" + (c.sixteenBit ? "16" : "8") + "Bit" +
           (c.channels == 4 ? "Alpha" : "") + "Limit" + limit + (c.scaled ? "Scaled" : "");
}

INSTANTIATE_TEST_SUITE_P(Shots, ScaledKernels, ::testing::ValuesIn(scaledCases()),
                         [](const auto& info) { return scaledName(info.param); });

// A noiseless card (identical shots, or values a code apart) keeps every
// value: the spread is never taken below 1.
TEST(RejectingMean, KeepsValuesACodeApartWhenTheShotsAgree) {
    const std::vector<std::uint16_t> a(48, 1000), b(48, 1000), c(48, 1001), d(48, 1000);
    const std::vector<std::span<const std::uint16_t>> rows = {a, b, c, d};
    const std::vector<double> scales(4, 1.0);
    std::vector<std::uint16_t> out(48);
    std::vector<std::uint64_t> greens(4), rejected(4);
    rejectingMeanOfRows<std::uint16_t, 3>(rows, scales, medianSteps(4), 1.0, out, greens, rejected);
    EXPECT_EQ(rejected, (std::vector<std::uint64_t>{0, 0, 0, 0}));
    // (1000 x 3 + 1001) / 4 = 1000.25
    EXPECT_EQ(out, std::vector<std::uint16_t>(48, 1000));
}

// A network sorts every input when it sorts every input of 0s and 1s: for
// up to 16 values that is every case there is.
TEST(SortingSteps, SortEveryInputOfZerosAndOnes) {
    for (std::size_t n = 1; n <= 16; ++n) {
        const std::vector<SortStep> steps = sortingSteps(n);
        for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
            std::vector<int> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = int((bits >> i) & 1u);
            for (const SortStep s : steps)
                if (v[s.low] > v[s.high])
                    std::swap(v[s.low], v[s.high]);
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end())) << n << " values, input " << bits;
        }
    }
}

// The median's share of the network puts the middle value (for an even
// count the middle two) where sorting would: again on every input of 0s
// and 1s, which proves it for every input.
TEST(SortingSteps, TheMediansStepsFindTheMiddle) {
    for (std::size_t n = 1; n <= 16; ++n) {
        const std::vector<SortStep> steps = medianSteps(n);
        EXPECT_LE(steps.size(), sortingSteps(n).size());
        for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
            std::vector<int> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = int((bits >> i) & 1u);
            std::vector<int> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            for (const SortStep s : steps)
                if (v[s.low] > v[s.high])
                    std::swap(v[s.low], v[s.high]);
            ASSERT_EQ(v[n / 2], sorted[n / 2]) << n << " values, input " << bits;
            if (n % 2 == 0) {
                ASSERT_EQ(v[n / 2 - 1], sorted[n / 2 - 1]) << n << " values, input " << bits;
            }
        }
    }
}

} // namespace
} // namespace korvane
