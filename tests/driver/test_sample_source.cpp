// Sample formats, sample sources (files, SigMF datasets, streams) and the residual sink: every format converts to
// the chain's units exactly as defined, every source hands out the same samples in order, and the residual is
// stored as defined.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "driver/output_files.h"
#include "driver/residual_sink.h"
#include "driver/sample_formats.h"
#include "driver/sample_source.h"
#include "driver/sigmf_recording.h"
#include "dsp/oscillator.h"
#include "support/files.h"
#include "support/settings.h"

namespace zel {
namespace {

using test::ReadText;
using test::TempDir;

using Bytes = std::vector<unsigned char>;

// Checks sample conversion, reading and residual writing against a synthetic recording whose
// sample k is Value(k). Stored encodes that recording in a format, PutBytes puts it in a file or
// FIFO, Reading builds the settings, and ReadAll drains the source that OpenSampleSource returns,
// so a sample at position k is compared with Value(k + start). For SigMF, ReadSigmfRecording
// parses the metadata and ApplySigmfRecording has to fill in the settings before the source is
// opened. The expected messages are compared in full in most cases, so a change of wording in the
// driver shows up here.
std::string Quoted(const std::string& path) {
    std::string quoted(1, '\'');
    quoted += path;
    quoted += '\'';
    return quoted;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be opened straight after. On a FIFO the open blocks until a reader appears, so that use needs a
// thread of its own.
void PutBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Copies the floats in the host's byte order, four bytes each, so NaN payloads and the sign of
// zero pass through unchanged.
Bytes Float32Bytes(const std::vector<float>& values) {
    Bytes bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

Bytes Int16Bytes(const std::vector<std::int16_t>& values) {
    Bytes bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The division drops a trailing partial sample, so the byte list should be a whole number of
// samples: 4 bytes of ci16 give one value, 4 bytes of cs8 give two.
std::vector<ComplexValue> Convert(SampleFormat format, const Bytes& bytes) {
    std::vector<ComplexValue> values(bytes.size() / static_cast<std::size_t>(BytesPerSample(format)));
    ToChainUnits(format, bytes.data(), values.data(), static_cast<std::int64_t>(values.size()));
    return values;
}

// Takes the expected parts interleaved as re, im, re, im. The size check comes first because the
// loop indexes parts by got's length; when it fails, it ends this helper and not the calling test.
// EXPECT_EQ holds -0.0 equal to 0.0, so the sign of a zero needs a check of its own.
void ExpectValues(const std::vector<ComplexValue>& got, const std::vector<double>& parts, const std::string& why) {
    ASSERT_EQ(got.size() * 2, parts.size()) << why;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].re, parts[2 * k]) << why << " sample " << k;
        EXPECT_EQ(got[k].im, parts[2 * k + 1]) << why << " sample " << k;
    }
}

TEST(SampleFormats, ConvertIntoTheChainsUnitsExactly) {
    ExpectValues(Convert(SampleFormat::kCi16, Int16Bytes({-32768, 32767, 0, -1})), {-32768, 32767, 0, -1}, "ci16");
    // cs8 bytes are signed and scaled by 256: 0x80 is -128 and gives -32768, 0x7f is 127 and gives
    // 32512, 0xff is -1 and gives -256.
    ExpectValues(Convert(SampleFormat::kCs8, {0x80, 0x7f, 0x00, 0xff}), {-32768, 32512, 0, -256}, "cs8");
    // cu8: (v - 127.5) * 256; 127 and 128 lie half a step either side of zero.
    ExpectValues(Convert(SampleFormat::kCu8, {0, 255, 127, 128}), {-32640, 32640, -128, 128}, "cu8");
    // cf32 within full scale exactly; 2.5 lies beyond it and is clipped.
    ExpectValues(Convert(SampleFormat::kCf32, Float32Bytes({1.0f, -0.5f, 1e-3f, 2.5f})),
                 {32768.0, -16384.0, static_cast<double>(1e-3f) * 32768.0, 32768.0}, "cf32");
}

TEST(SampleFormats, FloatPartsBeyondTheChainsRangeAreRepairedAndCounted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // The smallest float above 1.0, so the clipping limit is tested right at its edge: 1.0 itself
    // is kept and counts as no repair.
    const float aboveOne = std::nextafter(1.0f, 2.0f);
    const Bytes bytes = Float32Bytes({0.5f, 0.25f,      // 0: as it is
                                      nan, 0.5f,        // 1: NaN read as 0
                                      -inf, inf,        // 2: both infinities read as 0
                                      1.0f, -1.0f,      // 3: full scale is kept
                                      aboveOne, -1e38f, // 4: beyond it, clipped
                                      tiny, -0.0f,      // 5: the smallest values are kept, -0 with its sign
                                      2.5f, -nan,       // 6: clipped and NaN: counted as not a number
                                      -3e38f, 1e-3f});  // 7: clipped
    std::vector<ComplexValue> values(8);
    // Repairs are counted by sample and not by part: sample 2 has two infinities and sample 4 two
    // clipped parts, yet each adds one. A sample with both kinds of fault, such as 6, goes to
    // notNumbers alone.
    const SampleRepairs repairs = ToChainUnits(SampleFormat::kCf32, bytes.data(), values.data(), 8);
    ExpectValues(
        values,
        {16384.0, 8192.0, 0.0, 16384.0, 0.0, 0.0, 32768.0, -32768.0, 32768.0, -32768.0,
         static_cast<double>(tiny) * 32768.0, -0.0, 32768.0, 0.0, -32768.0, static_cast<double>(1e-3f) * 32768.0},
        "repaired");
    // ExpectValues cannot tell -0.0 from 0.0, hence the separate look at the sign.
    EXPECT_TRUE(std::signbit(values[5].im));
    EXPECT_EQ(repairs.notNumbers, 3); // samples 1, 2 and 6
    EXPECT_EQ(repairs.clipped, 2);    // samples 4 and 7
    // The index of the first repaired sample, whichever kind of repair it was; firstNotNumber then
    // says which kind.
    EXPECT_EQ(repairs.first, 1);
    EXPECT_TRUE(repairs.firstNotNumber);
    // The integer formats never need a repair.
    for (const SampleFormat format : {SampleFormat::kCi16, SampleFormat::kCs8, SampleFormat::kCu8}) {
        // 64 bytes of 0xff make 16 ci16 samples or 32 samples of cs8 or cu8, with parts of -1 in
        // the signed formats and 255 in cu8.
        const Bytes all(64, 0xff);
        std::vector<ComplexValue> out(static_cast<std::size_t>(64 / BytesPerSample(format)));
        EXPECT_FALSE(ToChainUnits(format, all.data(), out.data(), static_cast<std::int64_t>(out.size())).Any());
    }
}

TEST(SampleFormats, NamesAndSizes) {
    struct Case {
        const char* name;
        const char* sigmf;
        SampleFormat format;
        int bytes;
        // Whether the residual can be written in this format: ci16 and cf32 can, the 8-bit formats
        // cannot.
        bool residual;
    };
    const Case cases[] = {
        {"ci16", "ci16_le", SampleFormat::kCi16, 4, true},
        {"cs8", "ci8", SampleFormat::kCs8, 2, false},
        {"cu8", "cu8", SampleFormat::kCu8, 2, false},
        {"cf32", "cf32_le", SampleFormat::kCf32, 8, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatFromName(c.name), c.format);
        EXPECT_EQ(FormatFromSigmfDatatype(c.sigmf), c.format);
        EXPECT_STREQ(FormatName(c.format), c.name);
        EXPECT_STREQ(SigmfDatatype(c.format), c.sigmf);
        EXPECT_EQ(BytesPerSample(c.format), c.bytes);
        EXPECT_EQ(IsResidualFormat(c.format), c.residual);
    }
    // Names match exactly and by case, and the two sets of names are kept apart: ci16_le is no
    // format name, and below, ci16 is no SigMF datatype.
    for (const char* other : {"", "CI16", "ci16_le", "cf64", "s16"}) {
        EXPECT_FALSE(FormatFromName(other).has_value()) << other;
    }
    // Big-endian, real and unsigned 16-bit datatypes have no counterpart among the sample formats.
    for (const char* other : {"ci16", "ci16_be", "cf32_be", "cf64_le", "ri16_le", "cu16_le"}) {
        EXPECT_FALSE(FormatFromSigmfDatatype(other).has_value()) << other;
    }
}

TEST(SampleFormats, TheResidualIsStoredAsDefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Covers the three rules of ci16 storage: fractions are cut towards zero (1.9 to 1, -1.9 to
    // -1), values out of range saturate (40000 to 32767, -40000 to -32768) and NaN becomes 0.
    const std::vector<ComplexValue> residual = {{1.9, -1.9}, {40000.0, -40000.0}, {nan, 32767.5}, {-0.4, 12345.0}};
    Bytes ci16(residual.size() * 4);
    FromChainUnits(SampleFormat::kCi16, residual.data(), ci16.data(), 4);
    std::vector<std::int16_t> parts(8);
    std::memcpy(parts.data(), ci16.data(), ci16.size());
    EXPECT_EQ(parts, (std::vector<std::int16_t>{1, -1, 32767, -32768, 0, 32767, 0, 12345}));
    for (std::size_t k = 0; k < residual.size(); ++k) {
        EXPECT_EQ(parts[2 * k], SaturateToInt16(residual[k].re)); // the block walk's own conversion
    }
    // Both parts of every value as SaturateToInt16 converts them, over the edges of its range and more values than
    // the conversion takes at a time.
    const double inf = std::numeric_limits<double>::infinity();
    const double edges[] = {0.0,      -0.0,     0.99999,  -0.99999, 1e-300,   -1e-300,  32766.99, 32767.0,  32767.01,
                            -32767.99, -32768.0, -32768.01, -32769.0, 65536.0, -65536.0, 1e300,    -1e300,   inf,
                            -inf,     nan,      -nan,     12345.678, -12345.678};
    std::vector<ComplexValue> many;
    for (int k = 0; k < 2500; ++k) {
        // There are 23 edges and 7 shares no factor with 23, so the imaginary part runs through
        // each edge too, in another order: k = 0 pairs 0.0 with edges[3], -0.99999. As 23 is odd,
        // an edge also falls on changing positions within batches whose length is a power of two.
        many.push_back({edges[k % std::size(edges)], edges[(k * 7 + 3) % std::size(edges)]});
    }
    Bytes stored(many.size() * 4);
    FromChainUnits(SampleFormat::kCi16, many.data(), stored.data(), static_cast<std::int64_t>(many.size()));
    std::vector<std::int16_t> storedParts(2 * many.size());
    std::memcpy(storedParts.data(), stored.data(), stored.size());
    for (std::size_t k = 0; k < many.size(); ++k) {
        ASSERT_EQ(storedParts[2 * k], SaturateToInt16(many[k].re)) << k << ": " << many[k].re;
        ASSERT_EQ(storedParts[2 * k + 1], SaturateToInt16(many[k].im)) << k << ": " << many[k].im;
    }
    Bytes cf32(residual.size() * 8);
    // cf32 only divides by 32768: nothing is clipped, cut to a whole number or replaced, so 40000
    // is stored above 1.0 and NaN stays NaN.
    FromChainUnits(SampleFormat::kCf32, residual.data(), cf32.data(), 4);
    std::vector<float> floats(8);
    std::memcpy(floats.data(), cf32.data(), cf32.size());
    EXPECT_EQ(floats[0], static_cast<float>(1.9 / 32768.0));
    EXPECT_EQ(floats[2], static_cast<float>(40000.0 / 32768.0)); // not saturated
    EXPECT_TRUE(std::isnan(floats[4]));
    EXPECT_EQ(floats[6], static_cast<float>(-0.4 / 32768.0));    // not truncated
}

// Sets the format directly and leaves formatGiven alone, so a SigMF recording may still replace it
// with its own datatype. The sample rate stays as test::Settings() has it; tests that want the
// recording's rate set it to 0 afterwards.
RunSettings Reading(const std::string& path, SampleFormat format, std::int64_t start) {
    RunSettings s = test::Settings().Input(path).Start(start);
    s.input.format = format;
    return s;
}

// Reads a source to its end in pieces of `piece` samples.
std::vector<ComplexValue> ReadAll(SampleSource& source, std::int64_t piece) {
    std::vector<ComplexValue> all;
    std::vector<ComplexValue> buffer(static_cast<std::size_t>(piece));
    std::string error;
    for (;;) {
        const std::int64_t got = source.Read(buffer.data(), piece, error);
        // Not an ASSERT, since those need a function returning void; the check below ends the loop
        // after a failed read.
        EXPECT_GE(got, 0) << error;
        if (got <= 0) {
            break;
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        // A read shorter than the piece is taken as the end. A source that returned early in
        // mid-stream, say with what a pipe held at that moment, would thus give too few samples
        // and fail the caller's size check.
        if (got < piece) {
            break;
        }
    }
    return all;
}

// Sample k of the test recording: values every format holds exactly (multiples of 256 within cs8's range).
ComplexValue Value(int k) { return {static_cast<double>((k % 200 - 100) * 256), static_cast<double>((k % 37 - 18) * 256)}; }

// Encodes samples 0 to count - 1. Value(0) is (-25600, -4608): as cs8 that is the bytes for -100
// and -18, as cu8 it is 27 and 109.
Bytes Stored(SampleFormat format, int count) {
    std::vector<ComplexValue> values(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        values[static_cast<std::size_t>(k)] = Value(k);
    }
    Bytes bytes(static_cast<std::size_t>(count * BytesPerSample(format)));
    switch (format) {
    case SampleFormat::kCi16:
    case SampleFormat::kCf32:
        // Values are whole numbers within the range of both formats, so the residual conversion
        // stores them without cutting or saturating. It is not used for the 8-bit formats, which
        // are no residual formats.
        FromChainUnits(format, values.data(), bytes.data(), count);
        break;
    case SampleFormat::kCs8:
        for (int k = 0; k < count; ++k) {
            // Goes through int8_t first because converting a negative double straight to an
            // unsigned type is undefined.
            bytes[2 * k] = static_cast<unsigned char>(static_cast<std::int8_t>(Value(k).re / 256));
            bytes[2 * k + 1] = static_cast<unsigned char>(static_cast<std::int8_t>(Value(k).im / 256));
        }
        break;
    case SampleFormat::kCu8:
        // (v - 127.5) * 256 cannot give multiples of 256; these bytes give Value(k) - 128 instead.
        for (int k = 0; k < count; ++k) {
            // Value(k).re / 256 runs from -100 to 99, so the byte lies between 27 and 226 and
            // never wraps. Byte 27 reads back as (27 - 127.5) * 256 = -25728, which is -25600 -
            // 128.
            bytes[2 * k] = static_cast<unsigned char>(Value(k).re / 256 + 127);
            bytes[2 * k + 1] = static_cast<unsigned char>(Value(k).im / 256 + 127);
        }
        break;
    }
    return bytes;
}

TEST(OpenSampleSource, EveryFormatGivesTheSameSamplesFromTheStartOn) {
    for (const SampleFormat format : {SampleFormat::kCi16, SampleFormat::kCs8, SampleFormat::kCu8, SampleFormat::kCf32}) {
        TempDir dir;
        Bytes bytes = Stored(format, 5000);
        // The smallest sample takes 2 bytes, so one extra byte is a partial sample in each of the
        // formats.
        bytes.push_back(0x55); // a trailing partial sample is never read
        PutBytes(dir / "rec", bytes);
        std::string error;
        const std::unique_ptr<SampleSource> source = OpenSampleSource(Reading(dir / "rec", format, 1234), error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->Remaining(), 5000 - 1234);
        // The 3766 samples left come as three full pieces of 1000 and a short one of 766.
        const std::vector<ComplexValue> got = ReadAll(*source, 1000);
        ASSERT_EQ(got.size(), 5000u - 1234u) << FormatName(format);
        // Makes up for the offset that Stored has to leave in cu8.
        const double shift = format == SampleFormat::kCu8 ? -128.0 : 0.0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const ComplexValue v = Value(static_cast<int>(k) + 1234);
            ASSERT_EQ(got[k].re, v.re + shift) << FormatName(format) << " sample " << k;
            ASSERT_EQ(got[k].im, v.im + shift) << FormatName(format) << " sample " << k;
        }
        EXPECT_EQ(source->Remaining(), 0);
    }
}

TEST(OpenSampleSource, AFileThatShrinksFailsTheRead) {
    TempDir dir;
    PutBytes(dir / "rec", Stored(SampleFormat::kCi16, 5000));
    std::string error;
    const std::unique_ptr<SampleSource> source = OpenSampleSource(Reading(dir / "rec", SampleFormat::kCi16, 0), error);
    ASSERT_TRUE(source) << error;
    std::vector<ComplexValue> buffer(5000);
    ASSERT_EQ(source->Read(buffer.data(), 1000, error), 1000);
    ::truncate((dir / "rec").c_str(), 3000 * 4);
    // The file now ends at sample 3000, so 2000 of the 4000 samples asked for are still there. The
    // read fails as a whole and does not pass them off as the end of the recording.
    EXPECT_EQ(source->Read(buffer.data(), 4000, error), -1);
    EXPECT_EQ(error, Quoted(dir / "rec") + " shrank while it was read (from 20000 to 12000 bytes)");
}

TEST(OpenSampleSource, StreamsSkipToTheStartAndEndWithTheirWriter) {
    TempDir dir;
    const Bytes bytes = Stored(SampleFormat::kCs8, 30000); // more than a pipe holds: the writer waits for the reader
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The writer appears after the reader has started to wait for it; it stops half-way through a sample.
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until the other end is opened for reading, so this has
        // to run beside OpenSampleSource and not before it.
        const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // 777 is odd and a cs8 sample takes 2 bytes, so writes end in the middle of samples:
            // the first one holds 388 samples and a byte. The reader has to join such halves.
            const ssize_t put = ::write(fd, bytes.data() + done, std::min<std::size_t>(777, bytes.size() - done));
            ASSERT_GT(put, 0);
            done += static_cast<std::size_t>(put);
        }
        ::write(fd, "\x01", 1);
        ::close(fd);
    });
    std::string error;
    const std::unique_ptr<SampleSource> source = OpenSampleSource(Reading(dir / "fifo", SampleFormat::kCs8, 7001), error);
    ASSERT_TRUE(source) << error;
    // A stream's length is not known ahead, which Remaining tells by -1.
    EXPECT_EQ(source->Remaining(), -1);
    // 22999 samples make five full pieces of 4096 and one of 2519. Each Read has to gather a full
    // piece from many small writes, or ReadAll would stop early.
    const std::vector<ComplexValue> got = ReadAll(*source, 4096);
    writer.join();
    ASSERT_EQ(got.size(), 30000u - 7001u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].re, Value(static_cast<int>(k) + 7001).re) << k;
        ASSERT_EQ(got[k].im, Value(static_cast<int>(k) + 7001).im) << k;
    }
    // A stream that ends before the start sample gives nothing.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // 200 bytes are samples 0 to 99, so the stream ends exactly where start sample 100 would
    // begin. They fit in the pipe, so the write returns with nobody reading yet; closing the write
    // end is what lets the reader see the end.
    ASSERT_EQ(::write(ends[1], bytes.data(), 200), 200);
    ::close(ends[1]);
    // Keeps the real standard input so that it can be put back. The block below ends the source's
    // life before that happens.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    {
        // The name - stands for standard input.
        const std::unique_ptr<SampleSource> standardInput = OpenSampleSource(Reading("-", SampleFormat::kCs8, 100), error);
        ASSERT_TRUE(standardInput);
        std::vector<ComplexValue> buffer(10);
        // Zero, the ordinary end, and not the -1 of a failure.
        EXPECT_EQ(standardInput->Read(buffer.data(), 10, error), 0);
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

