// Recordings in every format, SigMF recordings and streams: each run gives the bytes of the plain int16 file run
// of the same samples (where the values convert exactly), whichever way the samples come in or the residual goes out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run_tool.h"
#include "support/signals.h"

namespace zel {
namespace {

using test::ReadSamples;
using test::RunZelcancel;
using test::TempDir;
using test::ToolRun;
using test::WriteSamples;

constexpr const char* kNumbers = "96000 -1500 3200 2400 2 12 300 30000";

// A QPSK carrier at -1500 Hz plus noise, 31000 samples, its values rounded to multiples of `step` (so that an
// 8-bit format holds them exactly).
std::vector<IqSample> Recording(int step) {
    const std::vector<ComplexValue> carrier =
        test::Shifted(test::ModulatedCarrier(31000, {40, 6000.0, 3}), -1500.0, 96000.0);
    std::vector<IqSample> samples = test::ToRecording(carrier, 200.0);
    for (IqSample& s : samples) {
        // Floor to the step, kept within what an 8-bit format reaches.
        const auto snap = [step](int v) {
            v = std::max(-32768, std::min(32767 - step + 1, v));
            return static_cast<std::int16_t>(v - ((v % step) + step) % step);
        };
        s = {snap(s.i), snap(s.q)};
    }
    return samples;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples in a stored format: cs8 v/256, cu8 v/256 + 127.5, cf32 v/32768 (exact for these values).
std::vector<unsigned char> Stored(const std::vector<IqSample>& samples, const std::string& format) {
    std::vector<unsigned char> bytes;
    for (const IqSample& s : samples) {
        for (const int v : {static_cast<int>(s.i), static_cast<int>(s.q)}) {
            if (format == "cs8") {
                bytes.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(v / 256)));
            } else if (format == "cu8") {
                bytes.push_back(static_cast<unsigned char>((v + 32640) / 256));
            } else {
                const float f = static_cast<float>(v) / 32768.0f;
                unsigned char b[4];
                std::memcpy(b, &f, 4);
                bytes.insert(bytes.end(), b, b + 4);
            }
        }
    }
    return bytes;
}

class Inputs : public testing::Test {
protected:
    // The plain run on int16 pairs, in a folder of its own.
    std::vector<unsigned char> Plain(const std::vector<IqSample>& samples, const std::string& options) {
        TempDir own;
        WriteSamples(own / "in.iq", samples);
        const ToolRun run = RunZelcancel(own, options + "in.iq res " + kNumbers);
        EXPECT_EQ(run.exitCode, 0) << run.stderrText;
        return ReadBytes(own / "res_300_30000.~xqr");
    }
    TempDir dir;
};

TEST_F(Inputs, EveryFormatGivesTheIntegerRunsResidual) {
    // cu8's values sit at 256 u - 32640, cs8's at multiples of 256; cf32 holds any int16 value exactly.
    struct Case {
        const char* format;
        int step;
    };
    for (const Case& c : {Case{"cs8", 256}, Case{"cu8", 256}, Case{"cf32", 1}}) {
        for (const char* mode : {"", "--enhanced "}) {
            SCOPED_TRACE(std::string(c.format) + " " + mode);
            std::vector<IqSample> samples = Recording(c.step);
            if (std::string(c.format) == "cu8") {
                for (IqSample& s : samples) { // shift onto the cu8 grid 256 u - 32640
                    s = {static_cast<std::int16_t>(std::min(32640, s.i + 128)),
                         static_cast<std::int16_t>(std::min(32640, s.q + 128))};
                }
            }
            WriteBytes(dir / "in.raw", Stored(samples, c.format));
            const ToolRun run =
                RunZelcancel(dir, std::string(mode) + "--format " + c.format + " in.raw res " + kNumbers);
            ASSERT_EQ(run.exitCode, 0) << run.stderrText;
            EXPECT_EQ(ReadBytes(dir / "res_300_30000.~xqr"), Plain(samples, mode));
        }
    }
}

TEST_F(Inputs, TheFloatResidualIsTheIntegerResidualBeforeItsTruncation) {
    const std::vector<IqSample> samples = Recording(1);
    WriteSamples(dir / "in.iq", samples);
    const ToolRun run = RunZelcancel(dir, std::string("--output-format cf32 --output res.cf32 in.iq - ") + kNumbers);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    const std::vector<unsigned char> floats = ReadBytes(dir / "res.cf32");
    const std::vector<unsigned char> ints = Plain(samples, "");
    ASSERT_EQ(floats.size(), ints.size() * 2);
    std::size_t fractional = 0;
    for (std::size_t k = 0; k < ints.size() / 2; ++k) {
        float f = 0.0f;
        std::memcpy(&f, floats.data() + 4 * k, 4);
        std::int16_t v = 0;
        std::memcpy(&v, ints.data() + 2 * k, 2);
        const double scaled = static_cast<double>(f) * 32768.0;
        // The float holds the residual to 24 bits; truncated toward zero it is the stored int16 value, but where
        // the residual lies within a float's rounding of a whole number.
        const double truncated = std::trunc(scaled);
        EXPECT_LE(std::fabs(truncated - v), std::fabs(scaled) * 1e-6 + 1.0) << k;
        fractional += scaled != truncated;
    }
    EXPECT_GT(fractional, ints.size() / 4) << "the float residual keeps what truncation drops";
}

TEST_F(Inputs, ASigmfRecordingIsReadAsItsMetadataSays) {
    // cf32 samples in two captures, each behind a header of its own, with the rate taken from the metadata.
    const std::vector<IqSample> samples = Recording(1);
    const std::vector<unsigned char> stored = Stored(samples, "cf32");
    std::vector<unsigned char> data;
    data.reserve(16 + stored.size() + 24);
    data.insert(data.end(), 16, 0xEE);
    data.insert(data.end(), stored.begin(), stored.begin() + 8 * 12000);
    data.insert(data.end(), 24, 0xDD);
    data.insert(data.end(), stored.begin() + 8 * 12000, stored.end());
    WriteBytes(dir / "rec.sigmf-data", data);
    std::ofstream(dir / "rec.sigmf-meta") << R"({"global": {"core:datatype": "cf32_le", "core:sample_rate": 96000,
        "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0, "core:header_bytes": 16, "core:frequency": 1e9},
        {"core:sample_start": 12000, "core:header_bytes": 24}], "annotations": []})";
    for (const char* name : {"rec.sigmf-meta", "rec.sigmf-data"}) {
        const ToolRun run = RunZelcancel(dir, std::string(name) + " res 0 -1500 3200 2400 2 12 300 30000");
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        EXPECT_EQ(ReadBytes(dir / "res_300_30000.~xqr"), Plain(samples, "")) << name;
    }
    // Its dataset through a FIFO: the headers are skipped as they stream past.
    ASSERT_EQ(::rename((dir / "rec.sigmf-data").c_str(), (dir / "dataset").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "rec.sigmf-data").c_str(), 0600), 0);
    std::thread writer([&]() {
        std::ofstream(dir / "rec.sigmf-data", std::ios::binary)
            << std::ifstream(dir / "dataset", std::ios::binary).rdbuf();
    });
    const ToolRun run = RunZelcancel(dir, "rec.sigmf-meta res 0 -1500 3200 2400 2 12 300 30000");
    writer.join();
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(ReadBytes(dir / "res_300_30000.~xqr"), Plain(samples, ""));
}

