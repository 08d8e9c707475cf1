/*
 * Draws the picture of a recording before and after processing: averaged spectra on top, two
 * spectrograms with a time axis and a colour bar below, encoded as PNG or SVG bytes in memory.
 * RenderSpectrumPicture loads the drawing library, lets Render do the work and then releases the
 * library's caches. Render settles one layout, one frequency axis and one colour scale and hands
 * them to the drawing helpers, so that the panels can be compared. The helpers share the cairo
 * context, whose colour, font size and line width persist from one to the next, so their order
 * matters. FrequencyAxisOf gives the spectra's axis as text without drawing.
 */
#include "report/psd_picture.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

#include "report/band_power.h"
#include "report/cairo_library.h"
#include "report/spectrogram.h"
#include "report/utf8_text.h"

namespace zel {
namespace {

// The drawing library; RenderSpectrumPicture has loaded it before anything here runs.
const CairoLibrary& Cairo() {
    // The pointer is dereferenced unchecked, which holds only after a LoadCairo that succeeded;
    // the message therefore has no reader.
    std::string unused;
    return *LoadCairo(unused);
}

// The deleters reach cairo through the loaded table too, so a Surface or Context can exist only
// once the library is loaded.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { Cairo().cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { Cairo().cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// closure must be a std::string that lives as long as the surface can still write to it. The data
// comes in pieces, hence the append.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `wanted` intervals over span.
double TickStep(double span, double wanted) {
    const double raw = span / wanted;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    // Takes the first candidate not below raw, so there are at most about `wanted` intervals: span
    // 100 with 8 wanted gives raw 12.5 and decade 10, 10 is too small, and the step is 20.
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * decade >= raw) {
            return m * decade;
        }
    }
    // A NaN raw fails each comparison above and comes out here as NaN.
    return 10.0 * decade;
}

std::string TickLabel(double value, double scale) {
    char text[32];
    const double v = value / scale;
    // Ticks are reached by repeated addition, so a whole number may be off by a rounding error;
    // the tolerance still prints it without decimals. With scale 1000, 15000 gives 15 and 12500
    // gives 12.5.
    std::snprintf(text, sizeof text, std::fabs(v - std::round(v)) < 1e-9 ? "%.0f" : "%.1f", v);
    // A tiny negative remainder at zero prints as -0.
    return std::string(text) == "-0" ? "0" : text;
}

void SetColour(cairo_t* cr, const Colour& c, double alpha = 1.0) { Cairo().cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// cairo takes UTF-8 only: any other text puts the context in an error state in which nothing more is drawn.
void Text(cairo_t* cr, const std::string& text, double x, double y, double alignX, double alignY) {
    const std::string utf8 = ValidUtf8(text);
    cairo_text_extents_t e;
    Cairo().cairo_text_extents(cr, utf8.c_str(), &e);
    // The bearings are the offset from the text's origin to its inked box, so the box itself is
    // aligned: 0 puts its left or top edge at the point, 0.5 its middle, 1 its right or bottom
    // edge. A width of 40 with bearing 1, centred on x = 100, starts at 79 and inks 80 to 120.
    Cairo().cairo_move_to(cr, x - e.width * alignX - e.x_bearing, y - e.height * alignY - e.y_bearing);
    Cairo().cairo_show_text(cr, utf8.c_str());
}

} // namespace

std::optional<PictureFormat> PictureFormatFor(const std::string& path) {
    // Keeps size() - 4 below from wrapping around.
    if (path.size() < 4) {
        return std::nullopt;
    }
    std::string ending = path.substr(path.size() - 4);
    // tolower is undefined for negative values, which a plain char above 127 may have; hence the
    // unsigned char.
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ending == ".png") {
        return PictureFormat::kPng;
    }
    if (ending == ".svg") {
        return PictureFormat::kSvg;
    }
    return std::nullopt;
}

PictureTrace TraceFromBins(const std::vector<double>& frequency, const std::vector<double>& power, double shift) {
    PictureTrace trace;
    // Bins without a partner in the other vector are dropped.
    const std::size_t n = std::min(frequency.size(), power.size());
    for (std::size_t i = 0; i < n; ++i) {
        trace.frequency.push_back(frequency[i] + shift);
        // Zero power becomes -infinity and stays in the trace; DrawSpectra leaves it out of its
        // range and draws it at the bottom edge.
        trace.powerDb.push_back(PowerDbfs(power[i]));
    }
    return trace;
}

