// The kernels that combine shots of a white card into a master card, for
// every count of shots that takes another shape of sorting network, against
// a plain model: the samples sorted, their middle, their mean rounded halves
// up; and the sum of a shot's green samples.

#include "base/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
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
