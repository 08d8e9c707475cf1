// Test helper: decodes a PNG with cairo, tells in how many pixel columns of a rectangle a colour appears, and reads
// spectrogram levels back from their colours.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/psd_picture.h"

namespace zel::test {

struct DecodedPng {
    bool valid = false;
    int width = 0;
    int height = 0;
    std::string pixels; // ARGB32 or RGB24 rows as cairo keeps them
    int stride = 0;

    // Red, green and blue of pixel (x, y), 0 ... 255.
    void Rgb(int x, int y, int& r, int& g, int& b) const {
        std::uint32_t p = 0;
        std::memcpy(&p, pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
        r = static_cast<int>((p >> 16) & 0xff);
        g = static_cast<int>((p >> 8) & 0xff);
        b = static_cast<int>(p & 0xff);
    }
};

struct PngReader {
    const std::string* bytes;
    std::size_t offset = 0;
};

inline cairo_status_t ReadPngBytes(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    if (reader->offset + length > reader->bytes->size()) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(data, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

inline DecodedPng DecodePng(const std::string& bytes) {
    DecodedPng png;
    PngReader reader{&bytes};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(ReadPngBytes, &reader);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        png.valid = true;
        png.width = cairo_image_surface_get_width(surface);
        png.height = cairo_image_surface_get_height(surface);
        png.stride = cairo_image_surface_get_stride(surface);
        png.pixels.assign(reinterpret_cast<const char*>(cairo_image_surface_get_data(surface)),
                          static_cast<std::size_t>(png.stride) * static_cast<std::size_t>(png.height));
    }
    cairo_surface_destroy(surface);
    return png;
}

// A pixel counts as the colour when it is within `tolerance` (0 ... 255 per channel) of it: an antialiased line
// covers at least one pixel per column almost fully.
inline bool NearColour(const DecodedPng& png, int x, int y, const Colour& c, int tolerance = 40) {
    int r = 0, g = 0, b = 0;
    png.Rgb(x, y, r, g, b);
    return std::abs(r - static_cast<int>(std::lround(c.r * 255.0))) <= tolerance &&
           std::abs(g - static_cast<int>(std::lround(c.g * 255.0))) <= tolerance &&
           std::abs(b - static_cast<int>(std::lround(c.b * 255.0))) <= tolerance;
}

// Columns x0 ... x1 - 1 in which some pixel of rows y0 ... y1 - 1 has the colour.
inline int ColumnsWithColour(const DecodedPng& png, int x0, int x1, int y0, int y1, const Colour& c) {
    int columns = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            if (NearColour(png, x, y, c)) {
                ++columns;
                break;
            }
        }
    }
    return columns;
}

// The spectrogram level (0 ... 1, LevelColour's argument) whose colour is nearest to pixel (x, y), and how far that
// colour is (the largest channel difference, 0 ... 255): a pixel of the colour map lies within a few units.
inline double LevelAt(const DecodedPng& png, int x, int y, int* distance = nullptr) {
    struct Rgb {
        int r, g, b;
    };
    static const std::vector<Rgb> map = [] {
        std::vector<Rgb> colours;
        for (int i = 0; i <= 1000; ++i) {
            const Colour c = LevelColour(i / 1000.0);
            colours.push_back({static_cast<int>(std::lround(c.r * 255.0)), static_cast<int>(std::lround(c.g * 255.0)),
                               static_cast<int>(std::lround(c.b * 255.0))});
        }
        return colours;
    }();
    int r = 0, g = 0, b = 0;
    png.Rgb(x, y, r, g, b);
    double best = 0.0;
    int bestDistance = 1 << 30;
    for (int i = 0; i <= 1000; ++i) {
        const Rgb& c = map[static_cast<std::size_t>(i)];
        const int d = std::max({std::abs(r - c.r), std::abs(g - c.g), std::abs(b - c.b)});
        if (d < bestDistance) {
            bestDistance = d;
            best = i / 1000.0;
        }
    }
    if (distance != nullptr) {
        *distance = bestDistance;
    }
    return best;
}

// The mean level over a rectangle of a spectrogram (x0 ... x1 - 1, y0 ... y1 - 1).
inline double MeanLevel(const DecodedPng& png, int x0, int x1, int y0, int y1) {
    double sum = 0.0;
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            sum += LevelAt(png, x, y);
            ++count;
        }
    }
    return count > 0 ? sum / count : 0.0;
}

} // namespace zel::test
