#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "driver/framing.h"
#include "dsp/oscillator.h"
#include "support/files.h"
#include "support/pass_through_chain.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::NumberedSamples;
using test::ReadSamples;
using test::SameSamples;
using test::TempDir;
using test::WriteSamples;

// Hands every block back unchanged and notes how long each block was.
using SpyChain = test::PassThroughChain;

RunSettings Settings(const TempDir& dir, std::int64_t start, std::int64_t count, int L = 14, double offset = 0.0) {
    return test::Settings().Input(dir / "in.iq").Output(dir / "out.~xqr").Offset(offset).L(L).Start(start).Count(count);
}

TEST(BlockCount, FollowsTheCeilingRuleAndIsAtLeastOne) {
    EXPECT_EQ(BlockCount(100000, 16384, 512), 7);
    EXPECT_EQ(BlockCount(500000, 16384, 512), 32);
    EXPECT_EQ(BlockCount(16384 + 3 * 15872, 16384, 512), 4); // an exact multiple ends on the stretch's end
    EXPECT_EQ(BlockCount(16384, 16384, 512), 1);
    EXPECT_EQ(BlockCount(513, 16384, 512), 1);
    EXPECT_EQ(BlockCount(512, 16384, 512), 1); // the formula gives 0 here
    EXPECT_EQ(BlockCount(1, 16384, 512), 1);
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    EXPECT_GT(BlockCount(huge, 64, 2), std::int64_t{1} << 56); // no 32-bit overflow
}

struct FramingCase {
    const char* name;
    std::size_t recordingLength; // samples in the file
    std::size_t trailingBytes;   // a partial sample at the end of the file
    std::int64_t start;
    std::int64_t count;
    std::vector<int> blockLengths; // what the chain sees
    std::size_t outputLength;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, PassThroughOutputIsTheRecordingStretch) {
    const FramingCase& c = GetParam();
    TempDir dir;
    const std::vector<IqSample> recording = NumberedSamples(c.recordingLength);
    WriteSamples(dir / "in.iq", recording, c.trailingBytes);
    SpyChain chain;
    std::string error;
    ASSERT_EQ(RunCancellation(Settings(dir, c.start, c.count), chain, error), RunStatus::kSuccess) << error;
    EXPECT_EQ(chain.counts, c.blockLengths);
    EXPECT_TRUE(chain.released);
    const std::vector<IqSample> out = ReadSamples(dir / "out.~xqr");
    ASSERT_EQ(out.size(), c.outputLength);
    EXPECT_TRUE(SameSamples(out.data(), recording.data() + c.start, out.size()));
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.iq", "out.~xqr"})); // no temporary left
}

const std::vector<int> kSixFull(6, 16384);

std::vector<int> Then(std::vector<int> v, std::initializer_list<int> more) {
    v.insert(v.end(), more);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        // L = 14: 7 blocks writing 16128, 5 x 15872 and 4512.
        FramingCase{"EndsAtTheStretch", 100000, 0, 0, 100000, Then(kSixFull, {4768}), 100000},
        FramingCase{"EndsAtTheStretchFromAStart", 101000, 0, 1000, 100000, Then(kSixFull, {4768}), 100000},
        // The recording goes on: the last block reads a full block and writes 16128.
        FramingCase{"LongerRecording", 200000, 0, 0, 100000, Then(kSixFull, {16384}), 111616},
        FramingCase{"OneBlock", 50000, 0, 0, 10000, {16384}, 16384},
        FramingCase{"CountBelowTheOverlap", 50000, 0, 0, 1, {16384}, 16384},
        FramingCase{"OneShortBlock", 3000, 0, 0, 1, {3000}, 3000},
        // Fewer samples than the overlap after the start, though more blocks were asked for.
        FramingCase{"ShorterThanTheOverlap", 1200, 0, 1000, 100000, {200}, 200},
        // The recording ends before the blocks are used up: it ends with its last sample, nothing repeated.
        FramingCase{"RecordingEndsEarly", 50000, 0, 0, 100000, {16384, 16384, 16384, 2384}, 50000},
        FramingCase{"EndsOnABlockEdge", 16384 + 15872, 0, 0, 100000, {16384, 16384, 512}, 32256},
        FramingCase{"TrailingPartialSample", 100000, 3, 0, 100000, Then(kSixFull, {4768}), 100000},
        FramingCase{"TrailingPartialSampleEarlyEnd", 50000, 2, 0, 1000000, {16384, 16384, 16384, 2384}, 50000},
        FramingCase{"HugeCountEndsWithTheRecording", 40000, 0, 0, std::numeric_limits<std::int64_t>::max(),
                    {16384, 16384, 8256}, 40000}),
    [](const testing::TestParamInfo<FramingCase>& param) { return std::string(param.param.name); });

