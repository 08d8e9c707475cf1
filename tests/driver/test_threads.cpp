// Blocks rebuilt on worker threads give the same residual, bit for bit, as one block after another, in the standard
// and in the enhanced chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/framing.h"
#include "support/files.h"
#include "support/forwarding_chain.h"
#include "support/settings.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::TempDir;
using test::WriteSamples;

constexpr std::int64_t kRate = 8000;
constexpr double kOffset = 700.0;

// A recording of one carrier: random symbols of the code's alphabet (sign pairs for QPSK, unit points at odd
// multiples of pi/8 for 8PSK, the 16-point grid) with root-raised-cosine pulses, kOffset Hz up, plus noise.
std::vector<IqSample> Recording(std::size_t count, int code, double symbolRate, unsigned seed) {
    test::Modulated m;
    m.samplesPerSymbol = static_cast<int>(std::lround(static_cast<double>(kRate) / symbolRate));
    m.scale = 6000.0;
    m.seed = seed;
    if (code == 3) {
        m.points = test::RingPoints({8}, {1.0}, {3.141592653589793 / 8.0});
    } else if (code == 5) {
        m.points = test::SquareGrid(4);
    }
    const std::vector<ComplexValue> carrier = test::ModulatedCarrier(static_cast<int>(count), m);
    return test::ToRecording(test::Shifted(carrier, kOffset, static_cast<double>(kRate)), 40.0, seed);
}

// The cancellation chain, noting every block its first step is given: E and the bits of all N entries of X.
class NotingChain : public test::ForwardingChain, public BlockPipeline {
public:
    using ForwardingChain::ForwardingChain;
    std::string Begin(const RunSettings& settings, const RunSizes& sizes) override {
        blockLength = static_cast<std::size_t>(sizes.blockLength);
        return ForwardingChain::Begin(settings, sizes);
    }
    BlockPipeline& Pipeline() override { return *this; }
    std::vector<PipelineStep> Steps() const override { return Inner().Steps(); }
    std::unique_ptr<BlockState> NewBlockState() override { return Inner().NewBlockState(); }
    std::unique_ptr<StepWorkspace> NewWorkspace() override { return Inner().NewWorkspace(); }
    int OutputLength() const override { return Inner().OutputLength(); }
    void RunStep(int step, StepContext& context) override {
        if (step == 0) {
            const WalkBlock& block = context.Block();
            std::lock_guard<std::mutex> lock(mutex_);
            const auto* bytes = reinterpret_cast<const unsigned char*>(block.received);
            seen_.emplace_back(block.count,
                               std::vector<unsigned char>(bytes, bytes + blockLength * sizeof(ComplexValue)));
        }
        Inner().RunStep(step, context);
    }
    BlockOutcome Outcome(const BlockState& state) const override { return Inner().Outcome(state); }

    // The blocks in the order of their contents (threads filter them in any order).
    std::vector<std::pair<int, std::vector<unsigned char>>> Seen() const {
        auto seen = seen_;
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    std::size_t blockLength = 0;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::vector<unsigned char>>> seen_;
};

struct Scene {
    const char* why;
    int code;
    double symbolRate;     // 0: estimated
    std::size_t recorded;  // samples in the file
    std::int64_t count;    // samples asked for
    int L;
};

const Scene kScenes[] = {
    {"QPSK, the last block short (80 of 2048 samples)", 2, 500.0, 10000, 10000, 11},
    {"8PSK near the centre: the notched carrier search", 3, 500.0, 9000, 9000, 11},
    {"16-point grid, blocks of 1024", 5, 500.0, 12000, 12000, 10},
    {"QPSK with the symbol rate estimated from block 0", 2, 0.0, 9000, 9000, 11},
    {"the recording ends inside the stretch: a short block after a full one", 2, 500.0, 7000, 20000, 11},
    {"staggered decisions (the enhanced chain's own carrier and timing search)", 9, 500.0, 10000, 10000, 11},
    {"801 pulse taps over 2^15 symbol-grid samples: the enhanced chain shapes in segments", 2, 2000.0, 60000, 60000,
     14},
    {"14 blocks, the last one 150 samples: the enhanced chain's look-ahead windows reach across a short last block, "
     "with a constellation learned before block 0",
     7, 500.0, 13 * 1984 + 64 + 150, 13 * 1984 + 64 + 150, 11},
    {"14 blocks of offset QPSK, the last one 100 samples", 9, 500.0, 13 * 1984 + 64 + 100, 13 * 1984 + 64 + 100, 11},
};

TEST(Threads, ResidualAndBlocksSeenAreTheSameForAnyThreadCount) {
    for (const bool enhanced : {false, true}) {
        for (const Scene& scene : kScenes) {
            SCOPED_TRACE(enhanced ? "enhanced chain" : "standard chain");
            TempDir dir;
            WriteSamples(dir / "in.iq", Recording(scene.recorded, scene.code, 500.0, 7));
            std::vector<IqSample> reference;
            std::vector<std::pair<int, std::vector<unsigned char>>> referenceSeen;
            for (const int threads : {1, 2, 3}) {
                const RunSettings s = test::Settings()
                                          .Input(dir / "in.iq")
                                          .Output(dir / ("out" + std::to_string(threads)))
                                          .Rate(kRate)
                                          .Offset(kOffset)
                                          .Bandwidth(700.0)
                                          .SymbolRate(scene.symbolRate)
                                          .Code(scene.code)
                                          .L(scene.L)
                                          .Count(scene.count)
                                          .Threads(threads)
                                          .Enhanced(enhanced);
                NotingChain chain(s.chain);
                std::string error;
                ASSERT_EQ(RunCancellation(s, chain, error), RunStatus::kSuccess) << scene.why << ": " << error;
                const std::vector<IqSample> residual = ReadSamples(s.outputPath);
                if (threads == 1) {
                    reference = residual;
                    referenceSeen = chain.Seen();
                    // Every scene ends in a block shorter than N, which sees the block before it from E on.
                    ASSERT_GE(referenceSeen.size(), 4u) << scene.why;
                    EXPECT_LT(referenceSeen.front().first, 1 << scene.L) << scene.why;
                    continue;
                }
                ASSERT_EQ(residual.size(), reference.size()) << scene.why << ", " << threads << " threads";
                EXPECT_EQ(std::memcmp(residual.data(), reference.data(), residual.size() * sizeof(IqSample)), 0)
                    << scene.why << ", " << threads << " threads";
                EXPECT_TRUE(chain.Seen() == referenceSeen) << scene.why << ", " << threads << " threads";
            }
        }
    }
}

} // namespace
} // namespace zel
