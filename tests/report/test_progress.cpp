// The progress line: its text, at most a few redraws a second, one line ended by a newline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/progress.h"

namespace zel {
namespace {

// A stream in memory and a clock the test moves.
struct Captured {
    Captured() : stream(open_memstream(&buffer, &size)) {}
    ~Captured() {
        std::fclose(stream);
        std::free(buffer);
    }
    std::string Text() {
        std::fflush(stream);
        return std::string(buffer, size);
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream;
};

std::size_t Count(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

TEST(ProgressLine, Text) {
    EXPECT_EQ(ProgressLine::Text(14, 32, 1.52e6, 3.2), "zelcancel:  43% (14/32 blocks), 1.52 Msamples/s, 3.2 s left");
    EXPECT_EQ(ProgressLine::Text(1, 400, 0.5e6, 125.0), "zelcancel:   0% (1/400 blocks), 0.50 Msamples/s, 2:05 left");
    EXPECT_EQ(ProgressLine::Text(5, 5, 2e6, std::nan("")), "zelcancel: 100% (5/5 blocks), 2.00 Msamples/s");
}

TEST(ProgressLine, RedrawsAtMostFourTimesASecondAndEndsWithANewline) {
    Captured out;
    double now = 100.0;
    ProgressLine line(out.stream, 0.25, [&] { return now; });
    line.RunStarted(RunLayout{40, 1024, 32});
    BlockRecord record;
    record.written = 1000;
    for (int i = 0; i < 40; ++i) {
        now += 0.05; // 20 blocks a second, for 2 s
        line.BlockDone(record);
    }
    const std::string during = out.Text();
    EXPECT_EQ(during.find('\n'), std::string::npos);
    // The first block draws, then at most one redraw per 0.25 s over 2 s.
    EXPECT_GE(Count(during, '\r'), 7u);
    EXPECT_LE(Count(during, '\r'), 9u);
    line.RunFinished();
    line.End(); // the line is closed already: nothing more
    const std::string all = out.Text();
    EXPECT_EQ(Count(all, '\n'), 1u);
    EXPECT_EQ(all.back(), '\n');
    const std::string last = all.substr(all.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("zelcancel: 100% (40/40 blocks), 0.02 Msamples/s, ", 0), 0u) << last;
}

TEST(ProgressLine, ShorterLineCoversALongerOne) {
    Captured out;
    double now = 0.0;
    ProgressLine line(out.stream, 0.0, [&] { return now; });
    line.RunStarted(RunLayout{10, 1024, 32});
    BlockRecord record;
    record.written = 100000;
    now = 0.001;
    line.BlockDone(record); // 100.00 Msamples/s
    now = 1.0;
    line.BlockDone(record); // 0.20 Msamples/s: two characters fewer
    const std::string text = out.Text();
    const std::size_t last = text.rfind('\r');
    const std::string first = text.substr(1, last - 1);
    const std::string second = text.substr(last + 1);
    std::string visible = second;
    visible.erase(visible.find_last_not_of(' ') + 1);
    ASSERT_LT(visible.size(), first.size()) << first << " / " << second;
    EXPECT_EQ(second.size(), first.size()) << "the shorter line is padded over the longer one";
}

TEST(ProgressLine, EndClosesALineLeftOpen) {
    Captured out;
    double now = 0.0;
    ProgressLine line(out.stream, 0.25, [&] { return now; });
    line.RunStarted(RunLayout{10, 1024, 32});
    line.BlockDone(BlockRecord{});
    line.End();
    line.End();
    const std::string text = out.Text();
    EXPECT_EQ(Count(text, '\n'), 1u);
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
} // namespace zel
