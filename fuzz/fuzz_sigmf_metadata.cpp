// Fuzz target: the SigMF metadata reader, and a recording it accepts as the run would take it.
//
// Decodes a metadata document: either the input's bytes as they are, or a document built from decoded members (the
// fields the reader uses with values of every JSON type, members repeated and reordered, captures in and out of
// order, extensions nested deep); then a dataset of decoded length and bytes, SAMPLE_RATE, --format and START.
// Checks the stated properties:
// - the reader, which keeps only its fields as the parser passes, gives what reading the whole parsed document
//   gives (the same recording, or the same refusal);
// - every message is one line of printable text;
// - an accepted recording's chunks ascend, start at sample 0 and at offsets within 64 bits that grow at least by
//   the samples between them;
// - once applied, the run's rate lies in 1 ... 2^31 - 1, and a dataset read through the sample source gives exactly
//   the samples Remaining() promised, without an error.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/sample_source.h"
#include "driver/sigmf_recording.h"
#include "fuzz_input.h"

namespace {

using zel::DataChunk;
using zel::SigmfRecording;
using zel::fuzz::FuzzInput;
using zel::fuzz::Require;
using Json = nlohmann::json;

// The folder the dataset is written to, made once.
const std::string& Folder() {
    // The lambda runs once, on the first call, so every input of the process shares one folder.
    // mkdtemp replaces the six X characters in pattern itself, which is why it gets a writable
    // buffer; if it fails, the files go straight into /tmp.
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-sigmf-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp");
    }();
    return folder;
}

// Refuses control bytes and DEL, so a newline or an escape sequence quoted from the input is
// caught, while bytes of 0x80 and above pass. An empty text also fails, because a refusal must say
// something. The conversion to unsigned char matters where char is signed: a byte of 0xC3 would
// otherwise be negative and count as below 0x20.
bool OneLine(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return !text.empty();
}

// ---- The reference: the whole document parsed, the fields taken from it -------------------------------------

bool WholeField(const Json& object, const char* key, std::int64_t& value) {
    // An absent field succeeds and leaves value as the caller set it, so the caller's initial
    // value is the default. The test also has to come first because operator[] on a const object
    // must not be given a missing key.
    if (!object.contains(key)) {
        return true;
    }
    const Json& v = object[key];
    // The parser stores a number without a sign as unsigned and one with a minus as signed, so -0
    // is accepted as 0 here, while -1 and the floating-point 96000.0 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return false;
    }
    const auto u = v.get<std::uint64_t>();
    // The largest value taken is (2^63 - 1) / 16 = 576460752303423487; one more is refused.
    // Number() produces both, to try the two sides of the limit.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)) {
        return false;
    }
    value = static_cast<std::int64_t>(u);
    return true;
}

