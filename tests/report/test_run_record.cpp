// The run observer through the block walks: records in block order that follow the framing, carrier estimates
// that find a known offset, the same records with any number of threads, and a residual that no observer changes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chain/standard_chain.h"
#include "driver/framing.h"
#include "report/run_record.h"
#include "support/files.h"
#include "support/forwarding_chain.h"
#include "support/kept_rows.h"
#include "support/pass_through_chain.h"
#include "support/scenes.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::TempDir;

// A 600 Bd QPSK carrier at -1480 Hz in noise, 96 kHz: 20 Hz above the offset the runs below are given.
class RecordedRun : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        test::MakeScene(*dir_, "rec.iq", 96000, 100000, {"qpsk,offset=-1480,symrate=600,rms=8000,seed=3"}, 30.0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static RunSettings Settings(const std::string& output, int threads, std::int64_t start = 1000,
                                std::int64_t count = 90000) {
        return test::Settings()
            .Input(*dir_ / "rec.iq")
            .Output(*dir_ / output)
            .Offset(-1500.0)
            .L(12)
            .Start(start)
            .Count(count)
            .Threads(threads);
    }

    static TempDir* dir_;
};
TempDir* RecordedRun::dir_ = nullptr;

TEST_F(RecordedRun, BlocksFollowTheFraming) {
    struct Case {
        std::int64_t start;
        std::int64_t count;
        int threads;
        const char* why;
    };
    const Case cases[] = {
        {1000, 90000, 1, "the recording goes on beyond the stretch"},
        {1000, 90000, 2, "the same on worker threads"},
        {60000, 200000, 1, "the recording ends early: the blocks it holds are counted"},
        {0, 3000, 1, "one block"},
    };
    const int N = 4096, m = 128, h = 64;
    for (const Case& c : cases) {
        const RunSettings s = Settings("framing", c.threads, c.start, c.count);
        test::KeptRows recorder(s, false);
        std::string error;
        StandardChain chain;
        ASSERT_EQ(RunCancellation(s, chain, error, &recorder), RunStatus::kSuccess) << error;
        const std::vector<BlockRow>& blocks = recorder.Blocks();
        const std::int64_t available = 100000 - c.start;
        EXPECT_EQ(recorder.Layout().blocks, std::min(BlockCount(c.count, N, m), BlocksOfRecording(available, N, m)))
            << c.why;
        EXPECT_EQ(recorder.Layout().blockLength, N);
        EXPECT_EQ(recorder.Layout().overlap, m);
        std::int64_t written = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const BlockRow& b = blocks[i];
            EXPECT_EQ(b.index, static_cast<std::int64_t>(i)) << c.why;
            const bool last = i + 1 == blocks.size();
            // Every block but those after the end of the recording starts N - m on from the one before.
            const std::int64_t first = std::min<std::int64_t>(static_cast<std::int64_t>(i) * (N - m), available - m);
            if (blocks.size() > 1) {
                EXPECT_EQ(b.firstSample, c.start + first) << c.why << ", block " << i;
            }
            EXPECT_EQ(b.read, std::min<std::int64_t>(N, available - (b.firstSample - c.start))) << i;
            const int expected = (i == 0 ? b.read - h : b.read - m) + (last ? h : 0);
            EXPECT_EQ(b.written, expected) << c.why << ", block " << i;
            EXPECT_TRUE(b.hasEstimates);
            written += b.written;
        }
        // As many blocks as counted before the first, whether the recording or COUNT ends the stretch.
        EXPECT_EQ(static_cast<std::int64_t>(blocks.size()), recorder.Layout().blocks) << c.why;
        if (c.count > available) {
            EXPECT_LT(recorder.Layout().blocks, BlockCount(c.count, N, m)) << c.why;
        }
        EXPECT_EQ(static_cast<std::int64_t>(ReadSamples(s.outputPath).size()), written) << c.why;
        EXPECT_EQ(recorder.Totals().samplesOut, written);
    }
}

TEST_F(RecordedRun, CarrierEstimatesFindTheKnownOffsetAndTheBandPowerFalls) {
    const RunSettings s = Settings("offset", 1);
    test::KeptRows recorder(s, false);
    std::string error;
    StandardChain chain;
    ASSERT_EQ(RunCancellation(s, chain, error, &recorder), RunStatus::kSuccess) << error;
    ASSERT_GT(recorder.Blocks().size(), 10u);
    for (const BlockRow& b : recorder.Blocks()) {
        // The carrier search resolves about 0.2 Hz here; the symbols' randomness moves the peak a few bins.
        EXPECT_NEAR(b.estimates.carrierFrequency, 20.0, 1.0) << "block " << b.index;
        EXPECT_EQ(b.estimates.weights.size(), 5u);
        // 320 samples per symbol at the symbol-locked rate of 192 kHz, twice the recording's.
        const int nE = static_cast<int>(static_cast<double>(b.read) / 96000.0 * 192000.0);
        EXPECT_EQ(b.estimates.symbolsDecided, (nE - b.estimates.timingIndex) / 320) << "block " << b.index;
        // Nearly all of the recording's power is the carrier, inside its band.
        EXPECT_NEAR(PowerDbfs(b.receivedBandPower), PowerDbfs(b.receivedPower), 0.1);
    }
    // The canceller converges over the blocks: the last blocks' band power is far below what was received.
    const BlockRow& late = recorder.Blocks()[recorder.Blocks().size() - 2];
    EXPECT_GT(DropDb(late.receivedBandPower, late.residualBandPower), 15.0);
    const RunTotals t = recorder.Totals();
    EXPECT_GT(DropDb(t.receivedBandPower, t.residualBandPower), 5.0);
    EXPECT_EQ(t.samplesIn, t.samplesOut); // the stretch is covered once, nothing left out
}