PictureGeometry PictureLayout() {
    PictureGeometry g;
    // The legend hangs on the plot's top right corner, 10 inside it, and moves with the plot. Its
    // height of 70 holds the three rows DrawSpectra sets 20 apart.
    g.legendRight = g.plotRight - 10.0;
    g.legendLeft = g.legendRight - 150.0;
    g.legendTop = g.plotTop + 10.0;
    g.legendBottom = g.legendTop + 70.0;
    return g;
}

Colour LevelColour(double level) {
    // Anchors from dark blue-violet to yellow; lightness rises all the way, so the order reads in grey too.
    static constexpr Colour kAnchors[] = {{0.267, 0.005, 0.329}, {0.231, 0.322, 0.545}, {0.129, 0.567, 0.551},
                                          {0.369, 0.789, 0.383}, {0.993, 0.906, 0.144}};
    constexpr int last = static_cast<int>(std::size(kAnchors)) - 1;
    // Levels outside 0 ... 1 take the end colours, as do infinities; NaN takes the darkest, so a
    // missing value looks like no power.
    const double t = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) * last : (level > 0.0 ? last : 0.0);
    // Level 0.6 gives t = 2.4, so 0.4 of the way from anchor 2 to anchor 3. Level 1 gives t = 4;
    // the limit keeps i at 3 with f = 1, so that i + 1 stays inside the table.
    const int i = std::min(static_cast<int>(t), last - 1);
    const double f = t - i;
    const Colour& a = kAnchors[i];
    const Colour& b = kAnchors[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

double PlotSpan(double sampleRate, double bandwidth, double symbolRate, double requested) {
    // The first positive figure decides: the request, then four bandwidths, then 5.4 symbol rates,
    // and failing these the whole sample rate.
    double span = sampleRate;
    if (requested > 0.0) {
        span = requested;
    } else if (bandwidth > 0.0) {
        span = 4.0 * bandwidth;
    } else if (symbolRate > 0.0) {
        span = 4.0 * 1.35 * symbolRate;
    }
    // The sample rate is applied last and so wins over the minimum. At 1 MHz a bandwidth of 200
    // kHz shows 800 kHz, while 300 kHz would ask for 1.2 MHz and gets 1 MHz.
    return std::min(std::max(span, MinPlotSpan(sampleRate)), sampleRate);
}

double MinPlotSpan(double sampleRate) {
    // A transform of order kMaxSpanOrder has bins of sampleRate / 2^kMaxSpanOrder; a narrower span
    // would show fewer than kMinSpanBins of them.
    return static_cast<double>(kMinSpanBins) * sampleRate / static_cast<double>(1 << kMaxSpanOrder);
}

namespace {

// The x axis shared by every panel.
// low and high are relative to the recording's centre; with a known centre the ticks stand at round absolute
// frequencies and their labels give those (in Hz, kHz or MHz by the largest, with the decimals the step needs).
struct FrequencyAxis {
    double low = 0.0, high = 0.0; // Hz
    std::optional<double> centre; // Hz
    double Scale() const {
        if (centre) {
            // Both ends are looked at because the larger magnitude may be the low end when the
            // centre is negative.
            const double largest = std::max(std::fabs(low + *centre), std::fabs(high + *centre));
            return largest >= 1e6 ? 1e6 : largest >= 1e4 ? 1e3 : 1.0;
        }
        return std::max(std::fabs(low), std::fabs(high)) >= 10000.0 ? 1000.0 : 1.0;
    }
    // The first tick at or above low for ticks `step` apart, relative to the centre.
    double FirstTick(double step) const {
        // Rounding is done on absolute frequencies and then shifted back: centre 100.3 MHz, low -1
        // MHz and step 0.5 MHz start at 99.3 MHz, round up to 99.5 MHz and return -0.8 MHz.
        const double shift = centre.value_or(0.0);
        return std::ceil((low + shift) / step) * step - shift;
    }
    std::string Label(double f, double step) const {
        if (!centre) {
            return TickLabel(f, Scale());
        }
        const double scale = Scale();
        // A step of 200 kHz in MHz is 0.2, whose negated logarithm 0.7 rounds up to 1 decimal;
        // 0.05 needs 2. The small subtraction keeps a step of exactly 0.1 from getting a second
        // decimal through rounding.
        const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step / scale) - 1e-9)));
        char text[48];
        std::snprintf(text, sizeof text, "%.*f", decimals, (f + *centre) / scale);
        return text;
    }
};