// The checks stand in a fixed order and return at the first that fails, because a document with
// two faults has to give the same message here as from ParseSigmfMetadata. Moving a check changes
// which message wins.
std::optional<SigmfRecording> Reference(const std::string& text, const std::string& path, std::string& error) {
    SigmfRecording r;
    // The path must end in .sigmf-meta or .sigmf-data. Both endings have 11 characters, so cutting
    // the length of one also removes the other; a shorter path would make the subtraction wrap.
    const std::string base = path.substr(0, path.size() - std::strlen(".sigmf-meta"));
    r.metaPath = base + ".sigmf-meta";
    const std::string bad = "'" + r.metaPath + "' is not SigMF metadata: ";
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception. Where a member is repeated, the parsed object holds its last value, so the reader
    // has to let the last one win too.
    const Json meta = Json::parse(text, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) {
        error = bad + "not a JSON object";
        return std::nullopt;
    }
    if (!meta.contains("global") || !meta["global"].is_object()) {
        error = bad + "no global object";
        return std::nullopt;
    }
    const Json& global = meta["global"];
    if (!global.contains("core:datatype") || !global["core:datatype"].is_string()) {
        error = bad + "no core:datatype";
        return std::nullopt;
    }
    r.datatype = global["core:datatype"].get<std::string>();
    // A datatype that names no known format is no refusal at this point: format stays empty and
    // the recording is still returned.
    r.format = zel::FormatFromSigmfDatatype(r.datatype);
    if (global.contains("core:sample_rate")) {
        if (!global["core:sample_rate"].is_number()) {
            error = bad + "core:sample_rate is not a number";
            return std::nullopt;
        }
        r.sampleRate = global["core:sample_rate"].get<double>();
    }
    if (!WholeField(global, "core:trailing_bytes", r.trailingBytes) ||
        !WholeField(global, "core:num_channels", r.channels)) {
        error = bad + "core:trailing_bytes or core:num_channels is not a whole number";
        return std::nullopt;
    }
    // Any value that is not a boolean counts as false and refuses nothing, unlike the number
    // fields above.
    r.metadataOnly = global.contains("core:metadata_only") && global["core:metadata_only"].is_boolean() &&
                     global["core:metadata_only"].get<bool>();
    // A recording named by its data file keeps that path, and core:dataset is then not even looked
    // at, so a bad name there is no error. In the other case a name with a slash is refused, which
    // keeps the dataset in the metadata's folder.
    if (path.size() >= 11 && path.compare(path.size() - 11, 11, ".sigmf-data") == 0) {
        r.dataPath = path;
    } else if (global.contains("core:dataset") && global["core:dataset"].is_string()) {
        const std::string name = global["core:dataset"].get<std::string>();
        if (name.empty() || name.find('/') != std::string::npos) {
            error = bad + "core:dataset must name a file beside the metadata";
            return std::nullopt;
        }
        r.dataPath = (std::filesystem::path(r.metaPath).parent_path() / name).string();
    } else {
        r.dataPath = base + ".sigmf-data";
    }
    // Without a known format the offsets are counted at 1 byte per sample. LLVMFuzzerTestOneInput
    // takes the same value for its own check of the offsets, so the two have to change together.
    const std::int64_t bytesPerSample = r.format ? zel::BytesPerSample(*r.format) : 1;
    std::int64_t headers = 0;
    // Starting at -1 lets a first capture begin at sample 0 while the test below still refuses
    // equal starts.
    std::int64_t previousStart = -1;
    if (meta.contains("captures")) {
        if (!meta["captures"].is_array()) {
            error = bad + "captures is not an array";
            return std::nullopt;
        }
        for (const Json& capture : meta["captures"]) {
            // A capture without core:sample_start begins at 0. That is accepted for the first
            // capture, but a later one without it fails the order test.
            std::int64_t start = 0;
            std::int64_t header = 0;
            if (!capture.is_object() || !WholeField(capture, "core:sample_start", start) ||
                !WholeField(capture, "core:header_bytes", header)) {
                error = bad + "a capture without a whole core:sample_start or core:header_bytes";
                return std::nullopt;
            }
            if (start <= previousStart) {
                error = bad + "captures are not in ascending order of core:sample_start";
                return std::nullopt;
            }
            // r.captures is raised at the end of the loop body, so it is 0 only during the first
            // capture: a frequency in a later capture is not used, even when the first has none.
            if (r.captures == 0 && capture.contains("core:frequency") && capture["core:frequency"].is_number()) {
                r.frequency = capture["core:frequency"].get<double>();
            }
            previousStart = start;
            std::int64_t offset = 0;
            // Header bytes add up over the captures, the current one included, and each builtin
            // returns true on overflow. At 4 bytes per sample, captures at 0 and 100 with headers
            // of 16 and 8 get the offsets 0 + 16 = 16 and 400 + 24 = 424.
            if (__builtin_add_overflow(headers, header, &headers) ||
                __builtin_mul_overflow(start, bytesPerSample, &offset) ||
                __builtin_add_overflow(offset, headers, &offset)) {
                error = bad + "its captures reach beyond the largest file offset";
                return std::nullopt;
            }
            r.chunks.push_back(DataChunk{start, offset});
            ++r.captures;
        }
    }
    // Samples before the first capture still need a chunk, so a document without captures, or
    // whose first one starts at sample 50, gets a chunk at sample 0 and byte 0 in front.
    // r.captures does not count it.
    if (r.chunks.empty() || r.chunks.front().firstSample != 0) {
        r.chunks.insert(r.chunks.begin(), DataChunk{0, 0});
    }
    return r;
}

