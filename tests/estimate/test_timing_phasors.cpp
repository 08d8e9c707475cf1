// Timing phasors made once per run give the same estimate, bit for bit, as EstimateTiming's own.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "estimate/timing.h"

namespace zel {
namespace {

TEST(TimingPhasors, SameEstimateAsThePlainEstimator) {
    struct Case {
        double symbolRate;
        double sampleRate;
        int count;
    };
    const Case cases[] = {{600.0, 192000.0, 32768}, {7000.0, 196000.0, 33450}, {2500000.0, 20000000.0, 5000}};
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const Case& c : cases) {
        std::vector<ComplexValue> block(static_cast<std::size_t>(c.count));
        for (ComplexValue& z : block) {
            z = {uniform(random), uniform(random)};
        }
        std::vector<ComplexValue> phasors(block.size());
        TimingPhasors(phasors.data(), c.count, c.symbolRate, c.sampleRate);
        // A shorter block reads the first entries of the same phasors.
        for (const int count : {c.count, c.count / 3, 0}) {
            EXPECT_EQ(EstimateTiming(block.data(), count, c.symbolRate, c.sampleRate),
                      EstimateTiming(block.data(), count, c.symbolRate, c.sampleRate, phasors.data()))
                << c.symbolRate << " " << count;
        }
    }
}

} // namespace
} // namespace zel
