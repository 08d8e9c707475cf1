// The program under bad and extreme input: every run must end within its time bound either with exit 0, stderr
// empty or warnings only, and an output of the length the block framing gives, or with a non-zero exit, one error
// line on stderr (after any warnings) and no file left behind (neither the output nor a temporary file). Never a
// crash, a hang or a half-written file.
//
// The runs vary one argument at a time from a working run (a QPSK carrier at -1500 Hz in a recording of 20000
// samples at 96000 Hz), plus odd recordings. In the normal build every run gets a 3 GiB address-space limit, so
// the runs that would need more are refused by the memory budget (or end with "out of memory") on any machine.
// A sanitized build cannot run under such a limit: there the runs that pass the argument checks and whose memory
// estimate lies above 1 GiB are left out, unless the estimate also exceeds what the machine has by a quarter (the
// run is then refused before it allocates).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "chain/make_chain.h"
#include "driver/available_memory.h"
#include "driver/framing.h"
#include "driver/memory_budget.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::IsOneLine;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

constexpr std::size_t kRecordingLength = 20000;
constexpr std::uint64_t kAddressSpaceLimit = std::uint64_t{3} << 30;
constexpr std::uint64_t kSanitizedEstimateCap = std::uint64_t{1} << 30;
constexpr double kTimeBoundSeconds = 120.0;

// QPSK at 600 Bd on a carrier at -1500 Hz, 96000 Hz (about 2000 RMS per part), plus a little noise.
std::vector<IqSample> QpskRecording(std::size_t count) {
    const std::vector<ComplexValue> carrier = test::ModulatedCarrier(static_cast<int>(count), {160, 25000.0, 7});
    return test::ToRecording(test::Shifted(carrier, -1500.0, 96000.0), 30.0);
}

std::vector<IqSample> NoiseRecording(std::size_t count) {
    return test::ToRecording(std::vector<ComplexValue>(count, ComplexValue{0.0, 0.0}), 3000.0, 11);
}

// Full scale: the extreme values in turn, so every sample is at the edge of the int16 range.
std::vector<IqSample> FullScaleRecording(std::size_t count) {
    std::vector<IqSample> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        const bool high = (k / 3) % 2 == 0;
        samples[k] = {high ? std::int16_t{32767} : std::int16_t{-32768}, (k % 2) == 0 ? std::int16_t{-32768} : std::int16_t{32767}};
    }
    return samples;
}

