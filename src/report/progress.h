// ProgressLine: a run observer that keeps one self-overwriting line on a stream (stderr) up to date:
//   "zelcancel: 45% (14/32 blocks), 1.52 Msamples/s, 0:03 left"
// Percent and time left count blocks against the run's block count; samples per second are the written samples
// over the time since RunStarted. A stream run to its end (RunLayout::toEnd) has no block count, and its line
// tells what has been done instead:
//   "zelcancel: 3145728 samples (1:05 of recording), 1.52 Msamples/s, 31.7x real time"
// (seconds of recording: written samples over the sample rate; real time: samples per second over the rate).
// The line is redrawn (starting with '\r' and padded over a longer earlier line) at most once per minInterval
// seconds; RunFinished draws it once more (at 100% for a counted run) with the time the run took and ends it with a
// newline. End() ends a line left open (before an error message); a message of the driver's ends it too
// (driver/open_line.h), and the next redraw then starts a line of its own. The clock is injectable for tests:
// seconds, any origin.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "driver/open_line.h"
#include "driver/run_observer.h"

namespace zel {

class ProgressLine : public RunObserver {
public:
    using Clock = std::function<double()>;

    explicit ProgressLine(std::FILE* stream, double minInterval = 0.25, Clock clock = {});

    void RunStarted(const RunLayout& layout) override;
    void BlockDone(const BlockRecord& record) override;
    std::string RunFinished() override;
    // Ends the line with a newline if one is open.
    void End();

    // The line's text for the given state (without '\r' or padding).
    static std::string Text(std::int64_t blocksDone, std::int64_t blocks, double samplesPerSecond,
                            double secondsLeft);
    // The line of a stream run to its end: samples written, at sampleRate Hz, and the speed.
    static std::string StreamText(std::int64_t samples, double sampleRate, double samplesPerSecond);

private:
    void Draw(const std::string& text);

    std::FILE* stream_;
    double minInterval_;
    Clock clock_;
    double started_ = 0.0;
    double lastDrawn_ = 0.0;
    bool drawnOnce_ = false;
    bool toEnd_ = false;
    double sampleRate_ = 0.0;
    std::size_t lastLength_ = 0; // length of the line drawn last
    std::int64_t blocks_ = 0;
    std::int64_t done_ = 0;
    std::int64_t samples_ = 0;
};

} // namespace zel