TEST(OpenSampleSource, RepairedSamplesAreCountedAndToldOfOnce) {
    // cf32 with a NaN at sample 100, a part beyond full scale at 200 and an infinity at 5000, read from sample 50
    // on, from a file and from a FIFO.
    TempDir dir;
    Bytes bytes = Stored(SampleFormat::kCf32, 6000);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), 1e38f, -std::numeric_limits<float>::infinity()};
    const int at[] = {100, 200, 5000};
    for (int k = 0; k < 3; ++k) {
        // A cf32 sample takes 8 bytes and the imaginary part begins 4 bytes in, so sample 100 is
        // changed at byte 804 and its real part stays good.
        std::memcpy(bytes.data() + 8 * at[k] + 4, &bad[k], 4);
    }
    PutBytes(dir / "rec", bytes);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"rec", "fifo"}) {
        std::thread writer;
        if (std::string(name) == "fifo") {
            // The write into the FIFO waits for OpenSampleSource to open the other end, hence the
            // thread; the plain file needs none.
            writer = std::thread([&] { PutBytes(dir / "fifo", bytes); });
        }
        std::FILE* warnings = std::tmpfile();
        ASSERT_NE(warnings, nullptr);
        std::string error;
        const std::unique_ptr<SampleSource> source =
            OpenSampleSource(Reading(dir / name, SampleFormat::kCf32, 50), error, warnings);
        ASSERT_TRUE(source) << error;
        EXPECT_FALSE(source->Repairs().Any());
        // In pieces of 64 from sample 50 on, the three bad samples fall into pieces 0, 2 and 77.
        // The counts therefore have to add up over several reads, and the warning must not come
        // again with the later ones.
        const std::vector<ComplexValue> got = ReadAll(*source, 64);
        if (writer.joinable()) {
            writer.join();
        }
        ASSERT_EQ(got.size(), 6000u - 50u) << name;
        EXPECT_EQ(got[100 - 50].im, 0.0);
        EXPECT_EQ(got[200 - 50].im, 32768.0);
        EXPECT_EQ(got[5000 - 50].im, 0.0);
        EXPECT_EQ(source->Repairs().notNumbers, 2) << name;
        EXPECT_EQ(source->Repairs().clipped, 1) << name;
        // Numbered from the start of the recording and not from the start sample: the same sample
        // is got[50].
        EXPECT_EQ(source->Repairs().first, 100) << name;
        // The source wrote through this same stream, so it is wound back before being read.
        std::rewind(warnings);
        std::string told;
        for (int c = std::fgetc(warnings); c != EOF; c = std::fgetc(warnings)) {
            told += static_cast<char>(c);
        }
        std::fclose(warnings);
        // The whole text is compared, so a second warning for sample 200 or 5000 would fail here.
        EXPECT_EQ(told, "zelcancel: warning: sample 100 of " + Quoted(dir / name) +
                            " is not a finite number: it and any other such part is read as 0, and a part beyond "
                            "full scale (+-1.0) is clipped to it (only the first such sample is named)\n");
    }
}

