/*
 * Turns the events of a run into one status line that overwrites itself. RunStarted must come
 * first, as it sets the time origin and the choice between the counted and the open-ended text;
 * BlockDone then adds up blocks and samples and redraws now and then, and RunFinished draws the
 * totals and closes the line. Drawing goes through Draw, which remembers the last text's length to
 * blot out leftovers.
 */
#include "report/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zel {
namespace {

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Duration(double seconds) {
    // Rounded up before the format is chosen: 64.2 s gives 1:05, and 3599.5 s counts as 3600 and
    // gives 1:00:00.
    const auto total = static_cast<long long>(std::ceil(seconds));
    char text[48];
    if (seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

} // namespace

// An empty clock is replaced by the steady one, which a change of the system time does not move.
ProgressLine::ProgressLine(std::FILE* stream, double minInterval, Clock clock)
    : stream_(stream), minInterval_(minInterval), clock_(clock ? std::move(clock) : Clock(SteadySeconds)) {}

std::string ProgressLine::Text(std::int64_t blocksDone, std::int64_t blocks, double samplesPerSecond,
                               double secondsLeft) {
    // Integer division rounds down, so 31 of 32 blocks give 96 and 100 waits for the last block.
    const int percent =
        blocks > 0 ? static_cast<int>(std::min<std::int64_t>(100, blocksDone * 100 / blocks)) : 100;
    char text[160];
    std::snprintf(text, sizeof text, "zelcancel: %3d%% (%lld/%lld blocks), %.2f Msamples/s", percent,
                  static_cast<long long>(blocksDone), static_cast<long long>(blocks), samplesPerSecond / 1e6);
    std::string line = text;
    if (std::isfinite(secondsLeft)) {
        line += ", " + Duration(secondsLeft) + " left";
    }
    return line;
}

std::string ProgressLine::StreamText(std::int64_t samples, double sampleRate, double samplesPerSecond) {
    char text[160];
    std::snprintf(text, sizeof text, "zelcancel: %lld samples", static_cast<long long>(samples));
    std::string line = text;
    if (sampleRate > 0.0) {
        line += " (" + Duration(static_cast<double>(samples) / sampleRate) + " of recording)";
    }
    std::snprintf(text, sizeof text, ", %.2f Msamples/s", samplesPerSecond / 1e6);
    line += text;
    if (sampleRate > 0.0) {
        std::snprintf(text, sizeof text, ", %.1fx real time", samplesPerSecond / sampleRate);
        line += text;
    }
    return line;
}

void ProgressLine::RunStarted(const RunLayout& layout) {
    blocks_ = layout.blocks;
    toEnd_ = layout.toEnd;
    sampleRate_ = static_cast<double>(layout.sampleRate);
    started_ = clock_();
}

void ProgressLine::Draw(const std::string& text) {
    std::string line = "\r" + text;
    // After a text of 60 characters, one of 57 gets 3 spaces; the length stored next leaves the
    // padding out.
    if (text.size() < lastLength_) {
        line.append(lastLength_ - text.size(), ' ');
    }
    lastLength_ = text.size();
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    MarkOpenLine(stream_, true);
}

void ProgressLine::BlockDone(const BlockRecord& record) {
    ++done_;
    samples_ += record.written;
    const double now = clock_();
    // The first block is drawn whatever the clock's origin. Blocks skipped here are already in the
    // totals, so the next redraw includes them.
    if (drawnOnce_ && now - lastDrawn_ < minInterval_) {
        return;
    }
    drawnOnce_ = true;
    lastDrawn_ = now;
    const double elapsed = now - started_;
    const double rate = elapsed > 0.0 ? static_cast<double>(samples_) / elapsed : 0.0;
    // Assumes the remaining blocks take as long as the average so far: 3 of 12 blocks in 6 s leave
    // 6 * 9 / 3 = 18 s.
    const double left = done_ > 0 && blocks_ > done_
                            ? elapsed * static_cast<double>(blocks_ - done_) / static_cast<double>(done_)
                            : 0.0;
    Draw(toEnd_ ? StreamText(samples_, sampleRate_, rate) : Text(done_, std::max(blocks_, done_), rate, left));
}

std::string ProgressLine::RunFinished() {
    const double elapsed = clock_() - started_;
    const double rate = elapsed > 0.0 ? static_cast<double>(samples_) / elapsed : 0.0;
    // A recording that ended early finishes with fewer blocks than counted: the run is complete all the same.
    Draw((toEnd_ ? StreamText(samples_, sampleRate_, rate) : Text(done_, done_, rate, std::nan(""))) + ", " +
         Duration(elapsed) + " in all");
    End();
    return {};
}

void ProgressLine::End() { EndOpenLine(stream_); }

} // namespace zel