void Ticks(cairo_t* cr, const FrequencyAxis& axis, double left, double right, double bottom, bool labels) {
    // About one tick per 90 units of width, so that labels have room.
    const double step = TickStep(axis.high - axis.low, (right - left) / 90.0);
    const auto X = [&](double f) { return left + (f - axis.low) / (axis.high - axis.low) * (right - left); };
    Cairo().cairo_set_font_size(cr, 12.0);
    // The sum of steps may overshoot the upper end by a rounding error; the margin keeps a tick
    // that belongs exactly there.
    for (double f = axis.FirstTick(step); f <= axis.high + step * 1e-9; f += step) {
        Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        // Half a unit puts a line of width 1 on the middle of a pixel column; on the boundary it
        // would smear over two. The width is not set here, so callers set it to 1 beforehand.
        Cairo().cairo_move_to(cr, std::round(X(f)) + 0.5, bottom);
        Cairo().cairo_line_to(cr, std::round(X(f)) + 0.5, bottom + 4.0);
        Cairo().cairo_stroke(cr);
        if (labels) {
            Text(cr, axis.Label(f, step), X(f), bottom + 8.0, 0.5, 0.0);
        }
    }
}

std::string AxisName(const FrequencyAxis& axis) {
    // Taken from the same Scale as the tick labels, so unit and numbers agree.
    const double scale = axis.Scale();
    const char* unit = scale >= 1e6 ? "MHz" : scale >= 1e3 ? "kHz" : "Hz";
    return axis.centre ? std::string("frequency (") + unit + ")"
                       : std::string("frequency relative to the recording's centre (") + unit + ")";
}

FrequencyAxis AxisOf(const SpectrumPicture& pic) {
    FrequencyAxis axis;
    axis.low = pic.spanLow;
    axis.high = pic.spanHigh;
    axis.centre = pic.centreFrequency;
    // Written as a negation so that NaN limits also fall back to the full sample rate.
    if (!(axis.high > axis.low)) {
        axis.low = -pic.sampleRate * 0.5;
        axis.high = pic.sampleRate * 0.5;
    }
    // Without a positive sample rate either, any non-empty range will do: the drawing code divides
    // by high - low.
    if (!(axis.high > axis.low)) {
        axis.low = -0.5;
        axis.high = 0.5;
    }
    return axis;
}