TEST(OpenSampleSource, RefusesWhatItCannotRead) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(OpenSampleSource(Reading(dir / "missing", SampleFormat::kCi16, 0), error));
    EXPECT_EQ(error, "cannot open " + Quoted(dir / "missing") + ": No such file or directory");
    EXPECT_FALSE(OpenSampleSource(Reading(dir.path().string(), SampleFormat::kCi16, 0), error));
    EXPECT_EQ(error, Quoted(dir.path().string()) + " is a folder");
}

// ---- SigMF recordings ------------------------------------------------------------------------------------------

struct Sigmf {
    TempDir dir;
    // Writes the metadata under the given base name and returns its path. The stream is closed
    // when the statement ends, so the file is complete on return.
    std::string Meta(const std::string& json, const std::string& name = "rec") {
        std::ofstream(dir / (name + ".sigmf-meta")) << json;
        return dir / (name + ".sigmf-meta");
    }
};

TEST(SigmfRecording, CapturesWithHeadersAreReadAsOneStream) {
    Sigmf s;
    // Two captures, each after a header of its own, and trailing bytes: the samples are 0 ... 99, 100 ... 299.
    const Bytes all = Stored(SampleFormat::kCf32, 300);
    Bytes file;
    // Grows the file first and then copies into the new tail, whose start is the new size less
    // count.
    const auto append = [&file](const unsigned char* from, std::size_t count) {
        file.resize(file.size() + count);
        std::memcpy(file.data() + file.size() - count, from, count);
    };
    // Filler that is no valid part of the recording: a reader that took header bytes for samples
    // would give wrong values or a wrong count.
    const Bytes headers(24, 0xdd);
    append(headers.data(), 16);
    append(all.data(), 100 * 8);
    append(headers.data(), 24);
    append(all.data() + 100 * 8, 200 * 8);
    append(headers.data(), 12);
    // The layout is 16 + 800 + 24 + 1600 + 12 = 2452 bytes, so sample 50 lies at byte 416 and
    // sample 100 at 16 + 800 + 24 = 840.
    PutBytes(s.dir / "rec.sigmf-data", file);
    const std::string meta = s.Meta(R"({"global": {"core:datatype": "cf32_le", "core:sample_rate": 2400000,
        "core:version": "1.0.0", "core:trailing_bytes": 12},
        "captures": [{"core:sample_start": 0, "core:header_bytes": 16, "core:frequency": 1.4204e9},
                     {"core:sample_start": 100, "core:header_bytes": 24, "core:frequency": 1.5e9}],
        "annotations": []})");
    // Either file of the pair names the recording, and both have to lead to the same settings and
    // samples.
    for (const std::string& name : {meta, s.dir / "rec.sigmf-data"}) {
        std::string error;
        const std::optional<SigmfRecording> r = ReadSigmfRecording(name, error);
        ASSERT_TRUE(r) << error;
        // ci16 is wrong on purpose: as the format was not marked as given, the recording's cf32_le
        // has to replace it.
        RunSettings settings = Reading(name, SampleFormat::kCi16, 50);
        // Zero stands for no SAMPLE_RATE given, so the rate comes from the metadata.
        settings.sampleRate = 0;
        ASSERT_EQ(ApplySigmfRecording(*r, settings), "");
        EXPECT_EQ(settings.sampleRate, 2400000);
        EXPECT_EQ(settings.input.format, SampleFormat::kCf32);
        EXPECT_EQ(settings.input.dataPath, s.dir / "rec.sigmf-data");
        EXPECT_EQ(settings.input.centreFrequency, 1.4204e9); // the first capture's
        const std::unique_ptr<SampleSource> source = OpenSampleSource(settings, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->Remaining(), 250);
        // The first piece covers samples 50 to 113 and so crosses the second header within a
        // single read.
        const std::vector<ComplexValue> got = ReadAll(*source, 64);
        ASSERT_EQ(got.size(), 250u);
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].re, Value(static_cast<int>(k) + 50).re) << k;
            ASSERT_EQ(got[k].im, Value(static_cast<int>(k) + 50).im) << k;
        }
    }
    // The same dataset through a FIFO, written a few bytes at a time: the headers and the trailing bytes are
    // skipped as they stream past.
    std::string error;
    const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
    ASSERT_TRUE(r) << error;
    // Starts at the first sample, inside the first capture, exactly on the second capture's first
    // sample and inside the second capture, so that one or both headers lie in the skipped part.
    for (const std::int64_t start : {0, 50, 100, 150}) {
        ::unlink((s.dir / "rec.sigmf-data").c_str());
        // Takes the place of the regular file at first and of the used FIFO in later passes, so
        // each start reads a fresh stream.
        ASSERT_EQ(::mkfifo((s.dir / "rec.sigmf-data").c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = ::open((s.dir / "rec.sigmf-data").c_str(), O_WRONLY);
            for (std::size_t done = 0; fd >= 0 && done < file.size();) {
                // Pieces of 7 bytes line up with neither the headers nor the 8-byte samples, so
                // both arrive split over several writes.
                const ssize_t put = ::write(fd, file.data() + done, std::min<std::size_t>(7, file.size() - done));
                if (put <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(put);
            }
            ::close(fd);
        });
        RunSettings settings = Reading(meta, SampleFormat::kCi16, start);
        settings.sampleRate = 0;
        ASSERT_EQ(ApplySigmfRecording(*r, settings), "");
        const std::unique_ptr<SampleSource> source = OpenSampleSource(settings, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->Remaining(), -1);
        const std::vector<ComplexValue> got = ReadAll(*source, 64);
        writer.join();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(300 - start));
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].re, Value(static_cast<int>(k + start)).re) << k;
            ASSERT_EQ(got[k].im, Value(static_cast<int>(k + start)).im) << k;
        }
    }
}

