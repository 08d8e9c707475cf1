// The drawing library of the spectrum picture, loaded when the first picture is drawn rather than with the
// program: cairo, fontconfig and the dozen libraries they bring take a few milliseconds to load, which every run
// would pay whether it draws a picture or not.
//
// LoadCairo opens libcairo.so.2 and libfontconfig.so.1 once per process (they stay loaded) and returns the
// functions the picture uses, or null with the reason in `error` when a library or a function is missing.
// Thread-safe.
#pragma once

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <string>

namespace zel {

// X(name) for every cairo function the picture calls.
#define ZEL_CAIRO_FUNCTIONS(X) \
    X(cairo_clip) \
    X(cairo_create) \
    X(cairo_debug_reset_static_data) \
    X(cairo_destroy) \
    X(cairo_fill) \
    X(cairo_fill_preserve) \
    X(cairo_get_source) \
    X(cairo_image_surface_create) \
    X(cairo_image_surface_get_data) \
    X(cairo_image_surface_get_stride) \
    X(cairo_line_to) \
    X(cairo_move_to) \
    X(cairo_paint) \
    X(cairo_pattern_set_filter) \
    X(cairo_rectangle) \
    X(cairo_restore) \
    X(cairo_rotate) \
    X(cairo_save) \
    X(cairo_scale) \
    X(cairo_select_font_face) \
    X(cairo_set_dash) \
    X(cairo_set_font_size) \
    X(cairo_set_line_join) \
    X(cairo_set_line_width) \
    X(cairo_set_source_rgb) \
    X(cairo_set_source_rgba) \
    X(cairo_set_source_surface) \
    X(cairo_show_text) \
    X(cairo_status) \
    X(cairo_status_to_string) \
    X(cairo_stroke) \
    X(cairo_surface_destroy) \
    X(cairo_surface_finish) \
    X(cairo_surface_flush) \
    X(cairo_surface_mark_dirty) \
    X(cairo_surface_status) \
    X(cairo_surface_write_to_png_stream) \
    X(cairo_svg_surface_create_for_stream) \
    X(cairo_text_extents) \
    X(cairo_translate) \
    /* end */

struct CairoLibrary {
#define ZEL_CAIRO_POINTER(name) decltype(&::name) name = nullptr;
    ZEL_CAIRO_FUNCTIONS(ZEL_CAIRO_POINTER)
#undef ZEL_CAIRO_POINTER
    decltype(&::FcFini) FcFini = nullptr;
};

const CairoLibrary* LoadCairo(std::string& error);

} // namespace zel