TEST(Framing, StartBeyondTwoGibibytes) {
    // A sparse recording of 2.4 GB: the start sample's byte offset does not fit 32 bits.
    TempDir dir;
    const std::int64_t start = 600'000'000;
    const std::vector<IqSample> stretch = NumberedSamples(20000);
    {
        const int fd = ::open((dir / "in.iq").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const auto bytes = static_cast<std::size_t>(stretch.size() * sizeof(IqSample));
        ASSERT_EQ(::pwrite(fd, stretch.data(), bytes, static_cast<off_t>(start * 4)), static_cast<ssize_t>(bytes));
        ::close(fd);
    }
    SpyChain chain;
    std::string error;
    ASSERT_EQ(RunCancellation(Settings(dir, start, 20000), chain, error), RunStatus::kSuccess) << error;
    const std::vector<IqSample> out = ReadSamples(dir / "out.~xqr");
    ASSERT_EQ(out.size(), stretch.size());
    EXPECT_TRUE(SameSamples(out.data(), stretch.data(), out.size()));
}

TEST(Framing, CarrierShiftsFollowOneContinuousPhaseAcrossBlocks) {
    // Down and up shifts cancel on a pass-through chain only if both oscillators are rewound with the input.
    TempDir dir;
    const std::vector<IqSample> recording = NumberedSamples(60000);
    WriteSamples(dir / "in.iq", recording);
    SpyChain chain;
    std::string error;
    ASSERT_EQ(RunCancellation(Settings(dir, 0, 60000, 12, -1500.0), chain, error), RunStatus::kSuccess) << error;
    const std::vector<IqSample> out = ReadSamples(dir / "out.~xqr");
    ASSERT_EQ(out.size(), recording.size());
    EXPECT_GT(chain.counts.size(), 10u);
    for (std::size_t k = 0; k < out.size(); ++k) {
        ASSERT_LE(std::abs(out[k].i - recording[k].i), 1) << k;
        ASSERT_LE(std::abs(out[k].q - recording[k].q), 1) << k;
    }
    // A chain that looks ahead has the walk hold many blocks, whose phasors the driver makes again when it writes
    // them instead of keeping them: the same bits.
    SpyChain ahead;
    ahead.lookAhead = 3;
    ASSERT_EQ(RunCancellation(Settings(dir, 0, 60000, 12, -1500.0), ahead, error), RunStatus::kSuccess) << error;
    EXPECT_TRUE(SameSamples(ReadSamples(dir / "out.~xqr").data(), out.data(), out.size()));
}

TEST(Framing, ChainSeesTheBlockShiftedDown) {
    // A tone at the carrier offset arrives at the chain as a constant.
    TempDir dir;
    const int count = 4096;
    std::vector<IqSample> tone(count);
    for (int n = 0; n < count; ++n) {
        const double a = 6.283185307179586 * 24000.0 * n / 96000.0;
        tone[n] = {static_cast<std::int16_t>(std::lround(1000 * std::cos(a))),
                   static_cast<std::int16_t>(std::lround(1000 * std::sin(a)))};
    }
    WriteSamples(dir / "in.iq", tone);

    class Probe : public SpyChain {
    public:
        void OnBlock(const WalkBlock& block) override { first.assign(block.received, block.received + block.count); }
        std::vector<ComplexValue> first;
    } probe;
    std::string error;
    ASSERT_EQ(RunCancellation(Settings(dir, 0, count, 12, 24000.0), probe, error), RunStatus::kSuccess) << error;
    ASSERT_EQ(probe.first.size(), static_cast<std::size_t>(count));
    for (const ComplexValue& v : probe.first) {
        ASSERT_EQ(v.re, 1000.0);
        ASSERT_EQ(v.im, 0.0);
    }
}

} // namespace
} // namespace zel

namespace zel {
namespace {

TEST(Framing, ShiftsOfConvertedSamplesGiveTheIntegerShiftsBits) {
    // The framing converts samples to doubles first and shifts them in place; the up shift goes to doubles and the
    // residual sink truncates. Both give the bits of the shifts that take and make int16 pairs.
    const std::vector<IqSample> raw = NumberedSamples(3000);
    for (const double offset : {0.0, -1500.0, 33333.3}) {
        Oscillator down{96000, -offset, 0.0, 700};
        Oscillator up{96000, offset, 0.0, 700};
        std::vector<ComplexValue> phasors(raw.size());
        OscillatorPhasors(down, phasors.data(), static_cast<int>(raw.size()));
        std::vector<ComplexValue> direct(raw.size());
        Oscillator d1 = down;
        MixFromIq(d1, raw.data(), direct.data(), static_cast<int>(raw.size()), phasors.data(), false);
        std::vector<ComplexValue> converted(raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) {
            converted[k] = {static_cast<double>(raw[k].i), static_cast<double>(raw[k].q)};
        }
        Oscillator d2 = down;
        MixInPlace(d2, converted.data(), static_cast<int>(raw.size()), phasors.data(), false);
        ASSERT_EQ(std::memcmp(direct.data(), converted.data(), raw.size() * sizeof(ComplexValue)), 0) << offset;

        std::vector<IqSample> stored(raw.size());
        Oscillator u1 = up;
        MixToIq(u1, converted.data(), stored.data(), static_cast<int>(raw.size()), phasors.data(), true);
        Oscillator u2 = up;
        MixInPlace(u2, converted.data(), static_cast<int>(raw.size()), phasors.data(), true);
        for (std::size_t k = 0; k < raw.size(); ++k) {
            ASSERT_EQ(stored[k].i, SaturateToInt16(converted[k].re)) << offset << " at " << k;
            ASSERT_EQ(stored[k].q, SaturateToInt16(converted[k].im)) << offset << " at " << k;
        }
    }
}

} // namespace
} // namespace zel