TEST(SigmfRecording, RatesFormatsAndWhatIsRefused) {
    struct Case {
        std::string global;        // the global object's members besides core:version
        std::int64_t sampleRate;   // SAMPLE_RATE as given
        std::string format;        // --format given, or empty
        // A lone quote is a marker: the message then has to be the metadata's quoted name followed
        // by the entry of endings with the same index.
        std::string problem;       // the start of ApplySigmfRecording's message; empty: accepted
        std::int64_t rateAfter;    // the run's rate when accepted
    };
    // With a rate of 2400000.4 Hz either whole neighbour is accepted, 2400000 or 2400001, and
    // 2400002 is refused. Without a SAMPLE_RATE the fractional rate is refused too, as the run
    // needs a whole number.
    const Case cases[] = {
        {R"("core:datatype": "ci16_le", "core:sample_rate": 96000)", 0, "", "", 96000},
        {R"("core:datatype": "ci16_le", "core:sample_rate": 96000)", 96000, "", "", 96000},
        {R"("core:datatype": "ci16_le", "core:sample_rate": 96000)", 48000, "",
         "SAMPLE_RATE 48000 is not the recording's sample rate (96000 Hz in '", 0},
        {R"("core:datatype": "ci8", "core:sample_rate": 2400000.4)", 0, "", "'", 0},
        {R"("core:datatype": "ci8", "core:sample_rate": 2400000.4)", 2400000, "", "", 2400000},
        {R"("core:datatype": "ci8", "core:sample_rate": 2400000.4)", 2400001, "", "", 2400001},
        {R"("core:datatype": "ci8", "core:sample_rate": 2400000.4)", 2400002, "", "SAMPLE_RATE 2400002", 0},
        {R"("core:datatype": "cu8")", 0, "", "'", 0},
        {R"("core:datatype": "cu8")", 1000, "", "", 1000},
        {R"("core:datatype": "cu8", "core:sample_rate": 1e12)", 0, "", "'", 0},
        {R"("core:datatype": "cf64_le", "core:sample_rate": 1000)", 0, "", "'", 0},
        {R"("core:datatype": "ci16_le", "core:sample_rate": 1000, "core:num_channels": 2)", 0, "", "'", 0},
        {R"("core:datatype": "ci16_le", "core:sample_rate": 1000, "core:metadata_only": true)", 0, "", "'", 0},
        {R"("core:datatype": "ci16_le", "core:sample_rate": 1000)", 0, "cs8",
         "--format cs8 is not the recording's datatype 'ci16_le'", 0},
        {R"("core:datatype": "ci8", "core:sample_rate": 1000)", 0, "cs8", "", 1000},
    };
    // Runs parallel to cases by index, so a case added or moved above needs the same change here.
    // An entry is used only where the case's problem is the lone quote; the others are empty
    // fillers.
    const char* endings[] = {
        "", "", "", " gives a sample rate of 2400000.4 Hz, not a whole number; give SAMPLE_RATE (2400000 or 2400001)",
        "", "", "", " gives no core:sample_rate; give SAMPLE_RATE", "",
        " gives a sample rate of 1e+12 Hz, which zelcancel cannot use",
        " holds samples of type 'cf64_le'; zelcancel reads ci16_le, ci8, cu8 and cf32_le",
        " holds 2 channels; zelcancel reads one", " has no samples (core:metadata_only)", "", ""};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Sigmf s;
        const std::string meta = s.Meta(R"({"global": {"core:version": "1.2.0", )" + c.global + R"(}, "captures": []})");
        std::string error;
        const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
        ASSERT_TRUE(r) << error;
        RunSettings settings = Reading(meta, SampleFormat::kCi16, 0);
        settings.sampleRate = c.sampleRate;
        if (!c.format.empty()) {
            settings.input.format = *FormatFromName(c.format);
            // Marks the format as the user's choice: a datatype that differs is then refused,
            // where otherwise it would replace the format.
            settings.input.formatGiven = true;
        }
        const std::string problem = ApplySigmfRecording(*r, settings);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.global;
            EXPECT_EQ(settings.sampleRate, c.rateAfter) << c.global;
        } else if (c.problem == "'") {
            EXPECT_EQ(problem, "'" + meta + "'" + endings[i]) << c.global;
        } else {
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.global << ": " << problem;
        }
    }
}