// The averaged spectra, with the band shaded and a legend.
void DrawSpectra(cairo_t* cr, const SpectrumPicture& pic, const FrequencyAxis& axis, const PictureGeometry& g) {
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (const PictureTrace* t : {&pic.input, &pic.residual}) {
        const std::size_t n = std::min(t->frequency.size(), t->powerDb.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double v = t->powerDb[i];
            // Only what is in view sets the dB range, so a strong signal outside the span does not
            // flatten the curves.
            if (std::isfinite(v) && t->frequency[i] >= axis.low && t->frequency[i] <= axis.high) {
                highest = std::max(highest, v);
                lowest = std::min(lowest, v);
            }
        }
    }
    if (!std::isfinite(highest)) {
        highest = 0.0;
        lowest = -100.0;
    }
    // The range gets at least 5 dB of room on each side, rounded out to tens, and at most 120 dB
    // in all. Values from -97 to -23.4 give -110 ... -10; a lowest of -160 would be cut at -130.
    const double yHigh = std::ceil((highest + 5.0) / 10.0) * 10.0;
    const double yLow = std::max(std::floor((lowest - 5.0) / 10.0) * 10.0, yHigh - 120.0);
    const auto X = [&](double f) {
        return g.plotLeft + (f - axis.low) / (axis.high - axis.low) * (g.plotRight - g.plotLeft);
    };
    const auto Y = [&](double db) {
        // Values beyond the range are held at its edges; -infinity and NaN go to the bottom. The
        // result falls as dB rises because y grows downwards.
        const double v = std::isfinite(db) ? std::clamp(db, yLow, yHigh) : (db > 0.0 ? yHigh : yLow);
        return g.plotBottom - (v - yLow) / (yHigh - yLow) * (g.plotBottom - g.plotTop);
    };

    Cairo().cairo_rectangle(cr, g.plotLeft, g.plotTop, g.plotRight - g.plotLeft, g.plotBottom - g.plotTop);
    // The path is not part of the saved state, so the rectangle set before is still there for the
    // clip, which uses it up. The restore after the traces lifts the clip again.
    Cairo().cairo_save(cr);
    Cairo().cairo_clip(cr);
    // Each edge is trimmed to the axis; a band wholly outside comes out with right before left and
    // is skipped.
    const double bandLeft = X(std::max(pic.bandLow, axis.low));
    const double bandRight = X(std::min(pic.bandHigh, axis.high));
    if (bandRight >= bandLeft) {
        SetColour(cr, kBandColour, 0.3);
        // At least a pixel wide, so that a narrow band still shows.
        Cairo().cairo_rectangle(cr, bandLeft, g.plotTop, std::max(bandRight - bandLeft, 1.0), g.plotBottom - g.plotTop);
        Cairo().cairo_fill(cr);
    }
    // The same step as Ticks takes for this width, so that grid lines meet the tick marks.
    const double xStep = TickStep(axis.high - axis.low, (g.plotRight - g.plotLeft) / 90.0);
    const double yStep = TickStep(yHigh - yLow, 8.0);
    Cairo().cairo_set_line_width(cr, 1.0);
    Cairo().cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    for (double f = axis.FirstTick(xStep); f <= axis.high; f += xStep) {
        Cairo().cairo_move_to(cr, std::round(X(f)) + 0.5, g.plotTop);
        Cairo().cairo_line_to(cr, std::round(X(f)) + 0.5, g.plotBottom);
    }
    // Starts at the first multiple of the step inside the range: -110 ... -10 gives a step of 20
    // and lines at -100, -80 and so on up to -20.
    for (double v = std::ceil(yLow / yStep) * yStep; v <= yHigh; v += yStep) {
        Cairo().cairo_move_to(cr, g.plotLeft, std::round(Y(v)) + 0.5);
        Cairo().cairo_line_to(cr, g.plotRight, std::round(Y(v)) + 0.5);
    }
    Cairo().cairo_stroke(cr);

    // The traces: input first, residual over it.
    Cairo().cairo_set_line_width(cr, 1.6);
    Cairo().cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const std::pair<const PictureTrace*, Colour> traces[] = {{&pic.input, kInputColour},
                                                             {&pic.residual, kResidualColour}};
    for (const auto& [trace, colour] : traces) {
        const std::size_t n = std::min(trace->frequency.size(), trace->powerDb.size());
        bool started = false;
        for (std::size_t i = 0; i < n; ++i) {
            // Points outside the axis are kept and cut by the clip, so a curve runs on to the
            // plot's edge instead of stopping at the last bin inside.
            const double x = X(trace->frequency[i]);
            const double y = Y(trace->powerDb[i]);
            if (!started) {
                Cairo().cairo_move_to(cr, x, y);
                started = true;
            } else {
                Cairo().cairo_line_to(cr, x, y);
            }
        }
        SetColour(cr, colour);
        Cairo().cairo_stroke(cr);
    }
    Cairo().cairo_restore(cr);

    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    // The restore brought back the line width from before the save, so it is set anew for the
    // frame and the ticks.
    Cairo().cairo_set_line_width(cr, 1.0);
    Cairo().cairo_rectangle(cr, g.plotLeft + 0.5, g.plotTop + 0.5, g.plotRight - g.plotLeft - 1.0,
                    g.plotBottom - g.plotTop - 1.0);
    Cairo().cairo_stroke(cr);
    Ticks(cr, axis, g.plotLeft, g.plotRight, g.plotBottom, true);
    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Cairo().cairo_set_font_size(cr, 12.0);
    for (double v = std::ceil(yLow / yStep) * yStep; v <= yHigh; v += yStep) {
        Text(cr, TickLabel(v, 1.0), g.plotLeft - 8.0, Y(v), 1.0, 0.5);
    }
    Cairo().cairo_set_font_size(cr, 13.0);
    Text(cr, AxisName(axis), (g.plotLeft + g.plotRight) * 0.5, g.plotBottom + 26.0, 0.5, 0.0);
    // A bin's power depends on its width, so the label has to name it.
    const std::string yLabel = "power per " + BinWidthText(pic.binWidth) + " bin (dBFS)";
    Cairo().cairo_save(cr);
    // Moving the origin first and turning it afterwards makes the text read upwards, centred on
    // the plot's middle; in the other order the shift itself would be turned.
    Cairo().cairo_translate(cr, 22.0, (g.plotTop + g.plotBottom) * 0.5);
    Cairo().cairo_rotate(cr, -M_PI / 2.0);
    Text(cr, yLabel.c_str(), 0.0, 0.0, 0.5, 0.5);
    Cairo().cairo_restore(cr);

    // Legend.
    Cairo().cairo_rectangle(cr, g.legendLeft, g.legendTop, g.legendRight - g.legendLeft, g.legendBottom - g.legendTop);
    Cairo().cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    // The fill keeps the path, which the stroke below reuses for the border.
    Cairo().cairo_fill_preserve(cr);
    Cairo().cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    Cairo().cairo_stroke(cr);
    Cairo().cairo_set_font_size(cr, 12.0);
    const char* names[] = {"input", "residual", "carrier band"};
    for (int i = 0; i < 3; ++i) {
        const double y = g.legendTop + 14.0 + 20.0 * i;
        const double x0 = g.legendLeft + 10.0;
        if (i < 2) {
            SetColour(cr, i == 0 ? kInputColour : kResidualColour);
            Cairo().cairo_set_line_width(cr, 2.0);
            Cairo().cairo_move_to(cr, x0, y);
            Cairo().cairo_line_to(cr, x0 + 28.0, y);
            Cairo().cairo_stroke(cr);
        } else {
            // Same colour and opacity as the band in the plot, so the sample matches it.
            SetColour(cr, kBandColour, 0.3);
            Cairo().cairo_rectangle(cr, x0, y - 6.0, 28.0, 12.0);
            Cairo().cairo_fill(cr);
        }
        Cairo().cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        Text(cr, names[i], x0 + 38.0, y, 0.0, 0.5);
    }
}

