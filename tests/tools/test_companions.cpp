// The companion programs' measuring features: zelgen's drifting carriers and symbol clock errors, zelmeasure's
// join (skirt) measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

const std::string kBin = ZEL_BINARY_DIR;

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const TempDir& dir) {
    ToolRun run = RunProgram(kBin + "/" + program, args, dir.path(), 60.0);
    EXPECT_TRUE(run.finished);
    return run;
}

void Generate(const TempDir& dir, const std::string& name, const std::string& carrier, int samples = 96000) {
    const ToolRun run = RunTool("zelgen", {dir / name, "--rate", "96000", "--samples", std::to_string(samples),
                                       "--carrier", carrier},
                            dir);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.stderrText;
}

double Angle(const IqSample& v) { return std::atan2(static_cast<double>(v.q), static_cast<double>(v.i)); }

// A drifting carrier is the steady one turned by pi df t^2: the angle between them grows with the square of time.
TEST(Zelgen, HelpPrintsTheUsage) {
    // --help printed "--rate must be above 0" (it was taken as the output's name).
    test::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        const test::ToolRun run =
            test::RunProgram(std::string(ZEL_BINARY_DIR) + "/zelgen", {flag}, dir.path().string(), 30.0);
        EXPECT_EQ(run.exitCode, 0) << flag;
        EXPECT_EQ(run.stdoutText.rfind("usage: zelgen OUTPUT", 0), 0u) << run.stdoutText;
        EXPECT_EQ(run.stderrText, "");
        EXPECT_TRUE(dir.Files().empty()) << flag;
    }
}

TEST(Zelgen, DriftTurnsTheCarrierByTheSquareOfTime) {
    TempDir dir;
    const std::string base = "qpsk,offset=-1500,symrate=2400,rms=10000,seed=4";
    Generate(dir, "steady.iq", base);
    Generate(dir, "drift.iq", base + ",df=3");
    const std::vector<IqSample> steady = ReadSamples(dir / "steady.iq");
    const std::vector<IqSample> drift = ReadSamples(dir / "drift.iq");
    ASSERT_EQ(steady.size(), 96000u);
    ASSERT_EQ(drift.size(), steady.size());
    int checked = 0;
    for (std::size_t n = 0; n < steady.size(); n += 97) {
        const double magnitude = std::hypot(static_cast<double>(steady[n].i), static_cast<double>(steady[n].q));
        if (magnitude < 3000.0) {
            continue; // too few bits for a clean angle
        }
        const double t = static_cast<double>(n) / 96000.0;
        const double expected = M_PI * 3.0 * t * t;
        const double difference = std::remainder(Angle(drift[n]) - Angle(steady[n]) - expected, 2.0 * M_PI);
        ASSERT_LT(std::fabs(difference), 2e-3) << "sample " << n;
        ++checked;
    }
    EXPECT_GT(checked, 400);
}

// A symbol clock ppm off is the carrier generated at symrate (1 + ppm 1e-6): the same samples up to rounding.
TEST(Zelgen, ClockErrorScalesTheSymbolRate) {
    TempDir dir;
    Generate(dir, "ppm.iq", "8psk,offset=700,symrate=2400,rms=4000,seed=2,ppm=250");
    Generate(dir, "rate.iq", "8psk,offset=700,symrate=2400.6,rms=4000,seed=2");
    Generate(dir, "exact.iq", "8psk,offset=700,symrate=2400,rms=4000,seed=2");
    const std::vector<IqSample> ppm = ReadSamples(dir / "ppm.iq");
    const std::vector<IqSample> rate = ReadSamples(dir / "rate.iq");
    const std::vector<IqSample> exact = ReadSamples(dir / "exact.iq");
    ASSERT_EQ(ppm.size(), rate.size());
    int largest = 0;
    int fromExact = 0;
    for (std::size_t n = 0; n < ppm.size(); ++n) {
        largest = std::max({largest, std::abs(ppm[n].i - rate[n].i), std::abs(ppm[n].q - rate[n].q)});
        fromExact = std::max({fromExact, std::abs(ppm[n].i - exact[n].i), std::abs(ppm[n].q - exact[n].q)});
    }
    EXPECT_LE(largest, 1);
    EXPECT_GT(fromExact, 1000); // 250 ppm over 2400 symbols moves the last ones by 0.6 symbol
}