TEST(SigmfRecording, MetadataThatIsNotSigmfIsRefused) {
    struct Case {
        const char* json;
        const char* problem;
    };
    // Each entry breaks one rule of the metadata. Two captures that both start at 5 are refused,
    // so the order has to be strictly ascending, and a dataset name may not lead out of the
    // metadata's folder.
    const Case cases[] = {
        {"not json", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {R"({"captures": []})", "no global object"},
        {R"({"global": {"core:sample_rate": 1}})", "no core:datatype"},
        {R"({"global": {"core:datatype": "ci8", "core:sample_rate": "fast"}})", "core:sample_rate is not a number"},
        {R"({"global": {"core:datatype": "ci8"}, "captures": {}})", "captures is not an array"},
        {R"({"global": {"core:datatype": "ci8"}, "captures": [{"core:sample_start": -1}]})",
         "a capture without a whole core:sample_start or core:header_bytes"},
        {R"({"global": {"core:datatype": "ci8"}, "captures": [{"core:sample_start": 5}, {"core:sample_start": 5}]})",
         "captures are not in ascending order of core:sample_start"},
        {R"({"global": {"core:datatype": "ci8", "core:dataset": "../elsewhere.bin"}})",
         "core:dataset must name a file beside the metadata"},
    };
    for (const Case& c : cases) {
        Sigmf s;
        const std::string meta = s.Meta(c.json);
        std::string error;
        EXPECT_FALSE(ReadSigmfRecording(meta, error)) << c.json;
        EXPECT_EQ(error, "'" + meta + "' is not SigMF metadata: " + c.problem) << c.json;
    }
    Sigmf s;
    std::string error;
    // A .sigmf-data name leads to the .sigmf-meta beside it, which is read first, so the message
    // names the metadata and not the file asked for.
    EXPECT_FALSE(ReadSigmfRecording(s.dir / "none.sigmf-data", error));
    EXPECT_EQ(error, "cannot open '" + (s.dir / "none.sigmf-meta") + "': No such file or directory");
    // A non-conforming dataset: the file core:dataset names, beside the metadata.
    const std::string meta = s.Meta(R"({"global": {"core:datatype": "ci8", "core:dataset": "capture.raw"}})");
    const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
    ASSERT_TRUE(r) << error;
    // The dataset was never created: reading the metadata only works out its path, and a missing
    // file would come to light when the source is opened.
    EXPECT_EQ(r->dataPath, s.dir / "capture.raw");
    EXPECT_TRUE(IsSigmfName("a.sigmf-meta"));
    EXPECT_TRUE(IsSigmfName("dir/b.sigmf-data"));
    EXPECT_FALSE(IsSigmfName("a.sigmf"));
    EXPECT_FALSE(IsSigmfName("a.iq"));
}

TEST(SigmfRecording, HeaderBytesBeyondTheFileAreRefused) {
    // Captures whose header bytes (and sample starts) add up beyond any file's offsets: refused as they are read.
    const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max() / 16);
    // Builds count captures that start at samples 0, 1, 2 and so on, each with the huge header;
    // startsToo moves the last start to the huge value as well. As cf32 that start is worth 8
    // bytes a sample, as much as eight more headers, so 9 captures go as far as 17.
    const auto captures = [&](int count, bool startsToo) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            text += k > 0 ? ", " : "";
            text += R"({"core:sample_start": )";
            text += startsToo && k == count - 1 ? most : std::to_string(k);
            text += R"(, "core:header_bytes": )";
            text += most;
            text += "}";
        }
        return R"({"global": {"core:datatype": "cf32_le"}, "captures": [)" + text + "]}";
    };
    for (const auto& [json, why] : {std::pair{captures(17, false), "17 headers of 2^59 bytes"},
                                    std::pair{captures(9, true), "9 headers of 2^59 bytes and a start at 2^59"}}) {
        Sigmf s;
        const std::string meta = s.Meta(json);
        std::string error;
        EXPECT_FALSE(ReadSigmfRecording(meta, error)) << why;
        EXPECT_EQ(error, "'" + meta + "' is not SigMF metadata: its captures reach beyond the largest file offset")
            << why;
    }
    // Header and trailing bytes that the dataset does not hold: refused as it is opened.
    struct Case {
        const char* layout;     // the metadata's trailing bytes and captures
        std::int64_t remaining; // samples read; -1: refused
        std::int64_t needs;     // the bytes the refusal names
    };
    // The dataset holds 40 bytes. A header of 16 and 24 trailing bytes fill it and leave no
    // samples, 20 trailing bytes leave one, and 25 need 41. Captures at samples 0 and 100 with
    // 8-byte headers need 8 + 400 + 8 = 416. In the last case the second capture starts just where
    // the file ends, after 8 + 32 bytes, which is accepted.
    const Case cases[] = {
        {R"(, "core:trailing_bytes": 24}, "captures": [{"core:sample_start": 0, "core:header_bytes": 16}])", 0, 0},
        {R"(, "core:trailing_bytes": 20}, "captures": [{"core:sample_start": 0, "core:header_bytes": 16}])", 1, 0},
        {R"(, "core:trailing_bytes": 25}, "captures": [{"core:sample_start": 0, "core:header_bytes": 16}])", -1, 41},
        {R"(, "core:trailing_bytes": 576460752303423487})", -1, 576460752303423487},
        {R"(}, "captures": [{"core:sample_start": 0, "core:header_bytes": 8},
                            {"core:sample_start": 100, "core:header_bytes": 8}])",
         -1, 416},
        {R"(}, "captures": [{"core:sample_start": 0, "core:header_bytes": 8},
                            {"core:sample_start": 8, "core:header_bytes": 0}])",
         8, 0},
    };
    for (const Case& c : cases) {
        Sigmf s;
        PutBytes(s.dir / "rec.sigmf-data", Stored(SampleFormat::kCi16, 10)); // 40 bytes
        // Each layout closes the global object itself; the brace added here closes the outer one.
        const std::string meta = s.Meta(std::string(R"({"global": {"core:datatype": "ci16_le")") + c.layout + "}");
        std::string error;
        const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
        ASSERT_TRUE(r) << error;
        RunSettings settings = Reading(meta, SampleFormat::kCi16, 0);
        // The metadata gives no sample rate, so acceptance rests on the rate that test::Settings()
        // supplies. It also shows that the dataset's size plays no part until the source is
        // opened.
        ASSERT_EQ(ApplySigmfRecording(*r, settings), "");
        const std::unique_ptr<SampleSource> source = OpenSampleSource(settings, error);
        if (c.remaining < 0) {
            EXPECT_FALSE(source) << c.layout;
            std::string expected = Quoted(s.dir / "rec.sigmf-data");
            expected += " holds 40 bytes, fewer than the header and trailing bytes its metadata gives (";
            expected += std::to_string(c.needs) + ")";
            EXPECT_EQ(error, expected) << c.layout;
        } else {
            ASSERT_TRUE(source) << c.layout << ": " << error;
            EXPECT_EQ(source->Remaining(), c.remaining) << c.layout;
        }
    }
}

