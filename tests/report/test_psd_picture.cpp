// The spectrum picture: formats by ending, traces moved back to the recording's centre, and pictures in which
// both traces can be seen.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

TEST(TraceFromBins, MovesBinsBackToTheRecordingsCentreInDbfs) {
    const PictureTrace t = TraceFromBins({-100.0, 0.0, 100.0}, {32767.0 * 32767.0, 0.0, 32767.0 * 32767.0 / 10.0},
                                         -1500.0);
    EXPECT_EQ(t.frequency, (std::vector<double>{-1600.0, -1500.0, -1400.0}));
    ASSERT_EQ(t.powerDb.size(), 3u);
    EXPECT_EQ(t.powerDb[0], 0.0);
    EXPECT_EQ(t.powerDb[1], -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(t.powerDb[2], -10.0, 1e-12);
}

TEST(PlotSpan, ComesFromTheOptionTheBandwidthOrTheSymbolRate) {
    EXPECT_EQ(PlotSpan(96000.0, 800.0, 600.0, 0.0), 3200.0);
    EXPECT_EQ(PlotSpan(96000.0, 800.0, 600.0, 20000.0), 20000.0);
    EXPECT_EQ(PlotSpan(96000.0, 0.0, 600.0, 0.0), 4.0 * 1.35 * 600.0);
    EXPECT_EQ(PlotSpan(96000.0, 0.0, 0.0, 0.0), 96000.0);
    EXPECT_EQ(PlotSpan(96000.0, 40000.0, 0.0, 0.0), 96000.0); // at most the rate
    EXPECT_EQ(PlotSpan(96000.0, 800.0, 0.0, 1e9), 96000.0);
    // At least 8 bins of the finest spectrum (2^16 bins over the rate), so that something can be drawn.
    EXPECT_EQ(MinPlotSpan(96000.0), 8.0 * 96000.0 / 65536.0);
    EXPECT_EQ(PlotSpan(96000.0, 1.0, 600.0, 0.0), MinPlotSpan(96000.0));
    EXPECT_EQ(PlotSpan(96000.0, 800.0, 600.0, 12.0), 12.0);
}

TEST(LevelColour, GrowsBrighterFromLowToHigh) {
    double previous = -1.0;
    for (int i = 0; i <= 100; ++i) {
        const Colour c = LevelColour(i / 100.0);
        const double lightness = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
        EXPECT_GT(lightness, previous) << i;
        previous = lightness;
    }
    EXPECT_EQ(LevelColour(-3.0).r, LevelColour(0.0).r);
    EXPECT_EQ(LevelColour(7.0).g, LevelColour(1.0).g);
    EXPECT_EQ(LevelColour(-std::numeric_limits<double>::infinity()).b, LevelColour(0.0).b);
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

// A recording's name need not be UTF-8 (a file system takes any bytes): a title with such bytes is drawn with
// U+FFFD in their place, and the rest of the picture as always.
TEST(RenderSpectrumPicture, ATitleThatIsNotUtf8LeavesThePictureWhole) {
    SpectrumPicture p = TwoTraces();
    p.title = "caf\xe9.iq: carrier band 30.0 dB lower";
    p.subtitle = "\xff\xfe";
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(p, PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    const test::DecodedPng png = test::DecodePng(*bytes);
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    const int x0 = static_cast<int>(g.plotLeft) + 2, x1 = static_cast<int>(g.legendLeft) - 2;
    const int y0 = static_cast<int>(g.plotTop) + 2, y1 = static_cast<int>(g.plotBottom) - 1;
    EXPECT_GE(test::ColumnsWithColour(png, x0, x1, y0, y1, kInputColour), (x1 - x0) * 95 / 100);
    EXPECT_GE(test::ColumnsWithColour(png, x0, x1, y0, y1, kResidualColour), (x1 - x0) * 95 / 100);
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

// Spectrograms over -2000 ... 0 Hz: the input holds a carrier in -1900 ... -1100 Hz at -30 dBFS over a floor
// at -100 dBFS; the residual the same floor, with the carrier falling from -50 dBFS in the first row by 1 dB per
// row over 40 rows.
SpectrumPicture WithSpectrograms() {
    SpectrumPicture p = TwoTraces();
    p.spanLow = -2000.0;
    p.spanHigh = 0.0;
    p.subtitle = "standard mode: QPSK (code 2)";
    for (int k = 0; k <= 200; ++k) {
        const double f = -2000.0 + 10.0 * k;
        p.before.frequency.push_back(f);
        p.after.frequency.push_back(f);
    }
    for (int row = 0; row < 40; ++row) {
        std::vector<double> before, after;
        for (const double f : p.before.frequency) {
            const bool inBand = f >= -1900.0 && f <= -1100.0;
            before.push_back(inBand ? -30.0 : -100.0);
            after.push_back(inBand ? -50.0 - row : -100.0);
        }
        p.before.powerDb.push_back(before);
        p.after.powerDb.push_back(after);
    }
    p.before.secondsPerRow = p.after.secondsPerRow = 0.1;
    return p;
}

TEST(RenderSpectrumPicture, SpectrogramsShareOneScaleWithTimeDownwards) {
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(WithSpectrograms(), PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    const test::DecodedPng png = test::DecodePng(*bytes);
    ASSERT_TRUE(png.valid);
    const PictureGeometry g = PictureLayout();
    // Columns of the band's middle (-1600 ... -1400 Hz) and of the floor (-300 ... -100 Hz) in each panel.
    const auto column = [](double left, double right, double f) {
        return static_cast<int>(left + (f + 2000.0) / 2000.0 * (right - left));
    };
    const int top = static_cast<int>(g.gramTop) + 3;
    const int bottom = static_cast<int>(g.gramBottom) - 3;
    const int rowHeight = static_cast<int>((g.gramBottom - g.gramTop) / 40.0);
    const double beforeBand = test::MeanLevel(png, column(g.beforeLeft, g.beforeRight, -1600.0),
                                              column(g.beforeLeft, g.beforeRight, -1400.0), top, bottom);
    const double beforeFloor = test::MeanLevel(png, column(g.beforeLeft, g.beforeRight, -300.0),
                                               column(g.beforeLeft, g.beforeRight, -100.0), top, bottom);
    const double afterFloor = test::MeanLevel(png, column(g.afterLeft, g.afterRight, -300.0),
                                              column(g.afterLeft, g.afterRight, -100.0), top, bottom);
    const int x0 = column(g.afterLeft, g.afterRight, -1600.0), x1 = column(g.afterLeft, g.afterRight, -1400.0);
    const double afterFirstRows = test::MeanLevel(png, x0, x1, top, top + 3 * rowHeight);
    const double afterLastRows = test::MeanLevel(png, x0, x1, bottom - 3 * rowHeight, bottom);
    // One scale from -30 dB (the highest, 1) down 70 dB to the floor (0): -50 dB lies at 4/7, -89 dB near 1/7.
    EXPECT_NEAR(beforeBand, 1.0, 0.01);
    EXPECT_NEAR(beforeFloor, 0.0, 0.01);
    EXPECT_NEAR(afterFloor, beforeFloor, 0.01); // the same floor, the same colour in both panels
    EXPECT_NEAR(afterFirstRows, (100.0 - 51.0) / 70.0, 0.03);
    EXPECT_NEAR(afterLastRows, (100.0 - 88.0) / 70.0, 0.03);
    // Every pixel inside a panel is a colour of the map, but for the band's dashed edges.
    int distance = 0;
    test::LevelAt(png, column(g.afterLeft, g.afterRight, -700.0), (top + bottom) / 2, &distance);
    EXPECT_LE(distance, 3);
}

TEST(RenderSpectrumPicture, TheZoomSetsTheBandsWidth) {
    // The band (800 Hz) fills 40 % of a 2000 Hz axis: its shading covers that share of the top panel's columns.
    std::string error;
    const std::optional<std::string> bytes = RenderSpectrumPicture(WithSpectrograms(), PictureFormat::kPng, error);
    ASSERT_TRUE(bytes.has_value()) << error;
    const test::DecodedPng png = test::DecodePng(*bytes);
    const PictureGeometry g = PictureLayout();
    const Colour shaded{1.0 - 0.3 * (1.0 - kBandColour.r), 1.0 - 0.3 * (1.0 - kBandColour.g),
                        1.0 - 0.3 * (1.0 - kBandColour.b)};
    const int row = static_cast<int>(g.plotBottom) - 3;
    int columns = 0;
    for (int x = static_cast<int>(g.plotLeft); x < static_cast<int>(g.plotRight); ++x) {
        columns += test::NearColour(png, x, row, shaded, 6) ? 1 : 0;
    }
    EXPECT_NEAR(columns, 0.4 * (g.plotRight - g.plotLeft), 3.0);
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

namespace zel {
namespace {

// Bin widths as a reader writes them: three digits in the unit that keeps them between 1 and 1000.
TEST(BinWidthText, ReadableUnitsWithoutExponents) {
    const struct {
        double hz;
        const char* text;
    } cases[] = {
        {1953.125, "1.95 kHz"}, {2000.0, "2 kHz"}, {5.859375, "5.86 Hz"}, {0.5, "0.5 Hz"},
        {366.2, "366 Hz"},      {999.9, "1 kHz"},  {1.2e6, "1.2 MHz"},    {15625.0, "15.6 kHz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BinWidthText(c.hz), c.text) << c.hz;
    }
}

TEST(PictureFrequencyAxis, AbsoluteWhereTheCentreIsKnown) {
    SpectrumPicture pic;
    pic.sampleRate = 96000.0;
    pic.spanLow = -1500.0 - 6400.0;
    pic.spanHigh = -1500.0 + 6400.0;
    const FrequencyAxisText relative = FrequencyAxisOf(pic);
    EXPECT_EQ(relative.name, "frequency relative to the recording's centre (Hz)");
    ASSERT_FALSE(relative.ticks.empty());
    EXPECT_EQ(relative.ticks.front().label, "-6000"); // ticks 2 kHz apart
    pic.centreFrequency = 1545000250.0;               // ticks at round absolute frequencies, not at round offsets
    const FrequencyAxisText absolute = FrequencyAxisOf(pic);
    EXPECT_EQ(absolute.name, "frequency (MHz)");
    ASSERT_EQ(absolute.ticks.size(), relative.ticks.size());
    EXPECT_EQ(absolute.ticks.front().frequency, -6250.0);
    EXPECT_EQ(absolute.ticks.front().label, "1544.994");
    EXPECT_EQ(absolute.ticks[1].label, "1544.996");
    for (const FrequencyTick& tick : absolute.ticks) {
        EXPECT_GE(tick.frequency, pic.spanLow);
        EXPECT_LE(tick.frequency, pic.spanHigh + 1e-6);
    }
    // A centre in the kHz range is labelled in kHz.
    pic.centreFrequency = 455000.0;
    EXPECT_EQ(FrequencyAxisOf(pic).name, "frequency (kHz)");
    EXPECT_EQ(FrequencyAxisOf(pic).ticks.front().label, "448"); // 455000 - 7900 Hz, up to 1 kHz
}

} // namespace
} // namespace zel