// df=0 and ppm=0 change nothing; bad values are refused with one line.
TEST(Zelgen, ZeroDriftAndClockErrorChangeNothing) {
    TempDir dir;
    Generate(dir, "plain.iq", "v29,offset=-300,symrate=1000,rms=4000,seed=9");
    Generate(dir, "zeros.iq", "v29,offset=-300,symrate=1000,rms=4000,seed=9,df=0,ppm=0");
    const std::vector<IqSample> plain = ReadSamples(dir / "plain.iq");
    const std::vector<IqSample> zeros = ReadSamples(dir / "zeros.iq");
    ASSERT_EQ(plain.size(), zeros.size());
    EXPECT_TRUE(test::SameSamples(plain.data(), zeros.data(), plain.size()));
    for (const char* bad : {"qpsk,symrate=1000,rms=1,ppm=-1000000", "qpsk,symrate=1000,rms=1,df=x"}) {
        const ToolRun run = RunTool("zelgen", {dir / "bad.iq", "--rate", "96000", "--samples", "10", "--carrier", bad}, dir);
        EXPECT_TRUE(run.exited && run.exitCode == 2) << bad;
        EXPECT_TRUE(test::IsOneLine(run.stderrText)) << run.stderrText;
    }
}

// Noise at 96 kHz for the join measure's recordings.
std::vector<IqSample> Noise(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, 300.0);
    std::vector<IqSample> samples(count);
    for (IqSample& v : samples) {
        v = {static_cast<std::int16_t>(std::lround(gauss(random))), static_cast<std::int16_t>(std::lround(gauss(random)))};
    }
    return samples;
}

struct JoinLine {
    double recording = 0.0;
    double residual = 0.0;
    double excess = 0.0;
};

// The "join both RANGE" line of zelmeasure's output.
JoinLine BothSides(const std::string& text, const std::string& range) {
    JoinLine line;
    const std::string key = "join both " + range + ": ";
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
        EXPECT_EQ(std::sscanf(text.c_str() + at + key.size(), "recording %lf dB residual %lf dB excess %lf dB",
                              &line.recording, &line.residual, &line.excess),
                  3)
            << text;
    }
    return line;
}

const char* const kRanges[] = {"0.5-1.5 kHz", "1.5-5 kHz", "5-15 kHz"};

// The same samples show no excess; clicks every 4,096 samples raise the skirt; the lines come only when asked.
TEST(Zelmeasure, JoinMeasureSeesClicksOnly) {
    TempDir dir;
    const std::vector<IqSample> recording = Noise(200000, 1);
    std::vector<IqSample> clicked = recording;
    for (std::size_t n = 4096; n < clicked.size(); n += 4096) {
        clicked[n].i = 30000; // a click as broad as the spectrum
    }
    WriteSamples(dir / "rec.iq", recording);
    WriteSamples(dir / "clicked.iq", clicked);
    const std::vector<std::string> join{"--rate", "96000", "--offset", "-1500", "--bandwidth", "3200"};
    std::vector<std::string> same{dir / "rec.iq", dir / "rec.iq", dir / "rec.iq"};
    same.insert(same.end(), join.begin(), join.end());
    const ToolRun plain = RunTool("zelmeasure", {dir / "rec.iq", dir / "clicked.iq", dir / "rec.iq"}, dir);
    EXPECT_EQ(plain.stdoutText.find("join"), std::string::npos);
    const ToolRun unchanged = RunTool("zelmeasure", same, dir);
    std::vector<std::string> withClicks{dir / "rec.iq", dir / "clicked.iq", dir / "rec.iq", "--from", "1000"};
    withClicks.insert(withClicks.end(), join.begin(), join.end());
    const ToolRun clicks = RunTool("zelmeasure", withClicks, dir);
    ASSERT_EQ(unchanged.exitCode, 0) << unchanged.stderrText;
    ASSERT_EQ(clicks.exitCode, 0) << clicks.stderrText;
    for (const char* range : kRanges) {
        const JoinLine a = BothSides(unchanged.stdoutText, range);
        EXPECT_EQ(a.excess, 0.0) << range;
        EXPECT_NEAR(a.recording, 10.0 * std::log10(2.0 * 300.0 * 300.0 / 4096.0), 0.5) << range; // white noise per bin
        const JoinLine b = BothSides(clicks.stdoutText, range);
        EXPECT_GT(b.excess, 1.0) << range;
        for (const char* side : {"below", "above"}) {
            EXPECT_NE(clicks.stdoutText.find(std::string("join ") + side + " " + range), std::string::npos);
        }
    }
    // Part of the join options, or a bandwidth of 0, is refused with one line.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--rate", "96000"}, {"--rate", "96000", "--offset", "0", "--bandwidth", "0"},
          {"--rate", "96000", "--rate", "96000", "--bandwidth", "10"}}) {
        std::vector<std::string> args{dir / "rec.iq", dir / "rec.iq", dir / "rec.iq"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun run = RunTool("zelmeasure", args, dir);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(test::IsOneLine(run.stderrText)) << run.stderrText;
    }
}

} // namespace
} // namespace zel