TEST(SigmfRecording, MetadataIsReadUpToItsSizeLimit) {
    Sigmf s;
    const std::string valid = R"({"global": {"core:datatype": "ci8", "core:sample_rate": 1000}})";
    // At the limit (the object padded with blanks) it is read; a byte more and it is refused unread.
    const std::string meta = s.Meta(valid + std::string(kMaxSigmfMetadataBytes - valid.size(), ' '));
    std::string error;
    EXPECT_TRUE(ReadSigmfRecording(meta, error)) << error;
    // Here truncate lengthens the file, by one zero byte, to 64 * 1024 * 1024 + 1 = 67108865
    // bytes.
    ASSERT_EQ(::truncate(meta.c_str(), kMaxSigmfMetadataBytes + 1), 0);
    EXPECT_FALSE(ReadSigmfRecording(meta, error));
    EXPECT_EQ(error, Quoted(meta) + " is 67108865 bytes long; zelcancel reads SigMF metadata of at most 64 MiB");
}

TEST(SigmfRecording, MessagesQuoteWhatTheMetadataSaysPrintably) {
    struct Case {
        const char* global;  // the global object's members
        const char* message; // ApplySigmfRecording's, after the metadata's quoted name
    };
    // Control characters are shown as \x and two hex digits, a newline included, and a zero
    // character does not end the text. A rate of 0.5 is called unusable and not offered as 0 or 1,
    // while 1.5 has two usable neighbours.
    const Case cases[] = {
        {R"("core:datatype": "ci16\u0000_le", "core:sample_rate": 1000)",
         " holds samples of type 'ci16\\x00_le'; zelcancel reads ci16_le, ci8, cu8 and cf32_le"},
        {R"("core:datatype": "cf\n64\u007f", "core:sample_rate": 1000)",
         " holds samples of type 'cf\\x0a64\\x7f'; zelcancel reads ci16_le, ci8, cu8 and cf32_le"},
        {R"("core:datatype": "ci8", "core:sample_rate": 1e-300)",
         " gives a sample rate of 1e-300 Hz, which zelcancel cannot use"},
        {R"("core:datatype": "ci8", "core:sample_rate": 0.5)",
         " gives a sample rate of 0.5 Hz, which zelcancel cannot use"},
        {R"("core:datatype": "ci8", "core:sample_rate": 1.5)",
         " gives a sample rate of 1.5 Hz, not a whole number; give SAMPLE_RATE (1 or 2)"},
    };
    for (const Case& c : cases) {
        Sigmf s;
        const std::string meta = s.Meta(std::string(R"({"global": {)") + c.global + "}}");
        std::string error;
        const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
        ASSERT_TRUE(r) << error;
        RunSettings settings = Reading(meta, SampleFormat::kCi16, 0);
        settings.sampleRate = 0;
        EXPECT_EQ(ApplySigmfRecording(*r, settings), Quoted(meta) + c.message) << c.global;
    }
    // A long one is cut.
    Sigmf s;
    const std::string meta = s.Meta(R"({"global": {"core:datatype": "ci8\t)" + std::string(100, 'x') + R"("}})");
    std::string error;
    const std::optional<SigmfRecording> r = ReadSigmfRecording(meta, error);
    ASSERT_TRUE(r) << error;
    RunSettings settings = Reading(meta, SampleFormat::kCs8, 0);
    // The datatype has 104 characters, of which the first 60 are kept: ci8, the tab and 56 of the
    // x. The tab counts as one although it is shown as four, so the cut is made before the
    // escaping.
    EXPECT_EQ(ApplySigmfRecording(*r, settings), Quoted(meta) + " holds samples of type 'ci8\\x09" +
                                                     std::string(56, 'x') +
                                                     "...'; zelcancel reads ci16_le, ci8, cu8 and cf32_le");
}