// Compares the bits, so 0.0 and -0.0 differ and equal NaN patterns agree. The test of a before the
// memcmp keeps two empty values from being dereferenced.
bool SameDouble(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

bool SameRecording(const SigmfRecording& a, const SigmfRecording& b) {
    if (a.chunks.size() != b.chunks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.chunks.size(); ++i) {
        if (a.chunks[i].firstSample != b.chunks[i].firstSample || a.chunks[i].byteOffset != b.chunks[i].byteOffset) {
            return false;
        }
    }
    return a.metaPath == b.metaPath && a.dataPath == b.dataPath && a.datatype == b.datatype && a.format == b.format &&
           SameDouble(a.sampleRate, b.sampleRate) && SameDouble(a.frequency, b.frequency) &&
           a.trailingBytes == b.trailingBytes && a.captures == b.captures && a.channels == b.channels &&
           a.metadataOnly == b.metadataOnly;
}

// ---- Documents built from decoded members -----------------------------------------------------------------------

const char* const kDatatypes[] = {"ci16_le",        "ci8",          "cu8", "cf32_le", "cf64_le", "ci16",
                                  "ci16\\u0000_le", "c\\nx\\u007f", ""};
// Object draws from this list with repetition, so a member written earlier by Global can come
// again with a value of another type.
const char* const kGlobalKeys[] = {"core:datatype",      "core:sample_rate", "core:trailing_bytes", "core:num_channels",
                                   "core:metadata_only", "core:dataset",     "core:version",        "x:other"};
const char* const kCaptureKeys[] = {"core:sample_start", "core:header_bytes", "core:frequency", "x:other"};

// Declared ahead because AnyValue and Container call each other.
std::string AnyValue(FuzzInput& in, int depth);

// Mostly the edges of the number rules: both sides of the whole-field limit, the largest unsigned
// 64-bit number, a negative zero, a whole value in floating-point form and a very small one.
std::string Number(FuzzInput& in) {
    switch (in.IntIn(0, 9)) {
    case 0:
        return std::to_string(in.IntIn(0, 300));
    case 1:
        return std::to_string(in.IntIn(-300, -1));
    case 2:
        return "576460752303423487"; // the largest whole field
    case 3:
        return "576460752303423488";
    case 4:
        return "18446744073709551615";
    case 5:
        return "-0";
    case 6:
        return "96000.0";
    case 7:
        return "1e-300";
    case 8:
        return std::to_string(in.Bits(8));
    default: {
        const double value = in.Sample() / 7.0;
        // JSON has no form for NaN or infinity, so such a sample is replaced by a number just
        // above 2^31 - 1. Printing it would spoil the syntax of the whole document.
        if (!std::isfinite(value)) {
            return "2147483647.5";
        }
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }
    }
}

std::string Text(FuzzInput& in) {
    switch (in.IntIn(0, 3)) {
    case 0:
        // The entries are put between the quotes unchanged. Their escapes are JSON escapes, which
        // the parser turns into a NUL, a newline or a DEL, so a message that quotes the datatype
        // is put to the OneLine test.
        return "\"" + std::string(kDatatypes[in.IntIn(0, std::ssize(kDatatypes) - 1)]) + "\"";
    case 1:
        return "\"rec.sigmf-data\"";
    case 2:
        return "\"../elsewhere\"";
    default:
        return "\"" + std::string(static_cast<std::size_t>(in.IntIn(0, 80)), 'x') + "\"";
    }
}

std::string Container(FuzzInput& in, int depth, bool object) {
    std::string text(1, object ? '{' : '[');
    // Beyond depth 3 a container has at most one member, so the text can still go deeper but no
    // longer branches. The four possible keys make repeated members likely.
    const auto members = in.IntIn(0, depth > 3 ? 1 : 3);
    for (std::int64_t k = 0; k < members; ++k) {
        text += k > 0 ? ", " : "";
        if (object) {
            text += "\"k" + std::to_string(in.IntIn(0, 3)) + "\": ";
        }
        text += AnyValue(in, depth + 1);
    }
    return text + (object ? '}' : ']');
}

std::string AnyValue(FuzzInput& in, int depth) {
    switch (in.IntIn(0, 7)) {
    case 0:
        return "null";
    case 1:
        return in.Flag() ? "true" : "false";
    case 2:
    case 3:
        return Number(in);
    case 4:
        return Text(in);
    case 5:
        return Container(in, depth, true);
    case 6:
        return Container(in, depth, false);
    default: {
        // An extension nested deep.
        const auto levels = static_cast<std::size_t>(in.IntIn(1, 3000));
        // Gives balanced brackets such as [[[]]] for 3 levels. This is the only source of really
        // deep nesting and does not recurse here, so it costs the generator no stack.
        return std::string(levels, '[') + std::string(levels, ']');
    }
    }
}

template <std::size_t N>
std::string Object(FuzzInput& in, const char* const (&keys)[N], int members) {
    // With no members the result is {}, two characters long; Global and Captures rely on that
    // length to tell that there is nothing to add.
    std::string text = "{";
    for (int k = 0; k < members; ++k) {
        text += k > 0 ? ", " : "";
        text += "\"" + std::string(keys[in.IntIn(0, static_cast<std::int64_t>(N) - 1)]) + "\": ";
        // One value in three is of any type; the rest are split between numbers and texts, the
        // types the known fields use.
        text += in.IntIn(0, 2) == 0 ? AnyValue(in, 3) : in.Flag() ? Number(in) : Text(in);
    }
    return text + "}";
}

// A global object mostly as a recording's: a datatype, a rate, a few of the other fields, then anything.
std::string Global(FuzzInput& in) {
    if (in.IntIn(0, 15) == 0) {
        return AnyValue(in, 1);
    }
    std::string text = "{\"core:datatype\": ";
    // The indices 0 to 3 cover the first four names of kDatatypes, so the order of that list
    // matters. One time in eight Text gives any of the names or another string.
    text += in.IntIn(0, 7) > 0 ? "\"" + std::string(kDatatypes[in.IntIn(0, 3)]) + "\"" : Text(in);
    // Two of the rates are not whole and one lies below 1, which puts the 1 ... 2^31 - 1 check of
    // the applied rate to work.
    const char* const rates[] = {"96000", "2400000.4", "1000", "0.5"};
    if (in.IntIn(0, 7) > 0) {
        text += ", \"core:sample_rate\": " + (in.IntIn(0, 3) > 0 ? std::string(rates[in.IntIn(0, 3)]) : Number(in));
    }
    if (in.Flag()) {
        text += ", \"core:trailing_bytes\": " + (in.IntIn(0, 3) > 0 ? std::to_string(in.IntIn(0, 64)) : Number(in));
    }
    if (in.IntIn(0, 3) == 0) {
        text += ", \"core:num_channels\": " + (in.Flag() ? std::string("1") : Number(in));
    }
    if (in.IntIn(0, 7) == 0) {
        text += ", \"core:metadata_only\": " + AnyValue(in, 2);
    }
    if (in.IntIn(0, 7) == 0) {
        text += ", \"core:dataset\": " + Text(in);
    }
    const std::string rest = Object(in, kGlobalKeys, static_cast<int>(in.IntIn(0, 7) == 0 ? in.IntIn(1, 4) : 0));
    // Joins two objects into one: dropping the opening brace of rest leaves its members and the
    // closing brace. An empty rest adds just the brace.
    return text + (rest.size() > 2 ? ", " + rest.substr(1) : "}");
}

std::string Captures(FuzzInput& in) {
    if (in.IntIn(0, 15) == 0) {
        return AnyValue(in, 1);
    }
    std::string text = "[";
    const auto captures = in.IntIn(0, 12);
    // Each step adds 1 to 60, or 0 to 60 for the first capture. One time in 32 it also takes away
    // 61, which makes the step negative, so the start falls behind the one before, or below 0 for
    // the first.
    std::int64_t start = 0;
    for (std::int64_t c = 0; c < captures; ++c) {
        text += c > 0 ? ", " : "";
        // Such an element may be no object at all. It leaves start as it is, so the captures after
        // it go on ascending.
        if (in.IntIn(0, 31) == 0) {
            text += AnyValue(in, 2);
            continue;
        }
        // Mostly ascending starts with small headers, sometimes anything.
        start += in.IntIn(c == 0 ? 0 : 1, 60) - (in.IntIn(0, 31) == 0 ? 61 : 0);
        text += "{\"core:sample_start\": " + (in.IntIn(0, 15) == 0 ? Number(in) : std::to_string(start));
        if (in.Flag()) {
            text += ", \"core:header_bytes\": " + (in.IntIn(0, 15) == 0 ? Number(in) : std::to_string(in.IntIn(0, 64)));
        }
        // The extra member may repeat core:sample_start or core:header_bytes, so the value written
        // above is not certain to be the one that counts.
        const std::string rest = Object(in, kCaptureKeys, static_cast<int>(in.IntIn(0, 3) == 0 ? 1 : 0));
        text += rest.size() > 2 ? ", " + rest.substr(1) : "}";
    }
    return text + "]";
}

// A document: mostly a global object and captures, in either order, sometimes repeated or with other members.
std::string Document(FuzzInput& in) {
    std::string text = "{";
    const auto members = in.IntIn(0, 7) == 0 ? in.IntIn(0, 5) : 2;
    const bool capturesFirst = in.IntIn(0, 3) == 0;
    for (std::int64_t m = 0; m < members; ++m) {
        text += m > 0 ? ", " : "";
        // With two members the comparison gives 0 or 1: if capturesFirst is true, m = 0 gives 1
        // (captures) and m = 1 gives 0 (global), and the reverse if it is false. With any other
        // number each member's kind is drawn freely, so both may be missing or repeated.
        const std::int64_t kind = members == 2 && m < 2 ? (m == 0) == capturesFirst : in.IntIn(0, 2);
        if (kind == 0) {
            text += "\"global\": " + Global(in);
        } else if (kind == 1) {
            text += "\"captures\": " + Captures(in);
        } else {
            text += "\"annotations\": " + AnyValue(in, 1);
        }
    }
    return text + (in.IntIn(0, 31) == 0 ? "" : "}"); // sometimes cut short
}

} // namespace

