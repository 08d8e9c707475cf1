// ProgressLine: a run observer that keeps one self-overwriting line on a stream (stderr) up to date:
//   "zelcancel: 45% (14/32 blocks), 1.52 Msamples/s, 0:03 left"
// Percent and time left count blocks against the run's block count; samples per second are the written samples
// over the time since RunStarted. The line is redrawn (starting with '\r' and padded over a longer earlier line)
// at most once per minInterval seconds; RunFinished draws it once more at 100% with the time the run took and ends
// it with a newline. End()
// ends a line left open (before an error message). The clock is injectable for tests: seconds, any origin.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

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

private:
    void Draw(const std::string& text);

    std::FILE* stream_;
    double minInterval_;
    Clock clock_;
    double started_ = 0.0;
    double lastDrawn_ = 0.0;
    bool drawnOnce_ = false;
    bool open_ = false;          // a line is on the stream without its newline
    std::size_t lastLength_ = 0; // length of the line drawn last
    std::int64_t blocks_ = 0;
    std::int64_t done_ = 0;
    std::int64_t samples_ = 0;
};

} // namespace zel