// The colour scale both spectrograms share, dB.
struct LevelScale {
    double low = -100.0, high = 0.0;
    // Not clamped: on -90 ... 0, -120 dB gives -0.33, and LevelColour does the limiting. high must
    // differ from low, which ScaleOf ensures.
    double Level(double db) const { return (db - low) / (high - low); }
};

LevelScale ScaleOf(const SpectrumPicture& pic) {
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    // Both panels feed one range, so a colour means the same power before and after. Bins outside
    // the visible axis count as well.
    for (const SpectrogramPanel* panel : {&pic.before, &pic.after}) {
        for (const std::vector<double>& row : panel->powerDb) {
            for (const double v : row) {
                if (std::isfinite(v)) {
                    highest = std::max(highest, v);
                    lowest = std::min(lowest, v);
                }
            }
        }
    }
    LevelScale scale;
    if (std::isfinite(highest)) {
        scale.high = std::ceil(highest / 5.0) * 5.0;
        // Rounded out to 5 dB and limited to 90 dB below the top: values from -131 to -12 give
        // -100 ... -10.
        scale.low = std::max(std::floor(lowest / 5.0) * 5.0, scale.high - 90.0);
        // If every finite value is -40, both ends round to -40; a 10 dB range avoids dividing by
        // zero.
        if (scale.low >= scale.high) {
            scale.low = scale.high - 10.0;
        }
    }
    return scale;
}