bool SameRows(const BlockRow& a, const BlockRow& b) {
    const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    bool ok = a.index == b.index && a.firstSample == b.firstSample && a.read == b.read && a.written == b.written &&
              a.hasEstimates == b.hasEstimates && same(a.estimates.carrierFrequency, b.estimates.carrierFrequency) &&
              same(a.estimates.carrierPhase, b.estimates.carrierPhase) &&
              same(a.estimates.timing, b.estimates.timing) &&
              a.estimates.timingIndex == b.estimates.timingIndex &&
              a.estimates.symbolsDecided == b.estimates.symbolsDecided &&
              a.estimates.weights.size() == b.estimates.weights.size() && same(a.receivedPower, b.receivedPower) &&
              same(a.receivedBandPower, b.receivedBandPower) && same(a.residualPower, b.residualPower) &&
              same(a.residualBandPower, b.residualBandPower);
    for (std::size_t i = 0; ok && i < a.estimates.weights.size(); ++i) {
        ok = same(a.estimates.weights[i].re, b.estimates.weights[i].re) &&
             same(a.estimates.weights[i].im, b.estimates.weights[i].im);
    }
    return ok;
}

TEST_F(RecordedRun, ThreadsGiveTheSameRecordsAndNoObserverChangesTheResidual) {
    std::string error;
    const RunSettings plain = Settings("plain", 1);
    ASSERT_EQ(RunCancellation(plain, error), RunStatus::kSuccess) << error;
    const std::vector<IqSample> reference = ReadSamples(plain.outputPath);

    std::vector<BlockRow> first;
    for (const int threads : {1, 2, 3}) {
        const RunSettings s = Settings("threads" + std::to_string(threads), threads);
        test::KeptRows recorder(s, true);
        StandardChain chain;
        ASSERT_EQ(RunCancellation(s, chain, error, &recorder), RunStatus::kSuccess) << error;
        const std::vector<IqSample> residual = ReadSamples(s.outputPath);
        ASSERT_EQ(residual.size(), reference.size());
        EXPECT_TRUE(test::SameSamples(residual.data(), reference.data(), reference.size())) << threads;
        if (threads == 1) {
            first = recorder.Blocks();
            continue;
        }
        ASSERT_EQ(recorder.Blocks().size(), first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_TRUE(SameRows(recorder.Blocks()[i], first[i])) << threads << " threads, block " << i;
        }
    }
}

TEST_F(RecordedRun, RecordsHoldWhatTheChainFound) {
    // What the chain found, one block after another on the calling thread.
    test::NotingObserver noted;
    StandardChain noting;
    std::string error;
    ASSERT_EQ(RunCancellation(Settings("noted", 1), noting, error, &noted), RunStatus::kSuccess) << error;
    // The observed run on worker threads.
    const RunSettings s = Settings("observed", 2);
    test::KeptRows recorder(s, false);
    StandardChain chain;
    ASSERT_EQ(RunCancellation(s, chain, error, &recorder), RunStatus::kSuccess) << error;
    ASSERT_EQ(recorder.Blocks().size(), noted.blocks.size());
    for (std::size_t i = 0; i < noted.blocks.size(); ++i) {
        BlockRow expected = recorder.Blocks()[i];
        expected.estimates = noted.blocks[i].estimates;
        EXPECT_TRUE(SameRows(recorder.Blocks()[i], expected)) << "block " << i;
    }
}

// A chain that keeps no record: the residual is the block itself.
using PassThrough = test::PassThroughChain;

TEST_F(RecordedRun, AChainWithoutARecordGivesBlocksWithoutEstimates) {
    const RunSettings s = Settings("pass", 1);
    test::KeptRows recorder(s, false);
    PassThrough chain;
    std::string error;
    ASSERT_EQ(RunCancellation(s, chain, error, &recorder), RunStatus::kSuccess) << error;
    ASSERT_FALSE(recorder.Blocks().empty());
    for (const BlockRow& b : recorder.Blocks()) {
        EXPECT_FALSE(b.hasEstimates);
        EXPECT_EQ(b.receivedPower, b.residualPower); // nothing was taken out
    }
}

// An observer whose end fails the run: no output is left.
class FailingObserver : public RunObserver {
public:
    void RunStarted(const RunLayout&) override {}
    void BlockDone(const BlockRecord&) override { ++blocks; }
    std::string RunFinished() override { return "cannot write the report"; }
    int blocks = 0;
};

TEST_F(RecordedRun, AFailingObserverFailsTheRunAndLeavesNoOutput) {
    const RunSettings s = Settings("failed", 2);
    FailingObserver observer;
    StandardChain chain;
    std::string error;
    EXPECT_EQ(RunCancellation(s, chain, error, &observer), RunStatus::kFailed);
    EXPECT_EQ(error, "cannot write the report");
    EXPECT_GT(observer.blocks, 0);
    for (const std::string& name : dir_->Files()) {
        EXPECT_EQ(name.find("failed"), std::string::npos) << name;
    }
}

} // namespace
} // namespace zel
