// The spectrum picture: formats by ending, traces moved back to the recording's centre, and pictures in which
// both traces can be seen.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/picture_check.h"
#include "report/psd_picture.h"

namespace zel {
namespace {

TEST(PictureFormatFor, TakesPngAndSvgEndingsOnly) {
    struct Case {
        const char* path;
        std::optional<PictureFormat> format;
    };
    const Case cases[] = {
        {"spectrum.png", PictureFormat::kPng}, {"dir/S.PNG", PictureFormat::kPng},
        {"a.svg", PictureFormat::kSvg},         {"a.Svg", PictureFormat::kSvg},
        {"a.jpg", std::nullopt},                {"png", std::nullopt},
        {"a.png.txt", std::nullopt},            {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PictureFormatFor(c.path), c.format) << c.path;
    }
}

TEST(TraceFromSpectrum, MovesBinsBackToTheRecordingsCentreInOrder) {
    // 8 bins at 800 Hz: 0, 100, 200, 300, -400, -300, -200, -100 Hz; shifted by -250 Hz and wrapped.
    std::vector<double> power(8, 0.0);
    power[1] = 32767.0 * 32767.0; // 100 Hz -> -150 Hz, 0 dBFS
    power[4] = 32767.0 * 32767.0 / 10.0; // -400 Hz -> -650 Hz -> wraps to +150 Hz
    const PictureTrace t = TraceFromSpectrum(power, 800.0, -250.0);
    ASSERT_EQ(t.frequency.size(), 8u);
    ASSERT_EQ(t.powerDb.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_GE(t.frequency[i], -400.0);
        EXPECT_LT(t.frequency[i], 400.0);
        if (i > 0) {
            EXPECT_GT(t.frequency[i], t.frequency[i - 1]);
        }
        if (t.frequency[i] == -150.0) {
            EXPECT_EQ(t.powerDb[i], 0.0);
        } else if (t.frequency[i] == 150.0) {
            EXPECT_NEAR(t.powerDb[i], -10.0, 1e-12);
        } else {
            EXPECT_EQ(t.powerDb[i], -std::numeric_limits<double>::infinity()) << t.frequency[i];
        }
    }
}

// Input: a flat floor 40 dB above the residual's, with a carrier hump; the residual: a flat floor. Both span the
// whole axis, so each must show in nearly every column of the plot.
SpectrumPicture TwoTraces() {
    SpectrumPicture p;
    p.title = "test.iq: carrier band 30.0 dB lower";
    p.sampleRate = 96000.0;
    p.bandLow = -1900.0;
    p.bandHigh = -1100.0;
    p.binWidth = 96000.0 / 512.0;
    for (int k = 0; k < 512; ++k) {
        const double f = -48000.0 + k * p.binWidth;
        p.input.frequency.push_back(f);
        p.input.powerDb.push_back(-40.0 + 30.0 * std::exp(-(f + 1500.0) * (f + 1500.0) / 2e5));
        p.residual.frequency.push_back(f);
        p.residual.powerDb.push_back(k == 100 ? -std::numeric_limits<double>::infinity() : -80.0);
    }
    return p;
}

TEST(RenderSpectrumPicture, PngShowsBothTraces) {
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(TwoTraces(), PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    const test::DecodedPng png = test::DecodePng(*bytes);
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    EXPECT_EQ(png.width, g.width);
    EXPECT_EQ(png.height, g.height);
    // Columns left of the legend, inside the frame.
    const int x0 = static_cast<int>(g.plotLeft) + 2;
    const int x1 = static_cast<int>(g.legendLeft) - 2;
    const int y0 = static_cast<int>(g.plotTop) + 2;
    const int y1 = static_cast<int>(g.plotBottom) - 1;
    const int columns = x1 - x0;
    EXPECT_GE(test::ColumnsWithColour(png, x0, x1, y0, y1, kInputColour), columns * 95 / 100);
    EXPECT_GE(test::ColumnsWithColour(png, x0, x1, y0, y1, kResidualColour), columns * 95 / 100);
    // The legend shows a swatch of each.
    EXPECT_GT(test::ColumnsWithColour(png, static_cast<int>(g.legendLeft), static_cast<int>(g.legendRight),
                                      static_cast<int>(g.legendTop), static_cast<int>(g.legendBottom), kInputColour),
              10);
}

TEST(RenderSpectrumPicture, AMissingTraceDoesNotShow) {
    SpectrumPicture p = TwoTraces();
    p.residual = {};
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(p, PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    const test::DecodedPng png = test::DecodePng(*bytes);
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    EXPECT_EQ(test::ColumnsWithColour(png, static_cast<int>(g.plotLeft) + 2, static_cast<int>(g.legendLeft) - 2,
                                      static_cast<int>(g.plotTop) + 2, static_cast<int>(g.plotBottom) - 1,
                                      kResidualColour),
              0);
}

TEST(RenderSpectrumPicture, SvgHoldsBothTracesAsPaths) {
    std::string error;
    const std::optional<std::string> svg = RenderSpectrumPicture(TwoTraces(), PictureFormat::kSvg, error);
    ASSERT_TRUE(svg.has_value()) << error;
    EXPECT_EQ(svg->rfind("<?xml", 0), 0u);
    EXPECT_NE(svg->find("<svg"), std::string::npos);
    EXPECT_NE(svg->find("</svg>"), std::string::npos);
    // cairo writes stroke colours as percentages of each channel.
    EXPECT_NE(svg->find("stroke:rgb(12%,40%,75%)"), std::string::npos);
    EXPECT_NE(svg->find("stroke:rgb(85%,20%,10%)"), std::string::npos);
}

TEST(RenderSpectrumPicture, NoDataStillMakesAPicture) {
    SpectrumPicture p;
    p.sampleRate = 8000.0;
    p.title = "empty";
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(p, PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_TRUE(test::DecodePng(*bytes).valid);
}

} // namespace
} // namespace zel
