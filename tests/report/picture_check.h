// Test helper: decodes a PNG with cairo and tells in how many pixel columns of a rectangle a colour appears.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace zel::test