void DrawSpectrogram(cairo_t* cr, const SpectrogramPanel& panel, const FrequencyAxis& axis, const LevelScale& scale,
                     double left, double right, const PictureGeometry& g, const SpectrumPicture& pic,
                     const char* name) {
    const double top = g.gramTop, bottom = g.gramBottom;
    // The grey ground stays visible where the panel has no data, be it empty or narrower than the
    // axis.
    Cairo().cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    Cairo().cairo_rectangle(cr, left, top, right - left, bottom - top);
    Cairo().cairo_fill(cr);
    const std::size_t columns = panel.frequency.size();
    const std::size_t rows = panel.powerDb.size();
    if (columns > 0 && rows > 0) {
        Surface image(Cairo().cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(columns), static_cast<int>(rows)));
        // Painting from a failed surface would put cr itself into an error state and lose the
        // whole picture; this way the panel just stays grey.
        if (Cairo().cairo_surface_status(image.get()) == CAIRO_STATUS_SUCCESS) {
            // cairo wants a flush before its pixels are touched directly and a dirty mark
            // afterwards, or it may work with stale contents.
            Cairo().cairo_surface_flush(image.get());
            unsigned char* data = Cairo().cairo_image_surface_get_data(image.get());
            const int stride = Cairo().cairo_image_surface_get_stride(image.get());
            for (std::size_t r = 0; r < rows; ++r) {
                // The stride is in bytes and may exceed four per column, so rows are found by it
                // and not by the column count. Row 0 is the top, so time runs downwards.
                auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(stride) * r);
                for (std::size_t c = 0; c < columns; ++c) {
                    // A row shorter than the frequency list is filled up with the lowest colour.
                    const double v = c < panel.powerDb[r].size() ? panel.powerDb[r][c]
                                                                 : -std::numeric_limits<double>::infinity();
                    const Colour colour = LevelColour(scale.Level(v));
                    // RGB24 is a 32-bit word in the machine's byte order with red in bits 16 to
                    // 23, so shifting is right on either order. The darkest anchor gives 68, 1 and
                    // 84, or 0x440154.
                    line[c] = (static_cast<std::uint32_t>(std::lround(colour.r * 255.0)) << 16) |
                              (static_cast<std::uint32_t>(std::lround(colour.g * 255.0)) << 8) |
                              static_cast<std::uint32_t>(std::lround(colour.b * 255.0));
                }
            }
            Cairo().cairo_surface_mark_dirty(image.get());
            // Column c spans its bin: from frequency[c] - half a bin to frequency[c] + half a bin.
            const double binWidth = columns > 1 ? (panel.frequency.back() - panel.frequency.front()) / static_cast<double>(columns - 1)
                                                : (axis.high - axis.low);
            const double pixelsPerHz = (right - left) / (axis.high - axis.low);
            Cairo().cairo_save(cr);
            Cairo().cairo_rectangle(cr, left, top, right - left, bottom - top);
            Cairo().cairo_clip(cr);
            // From here one unit is one column by one row. Bins 100 Hz apart that start at -400
            // Hz, on an axis from -400 Hz, begin 50 Hz left of the panel, and the clip cuts that
            // half bin off.
            Cairo().cairo_translate(cr, left + (panel.frequency.front() - binWidth * 0.5 - axis.low) * pixelsPerHz, top);
            Cairo().cairo_scale(cr, binWidth * pixelsPerHz, (bottom - top) / static_cast<double>(rows));
            Cairo().cairo_set_source_surface(cr, image.get(), 0.0, 0.0);
            // Set after the source, because the filter belongs to the current source pattern.
            // Nearest keeps bins and rows as sharp cells, where the default would blend
            // neighbours.
            Cairo().cairo_pattern_set_filter(Cairo().cairo_get_source(cr), CAIRO_FILTER_NEAREST);
            Cairo().cairo_paint(cr);
            Cairo().cairo_restore(cr);
        }
    }
    // The band's edges.
    Cairo().cairo_save(cr);
    Cairo().cairo_rectangle(cr, left, top, right - left, bottom - top);
    // Keeps an edge outside the axis from showing beyond the panel. The restore below also ends
    // the dashes, so the frame is solid.
    Cairo().cairo_clip(cr);
    const double dashes[] = {4.0, 4.0};
    Cairo().cairo_set_dash(cr, dashes, 2, 0.0);
    Cairo().cairo_set_line_width(cr, 1.0);
    Cairo().cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.8);
    for (const double f : {pic.bandLow, pic.bandHigh}) {
        const double x = left + (f - axis.low) / (axis.high - axis.low) * (right - left);
        Cairo().cairo_move_to(cr, std::round(x) + 0.5, top);
        Cairo().cairo_line_to(cr, std::round(x) + 0.5, bottom);
    }
    Cairo().cairo_stroke(cr);
    Cairo().cairo_restore(cr);

    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Cairo().cairo_set_line_width(cr, 1.0);
    Cairo().cairo_rectangle(cr, left + 0.5, top + 0.5, right - left - 1.0, bottom - top - 1.0);
    Cairo().cairo_stroke(cr);
    Ticks(cr, axis, left, right, bottom, true);
    Cairo().cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    // Ticks has left its smaller size in the context.
    Cairo().cairo_set_font_size(cr, 13.0);
    Text(cr, name, (left + right) * 0.5, top - 10.0, 0.5, 1.0);
}