TEST_F(Inputs, StreamsGiveTheFilesBytes) {
    const std::vector<IqSample> samples = Recording(1);
    WriteSamples(dir / "in.iq", samples);
    // Both modes; the enhanced one with the rate estimated reads its preview from the stream and hands it on.
    for (const char* options : {"", "--enhanced ", "--threads 2 --enhanced "}) {
        SCOPED_TRACE(options);
        const std::string numbers = std::string(options).find("enhanced") != std::string::npos
                                        ? "96000 -1500 3200 0 2 12 300 30000"
                                        : kNumbers;
        TempDir own;
        WriteSamples(own / "in.iq", samples);
        ASSERT_EQ(RunZelcancel(own, std::string(options) + "in.iq res " + numbers).exitCode, 0);
        const std::vector<unsigned char> file = ReadBytes(own / "res_300_30000.~xqr");

        // Standard input in, standard output out.
        test::ProgramOptions fromFile;
        fromFile.stdinPath = dir / "in.iq";
        const ToolRun piped = RunZelcancel(dir, std::string(options) + "--output - - res " + numbers, fromFile);
        ASSERT_EQ(piped.exitCode, 0) << piped.stderrText;
        EXPECT_TRUE(piped.stdoutText == std::string(file.begin(), file.end()));

        // A FIFO with a writer that starts after the run.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::thread writer([&]() {
            std::ofstream out(dir / "fifo", std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * sizeof(IqSample)));
        });
        const ToolRun fifo = RunZelcancel(dir, std::string(options) + "fifo res " + numbers);
        writer.join();
        ASSERT_EQ(fifo.exitCode, 0) << fifo.stderrText;
        EXPECT_EQ(ReadBytes(dir / "res_300_30000.~xqr"), file);
        ::unlink((dir / "fifo").c_str());
    }
}

