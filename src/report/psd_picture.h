// The picture (--plot), drawn with cairo into a PNG or SVG image: two lines of title (the result, then the mode and
// the settings) over two panels that share one frequency axis, zoomed on the carrier:
// - top: the averaged power spectra of the input and of the residual. x: frequency in Hz relative to the
//   recording's centre, spanLow ... spanHigh (labelled as absolute frequencies, ticks at round absolute values,
//   when the centre is known); y: power per spectrum bin in dBFS (a full-scale complex tone on a
//   bin is 0 dB), from a little above the highest value within the span down to at most 120 dB below it (lower
//   values, and bins of no power, at the bottom edge). The carrier's band is shaded; a legend names the traces.
// - bottom: spectrograms of the input ("before") and of the residual ("after") side by side, time running
//   downwards from the first row, on one colour scale (LevelColour, dark to bright) shared by both and drawn as a
//   bar beside them: from the highest value of either, rounded up to 5 dB, down to at most 90 dB below it. The
//   band's edges are marked by dashed lines.
// The picture is made in memory: the caller decides where it goes (driver/output_files.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zel {

struct PictureTrace {
    std::vector<double> frequency; // Hz, ascending
    std::vector<double> powerDb;   // dBFS per bin; -infinity for a bin of no power
};

// Power over time and frequency: rows of dBFS per bin, the first row the earliest.
struct SpectrogramPanel {
    std::vector<double> frequency;            // Hz relative to the recording's centre, ascending: the columns
    std::vector<std::vector<double>> powerDb; // rows of frequency.size() values; -infinity for no power
    double firstSeconds = 0.0;                // s: where the first row starts
    double secondsPerRow = 0.0;               // s
};

struct SpectrumPicture {
    std::string title;                  // first line: the recording and the result
    std::string subtitle;               // second line: the mode and the settings
    double sampleRate = 0.0;            // Hz
    double spanLow = 0.0, spanHigh = 0.0; // Hz, the frequency axis; both 0: -sampleRate/2 ... +sampleRate/2
    double bandLow = 0.0, bandHigh = 0.0; // the carrier's band, Hz
    double binWidth = 0.0;              // Hz, for the y axis' label
    std::optional<double> centreFrequency; // Hz, the recording's centre when known: the frequency axis is then
                                           // labelled with absolute frequencies (every other field stays relative)
    PictureTrace input;
    PictureTrace residual;
    SpectrogramPanel before;            // the input; no rows: the panel stays empty
    SpectrogramPanel after;             // the residual
};

enum class PictureFormat { kPng, kSvg };

// From the path's ending (.png or .svg, any case); nothing for another ending.
std::optional<PictureFormat> PictureFormatFor(const std::string& path);

// Bins of power (int16 units squared) at frequencies of a baseband shifted down by `shift` Hz as a trace over
// frequencies relative to the recording's centre: f + shift, power in dBFS (-infinity for no power).
PictureTrace TraceFromBins(const std::vector<double>& frequency, const std::vector<double>& power, double shift);

// Where things are drawn, in pixels (PNG) or points (SVG), for tests that look at the picture.
struct PictureGeometry {
    int width = 1000, height = 1000;
    double plotLeft = 84.0, plotTop = 84.0, plotRight = 914.0, plotBottom = 420.0; // the averaged spectra
    double legendLeft = 0.0, legendTop = 0.0, legendRight = 0.0, legendBottom = 0.0;
    double gramTop = 500.0, gramBottom = 930.0;       // both spectrograms
    double beforeLeft = 84.0, beforeRight = 484.0;    // the input's
    double afterLeft = 514.0, afterRight = 914.0;     // the residual's
    double barLeft = 934.0, barRight = 948.0;         // the colour scale, from gramTop (high) to gramBottom (low)
};
PictureGeometry PictureLayout();

// The frequency span drawn around the carrier for a run's settings, Hz: --plot-span when given, else four times
// the bandwidth, else four times 1.35 times a given symbol rate, else the sample rate; at least MinPlotSpan (a
// --plot-span below it is refused before the run) and at most the sample rate.
double PlotSpan(double sampleRate, double bandwidth, double symbolRate, double requested);

// Bins of the finest spectrum (report/spectrogram.h) the narrowest span holds, and that span in Hz: kMinSpanBins
// bins of sampleRate / 2^kMaxSpanOrder, below which the traces would be a point or two.
inline constexpr int kMinSpanBins = 8;
double MinPlotSpan(double sampleRate);

struct Colour {
    double r, g, b; // 0 ... 1
};
inline constexpr Colour kInputColour{0.12, 0.40, 0.75};    // blue
inline constexpr Colour kResidualColour{0.85, 0.20, 0.10}; // red
inline constexpr Colour kBandColour{1.00, 0.80, 0.20};     // yellow, drawn at 30 % over white

// The spectrograms' colour for a level from 0 (the scale's low end) to 1 (its high end), clamped: dark
// blue-violet through blue and green to yellow, brighter all the way.
Colour LevelColour(double level);

// The spectra's frequency axis as drawn: its name and its ticks (where they stand, Hz relative to the centre, and
// their labels), for tests and for callers that describe the picture.
struct FrequencyTick {
    double frequency;
    std::string label;
};
struct FrequencyAxisText {
    std::string name;
    std::vector<FrequencyTick> ticks;
};
FrequencyAxisText FrequencyAxisOf(const SpectrumPicture& picture);

// The encoded image; nothing, with a message, when cairo fails.
std::optional<std::string> RenderSpectrumPicture(const SpectrumPicture& picture, PictureFormat format,
                                                 std::string& error);

// A bin width for the picture's labels, to three digits in Hz, kHz or MHz: "1.95 kHz", "366 Hz", "0.5 Hz",
// "1.2 MHz" (never an exponent).
std::string BinWidthText(double hz);

} // namespace zel