// Seconds down the left edge of the input's spectrogram.
void DrawTimeAxis(cairo_t* cr, const SpectrogramPanel& panel, const PictureGeometry& g) {
    const std::size_t rows = panel.powerDb.size();
    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Cairo().cairo_set_font_size(cr, 12.0);
    // Without rows or a positive row duration there is no time scale, and only the axis name is
    // drawn.
    if (rows > 0 && panel.secondsPerRow > 0.0) {
        const double t0 = panel.firstSeconds;
        // The end of the last row, not its start: 200 rows of 0.05 s from 0 span 10 s and get
        // ticks every 2 s.
        const double t1 = t0 + panel.secondsPerRow * static_cast<double>(rows);
        const double step = TickStep(t1 - t0, 8.0);
        for (double t = std::ceil(t0 / step) * step; t <= t1 + step * 1e-9; t += step) {
            const double y = g.gramTop + (t - t0) / (t1 - t0) * (g.gramBottom - g.gramTop);
            // The line width of 1 is the one the last spectrogram left behind, as this function
            // sets none.
            Cairo().cairo_move_to(cr, g.beforeLeft - 4.0, std::round(y) + 0.5);
            Cairo().cairo_line_to(cr, g.beforeLeft, std::round(y) + 0.5);
            Cairo().cairo_stroke(cr);
            char label[32];
            // The decimals follow the step, so neighbouring ticks do not get the same label.
            std::snprintf(label, sizeof label, step >= 1.0 ? "%.0f" : step >= 0.1 ? "%.1f" : "%.2f", t);
            Text(cr, label, g.beforeLeft - 8.0, y, 1.0, 0.5);
        }
    }
    Cairo().cairo_set_font_size(cr, 13.0);
    Cairo().cairo_save(cr);
    Cairo().cairo_translate(cr, 22.0, (g.gramTop + g.gramBottom) * 0.5);
    Cairo().cairo_rotate(cr, -M_PI / 2.0);
    Text(cr, "time (s)", 0.0, 0.0, 0.5, 0.5);
    Cairo().cairo_restore(cr);
}

void DrawColourBar(cairo_t* cr, const LevelScale& scale, const PictureGeometry& g) {
    const int steps = static_cast<int>(g.gramBottom - g.gramTop);
    for (int i = 0; i < steps; ++i) {
        // One strip per unit of height, coloured at its middle and from the top down: of 200
        // strips the first has level 0.9975. Using LevelColour as the panels do keeps bar and
        // panels alike.
        SetColour(cr, LevelColour(1.0 - (i + 0.5) / steps));
        Cairo().cairo_rectangle(cr, g.barLeft, g.gramTop + i, g.barRight - g.barLeft, 1.0);
        Cairo().cairo_fill(cr);
    }
    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Cairo().cairo_set_line_width(cr, 1.0);
    Cairo().cairo_rectangle(cr, g.barLeft + 0.5, g.gramTop + 0.5, g.barRight - g.barLeft - 1.0, g.gramBottom - g.gramTop - 1.0);
    Cairo().cairo_stroke(cr);
    Cairo().cairo_set_font_size(cr, 11.0);
    const double step = TickStep(scale.high - scale.low, 6.0);
    for (double v = std::ceil(scale.low / step) * step; v <= scale.high + 1e-9; v += step) {
        const double y = g.gramBottom - scale.Level(v) * (g.gramBottom - g.gramTop);
        Text(cr, TickLabel(v, 1.0), g.barRight + 4.0, y, 0.0, 0.5);
    }
    Text(cr, "dBFS", (g.barLeft + g.barRight) * 0.5, g.gramTop - 10.0, 0.5, 1.0);
}

