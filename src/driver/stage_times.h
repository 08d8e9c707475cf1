// Stage timer: how long a run spends in each stage, for measuring the tool (bench/run.sh).
//
// Off unless the environment variable ZELCANCEL_STAGE_TIMES is set to a value other than "0" when the program
// starts. When off, a StageTimer is one test of a flag read once per process: no clock is read and nothing is
// added. When on, every StageTimer adds the wall-clock time between its construction and its end to its stage's
// total; totals are summed over all threads, so with several threads they can add up to more than the run's
// wall-clock time. PrintStageTimes writes one line per stage that was timed, to stderr; it never changes output.
#pragma once

#include <chrono>
#include <cstdio>

namespace zel {

enum class Stage {
    kRead,          // reading the recording
    kMixDown,       // MixFromIq
    kLowpass,       // LowpassFilterBlock
    kSetUp,         // first-block set-up (symbol rate, grids, pulse, cached spectra)
    kCarrier,       // EstimateCarrier / EstimateCarrierNotched
    kRemove,        // MixInPlace removing the residual carrier
    kResampleTo,    // SplineResample to the symbol-locked grid
    kTiming,        // EstimateTiming
    kDecide,        // DecideSymbols
    kShape,         // ShapePulses
    kResampleBack,  // SplineResample back to the recording's times
    kRestore,       // MixInPlace restoring the residual carrier
    kCancel,        // CancelBlock
    kMixUp,         // MixToIq
    kWrite,         // writing the residual
    kWaiting,       // the driver's thread waiting for a rebuilt block (threaded runs)
    kTracking,      // enhanced: decisions and carrier refinement on the symbols, learned points moved
    kWindowFit,     // enhanced: carrier and timing fitted over the window, symbol events
    kEventRebuild,  // enhanced: the carrier rebuilt from symbol events
    kWindowTaps,    // enhanced: taps' normal equations, window solve, subtraction
    kEndFits,       // enhanced: the symbols at the stretch's ends
    kJoin,          // enhanced: the joins blended
    kLearning,      // enhanced: the constellation learned from the preview (k-means, rings)
    kCount
};

// True when the stage timer is on for this process.
bool StageTimesEnabled();

// Adds nanoseconds to a stage's total (thread-safe).
void AddStageTime(Stage stage, long long nanoseconds);

// Writes the totals, and the given wall-clock time of the whole run, to the stream; nothing when the timer is off.
void PrintStageTimes(std::FILE* stream, double runSeconds);

// Writes the FFT engine's transform counts (ZELCANCEL_FFT_COUNTS, see dsp/fft.h) to the stream, one line per size:
// "fft 2^10 forward 123 inverse 456"; nothing when counting is off.
void PrintFftCounts(std::FILE* stream);

class StageTimer {
public:
    explicit StageTimer(Stage stage) : stage_(stage), on_(StageTimesEnabled()) {
        if (on_) {
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~StageTimer() {
        if (on_) {
            AddStageTime(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start_).count());
        }
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    Stage stage_;
    bool on_;
    std::chrono::steady_clock::time_point start_{};
};

} // namespace zel