TEST_F(Inputs, AStreamThatEndsBeforeTheStartIsRefused) {
    WriteSamples(dir / "short.iq", Recording(1));
    test::ProgramOptions fromFile;
    fromFile.stdinPath = dir / "short.iq";
    const ToolRun run = RunZelcancel(dir, "- res 96000 -1500 3200 2400 2 12 40000 1000", fromFile);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.stderrText, "zelcancel: start sample 40000 is at or beyond the end of '-'\n");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"short.iq"});
}

std::vector<float> Floats(const std::vector<unsigned char>& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

TEST_F(Inputs, FloatSamplesBeyondTheChainsRangeAreRepairedWhereTheyAre) {
    // cf32 with the carrier at about a fifth of full scale; bad parts from sample 10000 on (in block 2 of the run's
    // blocks of 4096), each run against the run of the same file with the repaired values written in.
    const std::vector<IqSample> samples = Recording(1);
    const std::vector<unsigned char> stored = Stored(samples, "cf32");
    const std::string nameIt = "zelcancel: warning: sample 10000 of 'bad.cf32' ";
    const std::string notNumber =
        nameIt +
        "is not a finite number: it and any other such part is read as 0, and a part beyond full scale "
        "(+-1.0) is clipped to it (only the first such sample is named)\n";
    const std::string beyond =
        nameIt +
        "lies beyond full scale (+-1.0): it and any other such part is clipped to it, and a part that is "
        "not a finite number is read as 0 (only the first such sample is named)\n";
    struct Case {
        const char* why;
        float value; // written into I, Q, I, ... of the samples from 10000 on
        int count;
        float repaired; // what the chain reads instead
        const std::string& warning;
    };
    const Case cases[] = {
        {"5 NaN", std::numeric_limits<float>::quiet_NaN(), 5, 0.0f, notNumber},
        {"one +Inf", std::numeric_limits<float>::infinity(), 1, 0.0f, notNumber},
        {"100 of 1e38", 1e38f, 100, 1.0f, beyond},
        {"100 of -3e4", -3e4f, 100, -1.0f, beyond},
    };
    const auto withValue = [&stored](const Case& c, float value) {
        std::vector<unsigned char> bytes = stored;
        for (int k = 0; k < c.count; ++k) {
            std::memcpy(bytes.data() + 8 * (10000 + k) + 4 * (k % 2), &value, 4);
        }
        return bytes;
    };
    const std::string options = "--format cf32 --output-format cf32 --output out.cf32 ";
    for (const char* mode : {"", "--enhanced "}) {
        WriteBytes(dir / "in.cf32", stored);
        ASSERT_EQ(RunZelcancel(dir, mode + options + "in.cf32 - " + kNumbers).exitCode, 0);
        const std::vector<float> clean = Floats(ReadBytes(dir / "out.cf32"));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + c.why);
            WriteBytes(dir / "bad.cf32", withValue(c, c.value));
            const ToolRun bad = RunZelcancel(dir, mode + options + "bad.cf32 - " + kNumbers);
            ASSERT_EQ(bad.exitCode, 0) << bad.stderrText;
            EXPECT_EQ(bad.stderrText, c.warning);
            const std::vector<unsigned char> residual = ReadBytes(dir / "out.cf32");
            const std::vector<float> values = Floats(residual);
            EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));

            WriteBytes(dir / "repaired.cf32", withValue(c, c.repaired));
            const ToolRun repaired = RunZelcancel(dir, mode + options + "repaired.cf32 - " + kNumbers);
            ASSERT_EQ(repaired.exitCode, 0) << repaired.stderrText;
            EXPECT_EQ(repaired.stderrText, "");
            EXPECT_TRUE(ReadBytes(dir / "out.cf32") == residual) << "not the run of the repaired values";

            if (c.repaired == 0.0f) {
                // A few zeros leave the rest of the residual as it was: from the next block on (output sample
                // 12000) within -30 dB of the clean run's (measured: standard -60 dB, enhanced -41 dB).
                double cleanPower = 0.0;
                double difference = 0.0;
                ASSERT_EQ(values.size(), clean.size());
                for (std::size_t i = 2 * 12000; i < values.size(); ++i) {
                    cleanPower += static_cast<double>(clean[i]) * clean[i];
                    const double d = static_cast<double>(values[i]) - clean[i];
                    difference += d * d;
                }
                EXPECT_LT(difference, cleanPower * 1e-3);
            }
        }
    }
}