// Draws and encodes the picture (see RenderSpectrumPicture).
std::optional<std::string> Render(const SpectrumPicture& pic, PictureFormat format, std::string& error) {
    const PictureGeometry g = PictureLayout();
    // Declared before the surface and so destroyed after it: an SVG surface writes into this
    // string, even while it is being torn down on an early return.
    std::string bytes;
    Surface surface(format == PictureFormat::kPng
                        ? Cairo().cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height)
                        : Cairo().cairo_svg_surface_create_for_stream(AppendBytes, &bytes, g.width, g.height));
    if (Cairo().cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot make the picture: ") + Cairo().cairo_status_to_string(Cairo().cairo_surface_status(surface.get()));
        return std::nullopt;
    }
    Context context(Cairo().cairo_create(surface.get()));
    cairo_t* cr = context.get();

    const FrequencyAxis axis = AxisOf(pic);

    Cairo().cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    // A new RGB24 surface is black, so the white ground has to be painted first.
    Cairo().cairo_paint(cr);
    // Holds for all text that follows; the helpers change the size but not the face.
    Cairo().cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    Cairo().cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Cairo().cairo_set_font_size(cr, 15.0);
    Text(cr, pic.title, (g.plotLeft + g.plotRight) * 0.5, 24.0, 0.5, 0.5);
    Cairo().cairo_set_font_size(cr, 12.0);
    Text(cr, pic.subtitle, (g.plotLeft + g.plotRight) * 0.5, 48.0, 0.5, 0.5);

    DrawSpectra(cr, pic, axis, g);
    const LevelScale scale = ScaleOf(pic);
    DrawSpectrogram(cr, pic.before, axis, scale, g.beforeLeft, g.beforeRight, g, pic, "input (before)");
    DrawSpectrogram(cr, pic.after, axis, scale, g.afterLeft, g.afterRight, g, pic, "residual (after)");
    DrawTimeAxis(cr, pic.before, g);
    DrawColourBar(cr, scale, g);
    Cairo().cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Cairo().cairo_set_font_size(cr, 13.0);
    Text(cr, AxisName(axis), (g.beforeLeft + g.afterRight) * 0.5, g.gramBottom + 26.0, 0.5, 0.0);

    // A drawing step that failed leaves the rest of the picture blank: that is no picture.
    const cairo_status_t drawn = Cairo().cairo_status(cr);
    // A cairo context keeps its error and ignores later drawing, so this one check covers the
    // steps above.
    if (drawn != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot draw the picture: ") + Cairo().cairo_status_to_string(drawn);
        return std::nullopt;
    }
    // The drawing context is let go before the surface is encoded or finished.
    context.reset();
    if (format == PictureFormat::kPng) {
        if (Cairo().cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &bytes) != CAIRO_STATUS_SUCCESS) {
            error = "cannot encode the picture as PNG";
            return std::nullopt;
        }
    } else {
        // The SVG's last parts are written only on finishing, so bytes is complete from here on;
        // the status is read afterwards to catch a failure in that step.
        Cairo().cairo_surface_finish(surface.get());
    }
    const cairo_status_t status = Cairo().cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot make the picture: ") + Cairo().cairo_status_to_string(status);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<std::string> RenderSpectrumPicture(const SpectrumPicture& picture, PictureFormat format,
                                                 std::string& error) {
    std::string loading;
    if (LoadCairo(loading) == nullptr) {
        error = "cannot draw the picture: " + loading;
        return std::nullopt;
    }
    // Render's surface and context are destroyed when it returns, whether it succeeded or not, and
    // the release below relies on that.
    std::optional<std::string> bytes = Render(picture, format, error);
    // cairo and fontconfig keep font caches for the process; the picture is the process's only use of them and
    // every cairo object is gone by now, so they are released, and a leak checker sees nothing left over. The
    // next picture loads them again.
    Cairo().cairo_debug_reset_static_data();
    // Both releases act on the whole process, so no other cairo or fontconfig work may be under
    // way during this call.
    Cairo().FcFini();
    return bytes;
}

std::string BinWidthText(double hz) {
    struct Unit {
        double size;
        const char* name;
    };
    constexpr Unit kUnits[] = {{1e6, "MHz"}, {1e3, "kHz"}, {1.0, "Hz"}};
    const double magnitude = std::fabs(hz);
    // The choice for widths under 0.9995 Hz, zero and NaN, which match no unit in the loop.
    Unit unit = kUnits[2];
    for (const Unit& u : kUnits) {
        // 999.7 Hz rounds to 1 kHz at three digits: take the larger unit from there on.
        if (magnitude >= u.size * 0.9995) {
            unit = u;
            break;
        }
    }
    char text[48];
    // Three significant digits without trailing zeros: 122.07 gives 122 Hz and 1500 gives 1.5 kHz.
    std::snprintf(text, sizeof text, "%.3g %s", hz / unit.size, unit.name);
    return text;
}

FrequencyAxisText FrequencyAxisOf(const SpectrumPicture& pic) {
    const FrequencyAxis axis = AxisOf(pic);
    const PictureGeometry g = PictureLayout();
    // Step, start and end margin repeat those of Ticks for the spectra plot and must change
    // together with them, or the text would no longer match the picture. The spectrograms take
    // their step from their own width.
    const double step = TickStep(axis.high - axis.low, (g.plotRight - g.plotLeft) / 90.0);
    FrequencyAxisText text;
    text.name = AxisName(axis);
    for (double f = axis.FirstTick(step); f <= axis.high + step * 1e-9; f += step) {
        // The position stays relative to the recording's centre even where the label gives the
        // absolute frequency.
        text.ticks.push_back(FrequencyTick{f, axis.Label(f, step)});
    }
    return text;
}

} // namespace zel