// The recordings every run chooses from, made once: name and byte length.
struct Recordings {
    TempDir dir;
    Recordings() {
        WriteSamples(dir / "qpsk.iq", QpskRecording(kRecordingLength));
        WriteSamples(dir / "noise.iq", NoiseRecording(kRecordingLength));
        WriteSamples(dir / "zeros.iq", std::vector<IqSample>(kRecordingLength, IqSample{0, 0}));
        WriteSamples(dir / "full.iq", FullScaleRecording(kRecordingLength));
        WriteSamples(dir / "short.iq", QpskRecording(100));
        WriteSamples(dir / "empty.iq", {});
        WriteSamples(dir / "byte1.iq", {}, 1);
        WriteSamples(dir / "byte2.iq", {}, 2);
        WriteSamples(dir / "byte3.iq", {}, 3);
        WriteSamples(dir / "sample1.iq", QpskRecording(1), 3);
        // An output name taken by a FIFO: refused by its name, never opened.
        ::mkfifo((dir / "fifo_0_20000.~xqr").c_str(), 0600);
        // cf32 with parts that are not numbers, infinite or far beyond full scale, scattered or throughout.
        std::vector<float> parts;
        for (const IqSample& sample : QpskRecording(kRecordingLength)) {
            parts.push_back(static_cast<float>(sample.i) / 32768.0f);
            parts.push_back(static_cast<float>(sample.q) / 32768.0f);
        }
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  1e38f,
                                  -3e38f,
                                  65536.0f};
        for (std::size_t k = 0; k < parts.size(); k += 997) {
            parts[k] = specials[(k / 997) % std::size(specials)];
        }
        WriteBytes(dir / "bad.cf32", parts);
        WriteBytes(dir / "huge.cf32", std::vector<float>(2 * kRecordingLength, 3e38f));
        WriteBytes(dir / "nans.cf32",
                   std::vector<float>(2 * kRecordingLength, std::numeric_limits<float>::quiet_NaN()));
        // SigMF recordings that are refused: header bytes adding up beyond a file offset, headers beyond the
        // dataset, a datatype with a NUL, a rate below 1 Hz, metadata beyond its size limit.
        WriteSamples(dir / "rec.sigmf-data", QpskRecording(kRecordingLength));
        std::string captures;
        for (int k = 0; k < 17; ++k) {
            captures += (k > 0 ? ", " : "");
            captures += R"({"core:sample_start": )" + std::to_string(k);
            captures += R"(, "core:header_bytes": 576460752303423487})";
        }
        const auto meta = [this](const std::string& name, const std::string& global, const std::string& more) {
            std::ofstream(dir / name) << R"({"global": {"core:datatype": )" << global << "}" << more << "}";
        };
        meta("sums.sigmf-meta", R"("ci16_le", "core:dataset": "rec.sigmf-data")",
             R"(, "captures": [)" + captures + "]");
        meta("beyond.sigmf-meta", R"("ci16_le", "core:sample_rate": 96000, "core:dataset": "rec.sigmf-data",
             "core:trailing_bytes": 80001)",
             "");
        meta("nul.sigmf-meta", R"("ci16\u0000_le", "core:dataset": "rec.sigmf-data")", "");
        meta("tiny.sigmf-meta", R"("ci16_le", "core:sample_rate": 1e-300, "core:dataset": "rec.sigmf-data")", "");
        meta("large.sigmf-meta", R"("ci16_le", "core:dataset": "rec.sigmf-data")", "");
        std::filesystem::resize_file(dir / "large.sigmf-meta", (std::uintmax_t{64} << 20) + 1);
    }

    template <typename T>
    void WriteBytes(const std::string& path, const std::vector<T>& values) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()),
                   static_cast<std::streamsize>(values.size() * sizeof(T)));
    }
};

// Samples the block framing writes for a recording of R whole samples: blocks of N = 2^L overlapping by m, the
// first writing E - h, later ones E - m, the last h more; a block that reads fewer than N samples is the last.
std::int64_t ExpectedOutputLength(std::int64_t R, std::int64_t start, std::int64_t count, int L) {
    const std::int64_t N = std::int64_t{1} << L;
    const std::int64_t m = N / 32;
    const std::int64_t h = m / 2;
    const double quotient = std::ceil(static_cast<double>(count - N) / static_cast<double>(N - m)) + 1.0;
    const std::int64_t blocks = quotient < 1.0 ? 1 : static_cast<std::int64_t>(quotient);
    std::int64_t position = 0;
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
        if (i > 0) {
            position -= m;
        }
        const std::int64_t left = R - start - position;
        if (left <= 0) {
            break;
        }
        const std::int64_t E = left < N ? left : N;
        position += E;
        const bool last = i == blocks - 1 || E < N;
        written += (i == 0 ? E - h : E - m) + (last ? h : 0);
        if (last) {
            break;
        }
    }
    return written;
}

struct RunCase {
    std::string why;
    std::vector<std::string> args; // everything after the program name: options, then the ten arguments
};

// What the test names show of a case.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.why; }

// The working run, with one argument replaced.
std::vector<std::string> Base() { return {"qpsk.iq", "out", "96000", "-1500", "800", "600", "2", "12", "0", "20000"}; }

std::vector<std::string> With(std::size_t position, const std::string& value) {
    std::vector<std::string> args = Base();
    args[position - 1] = value;
    return args;
}

