#include "report/psd_picture.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

namespace zel {
namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `wanted` intervals over span.
double TickStep(double span, double wanted) {
    const double raw = span / wanted;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * decade >= raw) {
            return m * decade;
        }
    }
    return 10.0 * decade;
}

std::string TickLabel(double value, double scale) {
    char text[32];
    const double v = value / scale;
    std::snprintf(text, sizeof text, std::fabs(v - std::round(v)) < 1e-9 ? "%.0f" : "%.1f", v);
    return std::string(text) == "-0" ? "0" : text;
}

void SetColour(cairo_t* cr, const Colour& c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void Text(cairo_t* cr, const std::string& text, double x, double y, double alignX, double alignY) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.width * alignX - e.x_bearing, y - e.height * alignY - e.y_bearing);
    cairo_show_text(cr, text.c_str());
}

} // namespace

std::optional<PictureFormat> PictureFormatFor(const std::string& path) {
    if (path.size() < 4) {
        return std::nullopt;
    }
    std::string ending = path.substr(path.size() - 4);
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

PictureTrace TraceFromSpectrum(const std::vector<double>& power, double sampleRate, double shift) {
    const auto size = static_cast<std::int64_t>(power.size());
    std::vector<std::pair<double, double>> points;
    points.reserve(power.size());
    for (std::int64_t k = 0; k < size; ++k) {
        const std::int64_t signedBin = k < size / 2 ? k : k - size;
        double f = static_cast<double>(signedBin) * sampleRate / static_cast<double>(size) + shift;
        f -= sampleRate * std::floor((f + sampleRate * 0.5) / sampleRate); // into [-rate/2, rate/2)
        const double p = power[static_cast<std::size_t>(k)];
        points.emplace_back(f, p > 0.0 ? 10.0 * std::log10(p / (32767.0 * 32767.0))
                                       : -std::numeric_limits<double>::infinity());
    }
    std::sort(points.begin(), points.end());
    PictureTrace trace;
    for (const auto& [f, db] : points) {
        trace.frequency.push_back(f);
        trace.powerDb.push_back(db);
    }
    return trace;
}

PictureGeometry PictureLayout() {
    PictureGeometry g;
    g.legendRight = g.plotRight - 10.0;
    g.legendLeft = g.legendRight - 150.0;
    g.legendTop = g.plotTop + 10.0;
    g.legendBottom = g.legendTop + 70.0;
    return g;
}

namespace {

// Draws and encodes the picture (see RenderSpectrumPicture).
std::optional<std::string> Render(const SpectrumPicture& pic, PictureFormat format, std::string& error) {
    const PictureGeometry g = PictureLayout();
    std::string bytes;
    Surface surface(format == PictureFormat::kPng
                        ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height)
                        : cairo_svg_surface_create_for_stream(AppendBytes, &bytes, g.width, g.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot make the picture: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
        return std::nullopt;
    }
    Context context(cairo_create(surface.get()));
    cairo_t* cr = context.get();

    // Ranges.
    const double xLow = -pic.sampleRate * 0.5;
    const double xHigh = pic.sampleRate * 0.5;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (const PictureTrace* t : {&pic.input, &pic.residual}) {
        for (const double v : t->powerDb) {
            if (std::isfinite(v)) {
                highest = std::max(highest, v);
                lowest = std::min(lowest, v);
            }
        }
    }
    if (!std::isfinite(highest)) {
        highest = 0.0;
        lowest = -100.0;
    }
    const double yHigh = std::ceil((highest + 5.0) / 10.0) * 10.0;
    const double yLow = std::max(std::floor((lowest - 5.0) / 10.0) * 10.0, yHigh - 120.0);
    const auto X = [&](double f) { return g.plotLeft + (f - xLow) / (xHigh - xLow) * (g.plotRight - g.plotLeft); };
    const auto Y = [&](double db) {
        const double v = std::isfinite(db) ? std::clamp(db, yLow, yHigh) : (db > 0.0 ? yHigh : yLow);
        return g.plotBottom - (v - yLow) / (yHigh - yLow) * (g.plotBottom - g.plotTop);
    };

    // Background and the carrier's band.
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_rectangle(cr, g.plotLeft, g.plotTop, g.plotRight - g.plotLeft, g.plotBottom - g.plotTop);
    cairo_save(cr);
    cairo_clip(cr);
    const double bandLeft = X(std::max(pic.bandLow, xLow));
    const double bandRight = X(std::min(pic.bandHigh, xHigh));
    if (bandRight >= bandLeft) {
        SetColour(cr, kBandColour, 0.3);
        // At least a pixel wide, so that a narrow band still shows.
        cairo_rectangle(cr, bandLeft, g.plotTop, std::max(bandRight - bandLeft, 1.0), g.plotBottom - g.plotTop);
        cairo_fill(cr);
    }

    // Grid and tick labels.
    const double kHz = pic.sampleRate >= 10000.0 ? 1000.0 : 1.0;
    const double xStep = TickStep(xHigh - xLow, 10.0);
    const double yStep = TickStep(yHigh - yLow, 8.0);
    cairo_set_line_width(cr, 1.0);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    for (double f = std::ceil(xLow / xStep) * xStep; f <= xHigh; f += xStep) {
        cairo_move_to(cr, std::round(X(f)) + 0.5, g.plotTop);
        cairo_line_to(cr, std::round(X(f)) + 0.5, g.plotBottom);
    }
    for (double v = std::ceil(yLow / yStep) * yStep; v <= yHigh; v += yStep) {
        cairo_move_to(cr, g.plotLeft, std::round(Y(v)) + 0.5);
        cairo_line_to(cr, g.plotRight, std::round(Y(v)) + 0.5);
    }
    cairo_stroke(cr);

    // The traces: input first, residual over it.
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const std::pair<const PictureTrace*, Colour> traces[] = {{&pic.input, kInputColour},
                                                             {&pic.residual, kResidualColour}};
    for (const auto& [trace, colour] : traces) {
        const std::size_t n = std::min(trace->frequency.size(), trace->powerDb.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double x = X(trace->frequency[i]);
            const double y = Y(trace->powerDb[i]);
            if (i == 0) {
                cairo_move_to(cr, x, y);
            } else {
                cairo_line_to(cr, x, y);
            }
        }
        SetColour(cr, colour);
        cairo_stroke(cr);
    }
    cairo_restore(cr);

    // Frame, ticks' labels, axis names, title.
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, g.plotLeft + 0.5, g.plotTop + 0.5, g.plotRight - g.plotLeft - 1.0,
                    g.plotBottom - g.plotTop - 1.0);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 12.0);
    for (double f = std::ceil(xLow / xStep) * xStep; f <= xHigh; f += xStep) {
        Text(cr, TickLabel(f, kHz), X(f), g.plotBottom + 8.0, 0.5, 0.0);
    }
    for (double v = std::ceil(yLow / yStep) * yStep; v <= yHigh; v += yStep) {
        Text(cr, TickLabel(v, 1.0), g.plotLeft - 8.0, Y(v), 1.0, 0.5);
    }
    cairo_set_font_size(cr, 13.0);
    Text(cr, kHz > 1.0 ? "frequency relative to the recording's centre (kHz)"
                       : "frequency relative to the recording's centre (Hz)",
         (g.plotLeft + g.plotRight) * 0.5, g.plotBottom + 34.0, 0.5, 0.0);
    char yLabel[96];
    std::snprintf(yLabel, sizeof yLabel, "power per %.3g Hz bin (dBFS)", pic.binWidth);
    cairo_save(cr);
    cairo_translate(cr, 22.0, (g.plotTop + g.plotBottom) * 0.5);
    cairo_rotate(cr, -M_PI / 2.0);
    Text(cr, yLabel, 0.0, 0.0, 0.5, 0.5);
    cairo_restore(cr);
    cairo_set_font_size(cr, 15.0);
    Text(cr, pic.title, (g.plotLeft + g.plotRight) * 0.5, g.plotTop - 18.0, 0.5, 0.5);

    // Legend.
    cairo_rectangle(cr, g.legendLeft, g.legendTop, g.legendRight - g.legendLeft, g.legendBottom - g.legendTop);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 12.0);
    const char* names[] = {"input", "residual", "carrier band"};
    for (int i = 0; i < 3; ++i) {
        const double y = g.legendTop + 14.0 + 20.0 * i;
        const double x0 = g.legendLeft + 10.0;
        if (i < 2) {
            SetColour(cr, i == 0 ? kInputColour : kResidualColour);
            cairo_set_line_width(cr, 2.0);
            cairo_move_to(cr, x0, y);
            cairo_line_to(cr, x0 + 28.0, y);
            cairo_stroke(cr);
        } else {
            SetColour(cr, kBandColour, 0.3);
            cairo_rectangle(cr, x0, y - 6.0, 28.0, 12.0);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        Text(cr, names[i], x0 + 38.0, y, 0.0, 0.5);
    }

    context.reset();
    if (format == PictureFormat::kPng) {
        if (cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &bytes) != CAIRO_STATUS_SUCCESS) {
            error = "cannot encode the picture as PNG";
            return std::nullopt;
        }
    } else {
        cairo_surface_finish(surface.get());
    }
    const cairo_status_t status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot make the picture: ") + cairo_status_to_string(status);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<std::string> RenderSpectrumPicture(const SpectrumPicture& picture, PictureFormat format,
                                                 std::string& error) {
    std::optional<std::string> bytes = Render(picture, format, error);
    // cairo and fontconfig keep font caches for the process; the picture is the process's only use of them and
    // every cairo object is gone by now, so they are released, and a leak checker sees nothing left over. The
    // next picture loads them again.
    cairo_debug_reset_static_data();
    FcFini();
    return bytes;
}

} // namespace zel