// Builds one document, compares the reader with Reference, then takes an accepted recording on
// through ApplySigmfRecording and the sample source. Each stage returns early on a refusal, once
// its message has been checked, since what follows needs the accepted result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const bool raw = in.IntIn(0, 7) == 0;
    // A raw document is the whole input, including the bytes from which the decisions before and
    // after are drawn, so a JSON file can serve as an input unchanged.
    const std::string text = raw ? std::string(reinterpret_cast<const char*>(data), size) : Document(in);
    const bool byData = in.Flag(); // the recording named by its dataset (whose name then fixes the data file)
    const std::string path = Folder() + (byData ? "/rec.sigmf-data" : "/rec.sigmf-meta");

    std::string error;
    const std::optional<SigmfRecording> read = zel::ParseSigmfMetadata(text, path, error);
    std::string expectedError;
    const std::optional<SigmfRecording> expected = Reference(text, path, expectedError);
    Require(read.has_value() == expected.has_value());
    if (!read) {
        Require(error == expectedError);
        Require(OneLine(error));
        return 0;
    }
    Require(SameRecording(*read, *expected));
    const SigmfRecording& r = *read;
    Require(!r.chunks.empty() && r.chunks.front().firstSample == 0);
    const std::int64_t bytesPerSample = r.format ? zel::BytesPerSample(*r.format) : 1;
    for (std::size_t i = 1; i < r.chunks.size(); ++i) {
        Require(r.chunks[i].firstSample > r.chunks[i - 1].firstSample);
        const std::int64_t between = r.chunks[i].firstSample - r.chunks[i - 1].firstSample;
        // The offsets may grow by more than the samples between them, since headers lie there too,
        // but not by less, or two chunks would share bytes of the file.
        Require(r.chunks[i].byteOffset - r.chunks[i - 1].byteOffset >= between * bytesPerSample);
    }
    Require(r.trailingBytes >= 0);
    Require(std::filesystem::path(r.dataPath).parent_path() == std::filesystem::path(r.metaPath).parent_path());

    // As the run takes it.
    zel::RunSettings settings;
    settings.inputPath = path;
    // Three times in four the rate is 0, which leaves it to the metadata. The others are 96000 or
    // a number from -1 to 3000000000, on both sides of the 32-bit range.
    settings.sampleRate = in.IntIn(0, 3) > 0 ? 0 : in.Flag() ? 96000 : in.IntIn(-1, 3000000000LL);
    if (in.IntIn(0, 3) == 0) {
        settings.input.format = static_cast<zel::SampleFormat>(in.IntIn(0, 3));
        settings.input.formatGiven = true;
    }
    settings.startSample = in.IntIn(0, 300);
    // Kept because ApplySigmfRecording may write settings.sampleRate, and the range check below is
    // meant for a rate that came from the metadata. A rate given as -1 is not held to it.
    const std::int64_t givenRate = settings.sampleRate;
    const std::string problem = zel::ApplySigmfRecording(r, settings);
    if (!problem.empty()) {
        Require(OneLine(problem));
        return 0;
    }
    Require(givenRate != 0 || (settings.sampleRate >= 1 && settings.sampleRate <= 2147483647));
    // Needs r.format to be set, so it depends on ApplySigmfRecording having refused a recording
    // whose datatype is unknown.
    Require(settings.input.format == *r.format);
    if (!byData) {
        return 0; // its dataset may be any file of the folder: only a dataset of the one name is written
    }
    std::vector<char> dataset(static_cast<std::size_t>(in.IntIn(0, 3000)));
    for (char& byte : dataset) {
        byte = static_cast<char>(in.Bits(1));
    }
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before OpenSampleSource opens it. Truncating removes what an earlier input left there.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(dataset.data(), static_cast<std::streamsize>(dataset.size()));
    const std::unique_ptr<zel::SampleSource> source = zel::OpenSampleSource(settings, error, nullptr);
    if (!source) {
        Require(OneLine(error));
        return 0;
    }
    const std::int64_t remaining = source->Remaining();
    // The division drops an incomplete sample at the end of the file: 10 bytes at 4 bytes per
    // sample allow at most 2.
    Require(remaining >= 0 && remaining <= static_cast<std::int64_t>(dataset.size()) / bytesPerSample);
    std::vector<zel::ComplexValue> samples(64);
    std::int64_t total = 0;
    for (;;) {
        const std::int64_t got = source->Read(samples.data(), 64, error);
        Require(got >= 0);
        total += got;
        // A read shorter than asked for marks the end. When the total is a multiple of 64, one
        // more read has to give 0: 128 samples come as 64, 64 and 0.
        if (got < 64) {
            break;
        }
    }
    Require(total == remaining && source->Remaining() == 0);
    return 0;
}
