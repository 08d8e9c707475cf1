// Spectra zoomed on the carrier: a tone's bin and power, the bins kept for a span, the short-stream periodogram,
// rows in time that merge in pairs when a run grows long, and that the pieces a stream comes in do not change a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "report/spectrogram.h"

namespace zel {
namespace {

std::vector<ComplexValue> Noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 50.0);
    std::vector<ComplexValue> x(count);
    for (ComplexValue& v : x) {
        v = {gauss(random), gauss(random)};
    }
    return x;
}

std::vector<ComplexValue> Tone(std::size_t count, double cyclesPerSample, double amplitude) {
    std::vector<ComplexValue> x(count);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double angle = 2.0 * M_PI * cyclesPerSample * static_cast<double>(n);
        x[n] = {amplitude * std::cos(angle), amplitude * std::sin(angle)};
    }
    return x;
}

double Sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(ZoomedSpectra, ToneLandsOnItsBinWithItsPower) {
    // The whole rate kept, segments of 256: the bins run from -rate/2 up.
    for (const int bin : {5, -17, 0}) {
        ZoomedSpectra spectra(256.0, 256.0, 512, 8);
        const std::vector<ComplexValue> x = Tone(256 * 4, bin / 256.0, 200.0);
        spectra.Add(x.data(), static_cast<std::int64_t>(x.size()));
        const std::vector<double> p = spectra.Average();
        ASSERT_EQ(p.size(), 256u);
        const auto peak = std::max_element(p.begin(), p.end()) - p.begin();
        EXPECT_EQ(spectra.Frequencies()[static_cast<std::size_t>(peak)], bin);
        // A constant-magnitude signal: the bins add up to its power whatever the window.
        EXPECT_NEAR(Sum(p) / 40000.0, 1.0, 1e-12) << bin;
        EXPECT_EQ(spectra.Segments(), 7); // 4 segments' worth, half-overlapping
    }
}

TEST(ZoomedSpectra, KeepsTheBinsOfTheSpanAtAResolutionFromIt) {
    struct Case {
        double rate, span;
        int size; // chosen so that the span holds about kSpanBins bins
    };
    for (const Case c : {Case{96000.0, 3200.0, 16384}, Case{96000.0, 96000.0, 512}, Case{96000.0, 1e6, 512},
                         Case{96000.0, 10.0, 65536}, Case{2.4e6, 200000.0, 8192}}) {
        const ZoomedSpectra spectra(c.rate, c.span);
        EXPECT_EQ(spectra.Size(), c.size) << c.span;
        const std::vector<double>& f = spectra.Frequencies();
        ASSERT_FALSE(f.empty());
        EXPECT_GE(f.front(), -std::min(c.span, c.rate) / 2);
        EXPECT_LE(f.back(), std::min(c.span, c.rate) / 2);
        EXPECT_LT(f.front() - spectra.BinWidth(), -std::min(c.span, c.rate) / 2 + 1e-9); // nothing left out
        EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
        EXPECT_EQ(spectra.Average().size(), f.size());
    }
    EXPECT_THROW(ZoomedSpectra(0.0, 10.0), std::invalid_argument);
    EXPECT_THROW(ZoomedSpectra(96000.0, 0.0), std::invalid_argument);
    EXPECT_THROW(ZoomedSpectra(96000.0, 10.0, 3), std::invalid_argument);
}

TEST(ZoomedSpectra, PiecesOfAnySizeGiveTheSameBits) {
    const std::vector<ComplexValue> x = Noise(50000, 3);
    ZoomedSpectra whole(1000.0, 300.0, 8, 7);
    whole.Add(x.data(), static_cast<std::int64_t>(x.size()));
    for (const std::size_t piece : {1u, 63u, 64u, 129u, 1000u}) {
        ZoomedSpectra split(1000.0, 300.0, 8, 7);
        for (std::size_t first = 0; first < x.size(); first += piece) {
            split.Add(x.data() + first, static_cast<std::int64_t>(std::min(piece, x.size() - first)));
        }
        EXPECT_EQ(split.Average(), whole.Average()) << piece;
        EXPECT_EQ(split.Rows(), whole.Rows()) << piece;
    }
}

TEST(ZoomedSpectra, RowsFollowTimeAndMergeInPairs) {
    // A tone that steps up by 10 dB every 64 segments' worth of samples (segments of 128 start 64 apart).
    ZoomedSpectra spectra(128.0, 128.0, 8, 7);
    std::vector<double> levels;
    for (int step = 0; step < 4; ++step) {
        const double amplitude = std::pow(10.0, step / 2.0);
        const std::vector<ComplexValue> x = Tone(64 * 64, 3.0 / 128.0, amplitude);
        spectra.Add(x.data(), static_cast<std::int64_t>(x.size()));
    }
    // 255 segments; 8 rows at most: rows of 32 segments (merged from 1, 2, 4, 8, 16), the last one not full.
    EXPECT_EQ(spectra.Segments(), 255);
    const std::vector<std::vector<double>> rows = spectra.Rows();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(spectra.SamplesPerRow(), 32 * 64);
    std::size_t toneBin = 0;
    while (spectra.Frequencies()[toneBin] != 3.0) {
        ++toneBin;
    }
    // Each step fills two rows, the first of them with segments of that step only: the power of its tone, 1, 10,
    // 100, 1000 times the first (the second row ends with a segment that reaches into the next step).
    for (std::size_t r = 0; r < rows.size(); r += 2) {
        const double expected = std::pow(10.0, static_cast<double>(r / 2));
        EXPECT_NEAR(rows[r][toneBin] / rows[0][toneBin], expected, 1e-9 * expected) << "row " << r;
        if (r + 2 < rows.size()) {
            EXPECT_GT(rows[r + 1][toneBin], rows[r][toneBin]) << "row " << r + 1;
        }
    }
    // The average is the mean of all segments.
    EXPECT_NEAR(Sum(spectra.Average()), (1.0 + 10.0 + 100.0 + 1000.0) / 4.0, 40.0);
}

TEST(ZoomedSpectra, ShorterThanASegmentGivesOnePeriodogram) {
    ZoomedSpectra spectra(256.0, 256.0, 512, 8);
    EXPECT_EQ(Sum(spectra.Average()), 0.0); // nothing yet
    EXPECT_TRUE(spectra.Rows().empty());
    const std::vector<ComplexValue> one = {{30.0, 40.0}};
    spectra.Add(one.data(), 1);
    EXPECT_EQ(spectra.Segments(), 0);
    // One sample, zero-padded: its power spread evenly over the bins.
    const std::vector<double> p = spectra.Average();
    EXPECT_NEAR(Sum(p), 2500.0, 1e-9);
    EXPECT_NEAR(p[0], p[100], 1e-9);
    ASSERT_EQ(spectra.Rows().size(), 1u);
    EXPECT_EQ(spectra.Rows()[0], p);
}

TEST(ZoomedSpectra, NoiseBinsAddUpToItsPower) {
    const std::vector<ComplexValue> x = Noise(1 << 15, 11);
    ZoomedSpectra spectra(1024.0, 1024.0, 512, 10);
    spectra.Add(x.data(), static_cast<std::int64_t>(x.size()));
    double power = 0.0;
    for (const ComplexValue& v : x) {
        power += v.re * v.re + v.im * v.im;
    }
    EXPECT_NEAR(Sum(spectra.Average()) / (power / static_cast<double>(x.size())), 1.0, 0.03);
}

} // namespace
} // namespace zel