std::vector<RunCase> Cases() {
    std::vector<RunCase> cases;
    const auto add = [&cases](const std::string& why, std::vector<std::string> args) {
        cases.push_back({why, std::move(args)});
    };
    add("the working run", Base());
    for (int L = 0; L <= 40; ++L) {
        add("block exponent " + std::to_string(L), With(8, std::to_string(L)));
    }
    for (const char* rate : {"-1", "0", "1", "2", "3", "7", "1000", "1600", "100000", "1000000", "16777216",
                             "268435457", "2147483647", "2147483648", "-2147483648", "12k"}) {
        add(std::string("sample rate ") + rate, With(3, rate));
    }
    {
        // The highest sample rate taken: one block, as every block searches a spectrum of 2^28 points.
        std::vector<std::string> args = With(3, "268435456");
        args[9] = "4000";
        add("sample rate 2^28, one block", args);
        args[4] = "8000000";
        args[5] = "1000000";
        add("sample rate 2^28 with a 1 MBd carrier, one block", args);
    }
    {
        // A bandwidth that replaces the symbol rate with one above the sample rate (a bandwidth typed 1000 times
        // too large), and the highest rate with a 1 Hz band and the rate estimated, with a report and a picture:
        // refused before the memory estimate, which could not see those rates (and divided by zero on the last).
        add("bandwidth replacing the symbol rate above the sample rate",
            {"qpsk.iq", "out", "1", "0", "800", "1", "2", "14", "0", "200000"});
        add("bandwidth 1000 times too large",
            {"qpsk.iq", "out", "96000", "-1500", "800000", "600", "2", "20", "0", "200000"});
        // Tiny blocks and recordings at the highest rate: the searches are bounded by the block, not the rate.
        add("sample rate 2^28, a one-sample recording",
            {"sample1.iq", "out", "268435456", "0", "1000000", "1000000", "3", "14", "0", "1"});
        add("sample rate 2^28, blocks of 64 samples, rate estimated",
            {"qpsk.iq", "out", "268435456", "2147483647", "268435456", "0", "2", "6", "0", "20000"});
        add("sample rate 2^28, a 1 Hz band, rate estimated, report and picture",
            {"--report", "r.json", "--plot", "p.png", "qpsk.iq", "out", "268435456", "0", "1", "0", "2", "14", "0",
             "1000"});
    }
    for (const char* offset : {"0", "48000", "-48000", "96000", "-200000", "2147483647", "-2147483648"}) {
        add(std::string("carrier offset ") + offset, With(4, offset));
    }
    for (const char* bandwidth : {"0", "-1", "-800", "1", "70000", "96000", "200000", "2147483647"}) {
        add(std::string("bandwidth ") + bandwidth, With(5, bandwidth));
    }
    for (const char* symbolRate : {"-5", "0", "1", "50", "7000", "48000", "96000", "96001", "2147483647",
                                   "-2147483648"}) {
        add(std::string("symbol rate ") + symbolRate, With(6, symbolRate));
    }
    {
        std::vector<std::string> args = With(6, "0");
        args[4] = "0";
        add("bandwidth 0 with the symbol rate to be estimated", args);
        args = With(6, "1");
        args[4] = "0";
        args[9] = "4000";
        add("symbol rate 1 Bd with bandwidth 0 (a pulse of 19 million taps), one block", args);
        args = With(6, "0");
        args[4] = "200000";
        add("bandwidth beyond the sample rate with the symbol rate to be estimated", args);
    }
    for (int code = -5; code <= 20; ++code) {
        add("modulation code " + std::to_string(code), With(7, std::to_string(code)));
    }
    for (const char* start : {"-1", "1", "19999", "20000", "20001", "4611686018427387904", "9223372036854775807",
                              "-9223372036854775808"}) {
        add(std::string("start ") + start, With(9, start));
    }
    for (const char* count : {"0", "-1", "1", "2", "63", "64", "128", "4096", "19999", "20001", "2147483648",
                              "9223372036854775807", "99999999999999999999", "-9223372036854775808"}) {
        add(std::string("count ") + count, With(10, count));
    }
    for (const char* file : {"empty.iq", "byte1.iq", "byte2.iq", "byte3.iq", "sample1.iq", "short.iq", "zeros.iq",
                             "full.iq", "noise.iq", "missing.iq", "."}) {
        add(std::string("recording ") + file, With(1, file));
        std::vector<std::string> estimated = With(1, file);
        estimated[5] = "0";
        add(std::string("recording ") + file + ", symbol rate estimated", estimated);
        std::vector<std::string> small = With(1, file);
        small[7] = "6";
        add(std::string("recording ") + file + ", L = 6", small);
    }
    // Numbers with characters the integer rule ignores: a warning each, and the run goes on as the rule reads them.
    add("sample rate 96k", With(3, "96k"));
    add("carrier offset -1.5k", With(4, "-1.5k"));
    add("symbol rate 600.5", With(6, "600.5"));
    add("modulation qpsk", With(7, "qpsk"));
    add("count 20000 with a blank after it", With(10, "20000 "));
    add("output named as a FIFO", With(2, "fifo"));
    const std::vector<std::vector<std::string>> options = {
        {"--plot-span", "100"}, {"--plot-span", "0"}, {"--plot-span", "x"}, {"--plot-span", "1e400"},
        {"--no-memory-check"},  {"--format", "cs8"},  {"--format", "cu16"}, {"--output-format", "cs8"},
        {"--report", "/dev/null"}, {"--report", "/dev/stdout"}, {"--plot", "."}, {"--output", "."},
    };
    for (const std::vector<std::string>& option : options) {
        std::vector<std::string> args = option;
        const std::vector<std::string> base = Base();
        args.insert(args.end(), base.begin(), base.end());
        std::string why;
        for (const std::string& word : option) {
            why += (why.empty() ? "" : " ") + word;
        }
        add(why, args);
    }
    for (const char* threads : {"1", "3", "64", "0", "65", "x"}) {
        std::vector<std::string> args{"--threads", threads};
        const std::vector<std::string> base = Base();
        args.insert(args.end(), base.begin(), base.end());
        add(std::string("--threads ") + threads, args);
    }
    // The enhanced chain on the same extremes: its preview reads ahead of block 0, and it decides every symbol.
    for (const RunCase& c : std::vector<RunCase>(cases)) {
        if (c.why.rfind("recording ", 0) == 0 || c.why.rfind("count ", 0) == 0 || c.why.rfind("start ", 0) == 0 ||
            c.why.rfind("modulation code ", 0) == 0 || c.why.rfind("symbol rate ", 0) == 0 ||
            c.why == "block exponent 6" || c.why == "block exponent 20" || c.why.rfind("sample rate 2^28, a", 0) == 0 ||
            c.why.rfind("sample rate 2^28, blocks", 0) == 0) {
            std::vector<std::string> args{"--enhanced"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            add("--enhanced, " + c.why, args);
        }
    }
    // cf32 parts beyond the chain's range: a warning, and the run goes on with them repaired.
    for (const char* file : {"bad.cf32", "huge.cf32", "nans.cf32"}) {
        for (const char* symbolRate : {"600", "0"}) {
            std::vector<std::string> args{"--format", "cf32"};
            std::vector<std::string> rest = With(1, file);
            rest[5] = symbolRate;
            args.insert(args.end(), rest.begin(), rest.end());
            add(std::string("recording ") + file + ", symbol rate " + symbolRate, args);
            args.insert(args.begin(), "--enhanced");
            add(std::string("--enhanced, recording ") + file + ", symbol rate " + symbolRate, args);
        }
    }
    for (const char* meta : {"sums", "beyond", "nul", "tiny", "large"}) {
        std::vector<std::string> args = With(1, std::string(meta) + ".sigmf-meta");
        args[2] = "0";
        add(std::string("SigMF recording ") + meta, args);
        args.insert(args.begin(), "--enhanced");
        add(std::string("--enhanced, SigMF recording ") + meta, args);
    }
    return cases;
}

// The settings as the program parses them, for the memory estimate.
RunSettings Parse(const std::vector<std::string>& args) {
    std::vector<std::string> words{"zelcancel"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    UsageError error;
    const std::optional<CommandLine> line = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    return line ? line->settings : RunSettings{};
}

// The lines of stderr that are not warnings ("zelcancel: warning: ...").
std::string WithoutWarnings(const std::string& text) {
    std::string rest;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line.rfind("zelcancel: warning: ", 0) != 0 || line.back() != '\n') {
            rest += line;
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return rest;
}

std::vector<std::string> Listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Robustness : public testing::TestWithParam<RunCase> {
protected:
    static void SetUpTestSuite() { recordings_ = new Recordings; }
    static void TearDownTestSuite() {
        delete recordings_;
        recordings_ = nullptr;
    }
    static Recordings* recordings_;
};

Recordings* Robustness::recordings_ = nullptr;

TEST_P(Robustness, EndsWithAResultOrOneLineAndNoFile) {
    const RunCase& c = GetParam();
    const TempDir& dir = recordings_->dir;
    const std::vector<std::string> before = Listing(dir.path());
    const RunSettings settings = Parse(c.args);
    if (test::kSanitized && CheckRunSettings(settings).empty() && settings.sampleRate <= kMaxSampleRate) {
        const std::uint64_t need = EstimateRunMemory(settings).Total();
        const std::optional<std::uint64_t> available = AvailableMemory();
        // The machine's free memory moves: only a need well beyond it is sure to be refused when the run starts.
        if (need > kSanitizedEstimateCap && (!available || need / 5 * 4 <= *available)) {
            GTEST_SKIP() << "needs about " << FormatBytes(need) << ", too much for a sanitized run";
        }
    }
    const ToolRun run = RunProgram(test::ZelcancelPath(), c.args, dir.path().string(), kTimeBoundSeconds,
                                   test::kSanitized ? 0 : kAddressSpaceLimit);
    ASSERT_TRUE(run.finished) << "still running after " << kTimeBoundSeconds << " s";
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << "; stderr: " << run.stderrText;
    EXPECT_EQ(run.stdoutText, "");
    const std::vector<std::string> after = Listing(dir.path());
    const std::string errors = WithoutWarnings(run.stderrText);
    if (run.exitCode == 0) {
        EXPECT_EQ(errors, "") << run.stderrText;
        const std::string output = *FormatOutputName("out", settings.startSample, settings.sampleCount);
        std::vector<std::string> expected = before;
        expected.push_back(output);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(after, expected);
        const std::uintmax_t inputBytes = std::filesystem::file_size(dir.path() / settings.inputPath);
        const auto inputSample = static_cast<std::uintmax_t>(BytesPerSample(settings.input.format));
        const auto outputSample = static_cast<std::uintmax_t>(BytesPerSample(settings.outputFormat));
        const std::int64_t length = ExpectedOutputLength(static_cast<std::int64_t>(inputBytes / inputSample),
                                                         settings.startSample, settings.sampleCount,
                                                         settings.blockExponent);
        EXPECT_EQ(std::filesystem::file_size(dir.path() / output), static_cast<std::uintmax_t>(length) * outputSample);
        std::filesystem::remove(dir.path() / output);
    } else {
        EXPECT_TRUE(run.exitCode == 1 || run.exitCode == 2) << run.exitCode;
        EXPECT_TRUE(IsOneLine(errors)) << run.stderrText;
        EXPECT_EQ(errors.rfind("zelcancel: ", 0), 0u) << run.stderrText;
        EXPECT_EQ(after, before) << "a file was left behind";
    }
}

std::string CaseName(const testing::TestParamInfo<RunCase>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char c : info.param.why) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Runs, Robustness, testing::ValuesIn(Cases()), CaseName);

} // namespace
} // namespace zel