TEST_F(Inputs, ClosedStandardDescriptorsTakeNoFileOfTheRun) {
    const std::vector<IqSample> samples = Recording(1);
    WriteSamples(dir / "in.iq", samples);
    const std::vector<unsigned char> plain = Plain(samples, "");
    // Started without stderr: the progress line goes nowhere, and the residual holds only samples.
    {
        test::ProgramOptions noStderr;
        noStderr.closedDescriptors = {2};
        const ToolRun run = RunZelcancel(dir, std::string("--progress --output o.iq in.iq - ") + kNumbers, noStderr);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(ReadBytes(dir / "o.iq"), plain);
        ::unlink((dir / "o.iq").c_str());
    }
    // Started without stdout or stdin: what was to use them fails with one line and leaves no file.
    struct Case {
        int closed;
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {1, std::string("--report r.json --output - in.iq - ") + kNumbers,
         "zelcancel: cannot write to standard output: Bad file descriptor\n"},
        {0, std::string("- res ") + kNumbers, "zelcancel: cannot read standard input: it is not open for reading\n"},
    };
    for (const Case& c : cases) {
        test::ProgramOptions options;
        options.closedDescriptors = {c.closed};
        const ToolRun run = RunZelcancel(dir, c.line, options);
        EXPECT_EQ(run.exitCode, 1) << c.line;
        EXPECT_EQ(run.stderrText, c.message) << c.line;
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.iq"}) << c.line;
    }
}

TEST_F(Inputs, PiecesOfAFifoAreRefusedWithoutWaitingForAWriter) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // No writer ever comes: the refusal must not wait for one (the deadline only ends a run that hangs).
    const std::vector<std::string> args = {"--piece", "1/2",  "fifo", "res", "96000", "-1500",
                                           "3200",    "2400", "2",    "12",  "0",     "30000"};
    const ToolRun run =
        test::RunProgram(test::ZelcancelPath(), args, dir.path().string(), 30.0, test::ProgramOptions{});
    ASSERT_TRUE(run.finished) << "waited for a writer";
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.stderrText,
              "zelcancel: --piece needs the recording in a file (a stream cannot be cut into pieces)\n");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"fifo"});
}

TEST_F(Inputs, SigmfMetadataIsReadInBoundedMemory) {
    // Metadata near its size limit with an extension nested 30 million levels deep: read as it streams past, it is
    // ignored, and the run fits in an address space far below what a parsed copy of it would take.
    WriteSamples(dir / "rec.sigmf-data", Recording(1));
    {
        std::ofstream meta(dir / "rec.sigmf-meta", std::ios::binary);
        meta << R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 96000, "x:nest": )";
        const std::string opening(30000000, '['), closing(30000000, ']');
        meta << opening << closing << "}}";
    }
    test::ProgramOptions limited;
    limited.addressSpaceBytes = test::kSanitized ? 0 : std::uint64_t{1} << 30; // a sanitized run takes no limit
    const ToolRun run = RunZelcancel(dir, "rec.sigmf-meta res 0 -1500 3200 2400 2 12 300 30000", limited);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(ReadBytes(dir / "res_300_30000.~xqr"), Plain(Recording(1), ""));
}

} // namespace
} // namespace zel
