// Pieces of a stretch: how the blocks are shared out, and that the pieces' files one after another are the whole
// run's residual (a chain that hands every block back unchanged shows the framing alone).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/framing.h"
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

// The split is checked through its own invariants, not a table of expected bounds: a piece starts
// where the one before ended, holds at least one block, and walks 5 blocks before and 2 after what
// it writes, cut off at the stretch's ends.
TEST(Pieces, ShareTheBlocksOnceInOrderWithClippedMargins) {
    for (const std::int64_t blocks : {1, 7, 100, 1001}) {
        for (const int count : {1, 2, 3, 7}) {
            // With more pieces than blocks some pieces are empty, which would fail the EXPECT_GT
            // below; 1 block is thus tried with 1 piece only.
            if (count > blocks) {
                continue;
            }
            // First block no piece has written yet. Carried from piece to piece, it shows up a gap
            // or an overlap at once, and after the last piece it must equal the number of blocks.
            std::int64_t next = 0;
            for (int k = 1; k <= count; ++k) {
                const PieceLayout p = LayoutOfPiece(blocks, Piece{k, count}, PipelineMargins{5, 2});
                EXPECT_EQ(p.writeFirst, next) << blocks << " " << k << "/" << count;
                EXPECT_GT(p.writeEnd, p.writeFirst);
                EXPECT_EQ(p.walkFirst, std::max<std::int64_t>(0, p.writeFirst - 5));
                EXPECT_EQ(p.walkEnd, std::min(blocks, p.writeEnd + 2));
                next = p.writeEnd;
            }
            EXPECT_EQ(next, blocks);
        }
    }
    // A default Piece is the whole run: both margins fall outside 0 ... 40 and are clipped away,
    // so walk and write ranges agree.
    const PieceLayout whole = LayoutOfPiece(40, Piece{}, PipelineMargins{5, 2});
    EXPECT_EQ(whole.walkFirst, 0);
    EXPECT_EQ(whole.writeFirst, 0);
    EXPECT_EQ(whole.walkEnd, 40);
    EXPECT_EQ(whole.writeEnd, 40);
}

TEST(Pieces, BlocksOfARecordingAreTheBlocksTheFramingReads) {
    // N = 1024, m = 32: a recording of R samples gives a last block short of N, or one holding only the overlap.
    struct Case {
        std::int64_t remaining;
        std::int64_t blocks;
    };
    // Blocks start 992 samples apart (1024 - 32), and a full block is followed by another. 1024
    // samples fill block 0, so block 1 starts at 992 with the 32 overlap samples; 2015 leave block
    // 1 one sample short, so it is the last; 2016 fill it and bring a third.
    for (const Case& c : {Case{1, 1}, Case{1023, 1}, Case{1024, 2}, Case{1024 + 992, 3}, Case{1024 + 993, 3},
                          Case{1024 + 991, 2}}) {
        EXPECT_EQ(BlocksOfRecording(c.remaining, 1024, 32), c.blocks) << c.remaining;
        TempDir dir;
        WriteSamples(dir / "in.iq", NumberedSamples(static_cast<std::size_t>(c.remaining)));
        test::PassThroughChain chain;
        std::string error;
        // The count of 2^40 lies far beyond these recordings, so it is the recording's end that
        // stops the run. The blocks the chain was given must then agree with the computed number.
        ASSERT_EQ(RunCancellation(test::Settings()
                                      .Input(dir / "in.iq")
                                      .Output(dir / "out")
                                      .L(10)
                                      .Count(std::int64_t{1} << 40),
                                  chain, error),
                  RunStatus::kSuccess)
            << error;
        EXPECT_EQ(static_cast<std::int64_t>(chain.counts.size()), c.blocks) << c.remaining;
    }
}

TEST(Pieces, FilesOneAfterAnotherAreTheWholeRunsResidual) {
    struct Case {
        const char* why;
        std::size_t recording;
        std::int64_t start;
        std::int64_t count;
        int pieces;
    };
    const Case cases[] = {
        {"the stretch ends in a short block", 100000, 0, 100000, 3},
        {"from a start sample, the last block reading on beyond the count", 200000, 1000, 90000, 4},
        {"the recording ends before the count", 60000, 500, 1000000, 5},
        {"one block per piece", 4096, 0, 4096, 4},
        {"more pieces than blocks: some files empty", 3000, 0, 3000, 5},
        {"one piece", 50000, 0, 50000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::vector<IqSample> recording = NumberedSamples(c.recording);
        WriteSamples(dir / "in.iq", recording);
        // Whole run and pieces share all settings but the output name and the piece, so a
        // difference in the files can come only from the split.
        const auto settings = [&](const std::string& output, Piece piece) {
            RunSettings s = test::Settings()
                                .Input(dir / "in.iq")
                                .Output(dir / output)
                                .Offset(-1500.0)
                                .L(10)
                                .Start(c.start)
                                .Count(c.count);
            s.piece = piece;
            return s;
        };
        test::PassThroughChain whole;
        std::string error;
        ASSERT_EQ(RunCancellation(settings("whole", Piece{}), whole, error), RunStatus::kSuccess) << error;
        std::vector<IqSample> joined;
        for (int k = 1; k <= c.pieces; ++k) {
            // A new chain for each piece, as in separate runs: nothing can carry over from the
            // piece before.
            test::PassThroughChain chain;
            ASSERT_EQ(RunCancellation(settings("piece" + std::to_string(k), Piece{k, c.pieces}), chain, error),
                      RunStatus::kSuccess)
                << k << ": " << error;
            const std::vector<IqSample> part = ReadSamples(dir / ("piece" + std::to_string(k)));
            joined.insert(joined.end(), part.begin(), part.end());
        }
        const std::vector<IqSample> expected = ReadSamples(dir / "whole");
        // Must be fatal: SameSamples is given joined.size() for both arrays and would read past
        // the end of a shorter expected.
        ASSERT_EQ(joined.size(), expected.size());
        EXPECT_TRUE(SameSamples(joined.data(), expected.data(), joined.size()));
    }
}

TEST(Pieces, APieceWithoutABlockWritesAnEmptyFile) {
    // 3 blocks in 5 pieces: pieces 1, 3 and 5 hold none.
    TempDir dir;
    WriteSamples(dir / "in.iq", NumberedSamples(3000));
    RunSettings s = test::Settings().Input(dir / "in.iq").Output(dir / "out").L(10).Count(3000);
    s.piece = Piece{1, 5};
    test::PassThroughChain chain;
    std::string error;
    ASSERT_EQ(RunCancellation(s, chain, error), RunStatus::kSuccess) << error;
    // No block reached the chain, yet the run counts as a success, so joining the files needs no
    // special case for an empty piece.
    EXPECT_TRUE(chain.counts.empty());
    EXPECT_EQ(ReadSamples(dir / "out").size(), 0u);
}

} // namespace
} // namespace zel
