// The spectrum picture (--plot): averaged power spectra of the input and of the residual, drawn with cairo into a
// PNG or SVG image.
//
// x: frequency in Hz relative to the recording's centre, -rate/2 ... +rate/2; y: power per spectrum bin in dBFS
// (a full-scale complex tone on a bin is 0 dB). The carrier's band is shaded, a legend names the traces, the title
// is given. The y range runs from a little above the highest value down to at most 120 dB below it; lower values,
// and bins of no power, are drawn at the bottom edge. The picture is made in memory: the caller decides where it
// goes (report/pending_file.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zel {

struct PictureTrace {
    std::vector<double> frequency; // Hz, ascending
    std::vector<double> powerDb;   // dBFS per bin; -infinity for a bin of no power
};

struct SpectrumPicture {
    std::string title;
    double sampleRate = 0.0;            // Hz: the x axis spans +-sampleRate/2
    double bandLow = 0.0, bandHigh = 0.0; // the carrier's band, Hz
    double binWidth = 0.0;              // Hz, for the y axis' label
    PictureTrace input;
    PictureTrace residual;
};

enum class PictureFormat { kPng, kSvg };

// From the path's ending (.png or .svg, any case); nothing for another ending.
std::optional<PictureFormat> PictureFormatFor(const std::string& path);

// A Welch spectrum at a baseband shifted down by `shift` Hz (bin order of the transform, see report/welch.h) as a
// trace over frequencies relative to the recording's centre: bin k at f_k + shift, wrapped into
// [-rate/2, rate/2), in ascending order.
PictureTrace TraceFromSpectrum(const std::vector<double>& power, double sampleRate, double shift);

// Where things are drawn, in pixels (PNG) or points (SVG), for tests that look at the picture.
struct PictureGeometry {
    int width = 960, height = 540;
    double plotLeft = 84.0, plotTop = 52.0, plotRight = 936.0, plotBottom = 470.0;
    double legendLeft = 0.0, legendTop = 0.0, legendRight = 0.0, legendBottom = 0.0;
};
PictureGeometry PictureLayout();

struct Colour {
    double r, g, b; // 0 ... 1
};
inline constexpr Colour kInputColour{0.12, 0.40, 0.75};    // blue
inline constexpr Colour kResidualColour{0.85, 0.20, 0.10}; // red
inline constexpr Colour kBandColour{1.00, 0.80, 0.20};     // yellow, drawn at 30 % over white

// The encoded image; nothing, with a message, when cairo fails.
std::optional<std::string> RenderSpectrumPicture(const SpectrumPicture& picture, PictureFormat format,
                                                 std::string& error);

} // namespace zel