TEST(ResidualSink, WritesTheResidualsFormat) {
    TempDir dir;
    const std::vector<ComplexValue> residual = {{1.5, -2.5}, {40000.0, 0.25}};
    for (const SampleFormat format : {SampleFormat::kCi16, SampleFormat::kCf32}) {
        const std::string path = dir / FormatName(format);
        OutputCommit files;
        std::string error;
        ResidualSink sink(files, path, format, error);
        ASSERT_TRUE(sink.Ok()) << error;
        ASSERT_TRUE(sink.Write(residual.data(), 2, error)) << error;
        // Commit comes after the last Write and before the file is read. The sink is still alive
        // at that point, so the samples must have reached the file without the help of its
        // destructor.
        ASSERT_TRUE(files.Commit(error)) << error;
        const std::string stored = ReadText(path);
        Bytes expected(static_cast<std::size_t>(2 * BytesPerSample(format)));
        // The conversion itself is checked in TheResidualIsStoredAsDefined; here it serves as the
        // reference, so that a difference points to the sink. As ci16 the parts are 1, -2, 32767
        // and 0.
        FromChainUnits(format, residual.data(), expected.data(), 2);
        EXPECT_EQ(stored, std::string(expected.begin(), expected.end())) << FormatName(format);
    }
}

} // namespace
} // namespace zel
