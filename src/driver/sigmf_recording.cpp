#include "driver/sigmf_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

namespace zel {
namespace {

using Json = nlohmann::json;

bool EndsWith(const std::string& text, const std::string& ending) {
    // The length is compared first, since the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Text of the metadata as a message quotes it: control characters (a NUL, a newline) as \xNN, so that the message
// stays one whole line, and at most kShown bytes of it (cut at a character's start) followed by "...".
std::string Printable(const std::string& text) {
    constexpr std::size_t kShown = 60;
    std::size_t shown = std::min(text.size(), kShown);
    while (shown < text.size() && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
        --shown; // not inside a UTF-8 sequence
    }
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return shown < text.size() ? out + "..." : out;
}

// One value of the metadata that the reader looks at, as the parser gave it.
struct Value {
    enum class Kind { kAbsent, kOther, kBoolean, kInteger, kUnsigned, kFloat, kString };
    Kind kind = Kind::kAbsent;
    bool boolean = false;
    std::int64_t integer = 0; // kInteger: a negative number (or -0)
    std::uint64_t whole = 0;  // kUnsigned
    double number = 0.0;      // kFloat
    std::string text;         // kString

    static Value Of(Kind kind) {
        Value value;
        value.kind = kind;
        return value;
    }
    bool IsNumber() const { return kind == Kind::kInteger || kind == Kind::kUnsigned || kind == Kind::kFloat; }
    double AsDouble() const {
        return kind == Kind::kUnsigned  ? static_cast<double>(whole)
               : kind == Kind::kInteger ? static_cast<double>(integer)
                                        : number;
    }
};

// A non-negative whole number of at most 2^59 - 1 (so that sums of a few stay far from overflow), into value; true
// also when the field is absent (value unchanged), false when it is there and not one.
bool WholeField(const Value& v, std::int64_t& value) {
    std::uint64_t u = 0;
    if (v.kind == Value::Kind::kAbsent) {
        return true;
    }
    if (v.kind == Value::Kind::kUnsigned) {
        u = v.whole;
    } else if (v.kind == Value::Kind::kInteger && v.integer >= 0) {
        u = static_cast<std::uint64_t>(v.integer);
    } else {
        return false;
    }
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)) {
        return false;
    }
    value = static_cast<std::int64_t>(u);
    return true;
}

enum GlobalField { kDatatype, kSampleRate, kTrailingBytes, kNumChannels, kMetadataOnly, kDataset, kGlobalFields };
constexpr const char* kGlobalKeys[kGlobalFields] = {"core:datatype",     "core:sample_rate",   "core:trailing_bytes",
                                                    "core:num_channels", "core:metadata_only", "core:dataset"};
enum CaptureField { kSampleStart, kHeaderBytes, kFrequency, kCaptureFields };
constexpr const char* kCaptureKeys[kCaptureFields] = {"core:sample_start", "core:header_bytes", "core:frequency"};

template <std::size_t N>
int KeyIndex(const std::string& key, const char* const (&keys)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == keys[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// What the metadata holds of the fields read, gathered as the parser passes over the text (its SAX events):
// nothing else of the document is kept, so that the memory taken grows with the captures (16 bytes each) and not
// with the rest, however large or deeply nested. As a parsed document would, a repeated key counts with its last
// value (a repeated "global" or "captures" replaces the earlier one as a whole).
class MetadataReader final : public nlohmann::json_sax<Json> {
public:
    enum class Kind { kAbsent, kOther, kContainer }; // a member's value: absent, of another type, the one expected

    bool rootIsObject = false;
    Kind global = Kind::kAbsent;             // kContainer: an object
    std::array<Value, kGlobalFields> fields; // global's members read
    Kind captures = Kind::kAbsent;           // kContainer: an array
    std::vector<DataChunk> starts;           // per capture read: {core:sample_start, core:header_bytes}
    std::optional<double> frequency;         // the first capture's core:frequency
    std::string captureProblem;              // why a capture is not read (the later ones are not looked at)

    bool null() override { return Scalar(Value::Of(Value::Kind::kOther)); }
    bool boolean(bool v) override {
        Value value = Value::Of(Value::Kind::kBoolean);
        value.boolean = v;
        return Scalar(std::move(value));
    }
    bool number_integer(number_integer_t v) override {
        Value value = Value::Of(Value::Kind::kInteger);
        value.integer = v;
        return Scalar(std::move(value));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value = Value::Of(Value::Kind::kUnsigned);
        value.whole = v;
        return Scalar(std::move(value));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Value value = Value::Of(Value::Kind::kFloat);
        value.number = v;
        return Scalar(std::move(value));
    }
    bool string(string_t& v) override {
        if (skipped_ > 0 || !Wanted()) {
            return Scalar(Value::Of(Value::Kind::kOther)); // not copied
        }
        Value value = Value::Of(Value::Kind::kString);
        value.text = std::move(v);
        return Scalar(std::move(value));
    }
    bool binary(binary_t&) override { return Scalar(Value::Of(Value::Kind::kOther)); }
    bool start_object(std::size_t) override { return Open(true); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override {
        if (skipped_ == 0) {
            key_ = place_ == Place::kRoot      ? (name == "global"     ? 0
                                                  : name == "captures" ? 1
                                                                       : -1)
                   : place_ == Place::kGlobal  ? KeyIndex(name, kGlobalKeys)
                   : place_ == Place::kCapture ? KeyIndex(name, kCaptureKeys)
                                               : -1;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The innermost container the reader looks into; deeper ones (or those of members not read) are only counted.
    enum class Place { kOutside, kRoot, kGlobal, kCaptures, kCapture };

    // Whether the value at the parser's place is one the reader keeps.
    bool Wanted() const { return (place_ == Place::kGlobal || place_ == Place::kCapture) && key_ >= 0; }

    bool Scalar(Value value) {
        if (skipped_ > 0) {
            return true;
        }
        switch (place_) {
        case Place::kOutside:
            return false; // the document is not an object: nothing more to read
        case Place::kRoot:
            if (key_ == 0) {
                global = Kind::kOther;
            } else if (key_ == 1) {
                ResetCaptures(Kind::kOther);
            }
            return true;
        case Place::kGlobal:
            if (key_ >= 0) {
                fields[static_cast<std::size_t>(key_)] = std::move(value);
            }
            return true;
        case Place::kCaptures:
            NotACapture();
            return true;
        case Place::kCapture:
            if (key_ >= 0) {
                capture_[static_cast<std::size_t>(key_)] = std::move(value);
            }
            return true;
        }
        return true;
    }

    bool Open(bool object) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        switch (place_) {
        case Place::kOutside:
            if (!object) {
                return false; // the document is not an object
            }
            rootIsObject = true;
            place_ = Place::kRoot;
            return true;
        case Place::kRoot:
            if (key_ == 0 && object) {
                global = Kind::kContainer;
                fields = {};
                place_ = Place::kGlobal;
                return true;
            }
            if (key_ == 1 && !object) {
                ResetCaptures(Kind::kContainer);
                place_ = Place::kCaptures;
                return true;
            }
            if (key_ == 0) {
                global = Kind::kOther;
            } else if (key_ == 1) {
                ResetCaptures(Kind::kOther);
            }
            break;
        case Place::kGlobal:
            if (key_ >= 0) {
                fields[static_cast<std::size_t>(key_)] = Value::Of(Value::Kind::kOther);
            }
            break;
        case Place::kCaptures:
            if (object) {
                capture_ = {};
                place_ = Place::kCapture;
                return true;
            }
            NotACapture();
            break;
        case Place::kCapture:
            if (key_ >= 0) {
                capture_[static_cast<std::size_t>(key_)] = Value::Of(Value::Kind::kOther);
            }
            break;
        }
        skipped_ = 1;
        return true;
    }

    bool Close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        switch (place_) {
        case Place::kCapture:
            EndCapture();
            place_ = Place::kCaptures;
            break;
        case Place::kGlobal:
        case Place::kCaptures:
            place_ = Place::kRoot;
            break;
        case Place::kRoot:
        case Place::kOutside:
            place_ = Place::kOutside;
            break;
        }
        key_ = -1;
        return true;
    }

    void ResetCaptures(Kind kind) {
        captures = kind;
        starts.clear();
        frequency.reset();
        captureProblem.clear();
        previousStart_ = -1;
    }

    void NotACapture() {
        if (captureProblem.empty()) {
            captureProblem = "a capture without a whole core:sample_start or core:header_bytes";
        }
    }

    void EndCapture() {
        if (!captureProblem.empty()) {
            return;
        }
        std::int64_t start = 0;
        std::int64_t header = 0;
        if (!WholeField(capture_[kSampleStart], start) || !WholeField(capture_[kHeaderBytes], header)) {
            NotACapture();
            return;
        }
        if (start <= previousStart_) {
            captureProblem = "captures are not in ascending order of core:sample_start";
            return;
        }
        if (starts.empty() && capture_[kFrequency].IsNumber()) {
            frequency = capture_[kFrequency].AsDouble();
        }
        previousStart_ = start;
        starts.push_back(DataChunk{start, header});
    }

    Place place_ = Place::kOutside;
    int key_ = -1;    // the member being read at place_: an index into its keys, or -1 (not read)
    int skipped_ = 0; // containers open below place_ that are not looked into
    std::array<Value, kCaptureFields> capture_; // the capture being read
    std::int64_t previousStart_ = -1;
};

// The metadata file's text: refused when it is not a regular file or longer than kMaxSigmfMetadataBytes.
bool ReadMetadataText(const std::string& path, std::string& text, std::string& error) {
    const std::string quoted = "'" + path + "'";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open " + quoted + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = quoted + " is not a regular file";
        return false;
    }
    const auto tooLong = [&](std::int64_t bytes) {
        error = quoted + " is " + std::to_string(bytes) + " bytes long; zelcancel reads SigMF metadata of at most " +
                std::to_string(kMaxSigmfMetadataBytes >> 20) + " MiB";
        return false;
    };
    if (static_cast<std::int64_t>(st.st_size) > kMaxSigmfMetadataBytes) {
        return tooLong(static_cast<std::int64_t>(st.st_size));
    }
    // Non-blocking, should the name have become a FIFO since it was looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + quoted + ": " + std::strerror(errno);
        return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        error = quoted + " is not a regular file";
        return false;
    }
    // A byte more than the limit allows tells a file that grew meanwhile.
    text.resize(static_cast<std::size_t>(std::min<std::int64_t>(opened.st_size, kMaxSigmfMetadataBytes)) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (static_cast<std::int64_t>(done) > kMaxSigmfMetadataBytes) {
                ::close(fd);
                return tooLong(static_cast<std::int64_t>(done));
            }
            text.resize(std::min<std::size_t>(2 * done, static_cast<std::size_t>(kMaxSigmfMetadataBytes) + 1));
        }
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read " + quoted + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(done);
    return true;
}

} // namespace

bool IsSigmfName(const std::string& path) { return EndsWith(path, ".sigmf-meta") || EndsWith(path, ".sigmf-data"); }

std::optional<SigmfRecording> ReadSigmfRecording(const std::string& path, std::string& error) {
    const std::string metaPath = path.substr(0, path.size() - std::strlen(".sigmf-meta")) + ".sigmf-meta";
    std::string text;
    if (!ReadMetadataText(metaPath, text, error)) {
        return std::nullopt;
    }
    return ParseSigmfMetadata(text, path, error);
}

std::optional<SigmfRecording> ParseSigmfMetadata(const std::string& text, const std::string& path, std::string& error) {
    SigmfRecording r;
    const std::string base = path.substr(0, path.size() - std::strlen(".sigmf-meta"));
    r.metaPath = base + ".sigmf-meta";
    const std::string bad = "'" + r.metaPath + "' is not SigMF metadata: ";
    MetadataReader meta;
    const bool parsed = Json::sax_parse(text, &meta);
    if (!parsed || !meta.rootIsObject) {
        error = bad + "not a JSON object";
        return std::nullopt;
    }
    if (meta.global != MetadataReader::Kind::kContainer) {
        error = bad + "no global object";
        return std::nullopt;
    }
    const auto& field = meta.fields;
    if (field[kDatatype].kind != Value::Kind::kString) {
        error = bad + "no core:datatype";
        return std::nullopt;
    }
    r.datatype = field[kDatatype].text;
    r.format = FormatFromSigmfDatatype(r.datatype);
    if (field[kSampleRate].kind != Value::Kind::kAbsent) {
        if (!field[kSampleRate].IsNumber()) {
            error = bad + "core:sample_rate is not a number";
            return std::nullopt;
        }
        r.sampleRate = field[kSampleRate].AsDouble();
    }
    if (!WholeField(field[kTrailingBytes], r.trailingBytes) || !WholeField(field[kNumChannels], r.channels)) {
        error = bad + "core:trailing_bytes or core:num_channels is not a whole number";
        return std::nullopt;
    }
    r.metadataOnly = field[kMetadataOnly].kind == Value::Kind::kBoolean && field[kMetadataOnly].boolean;

    // The samples: a conforming dataset beside the metadata, or the file core:dataset names (in the same folder).
    if (EndsWith(path, ".sigmf-data")) {
        r.dataPath = path;
    } else if (field[kDataset].kind == Value::Kind::kString) {
        const std::string& name = field[kDataset].text;
        if (name.empty() || name.find('/') != std::string::npos) {
            error = bad + "core:dataset must name a file beside the metadata";
            return std::nullopt;
        }
        r.dataPath = (std::filesystem::path(r.metaPath).parent_path() / name).string();
    } else {
        r.dataPath = base + ".sigmf-data";
    }

    if (meta.captures == MetadataReader::Kind::kOther) {
        error = bad + "captures is not an array";
        return std::nullopt;
    }
    // Chunk i starts at byte core:sample_start * the sample size + the header bytes up to and including its own.
    // Every offset must fit a file offset: the sums are checked (a start and a header are each at most 2^59, but
    // their sums over the captures are not).
    const std::int64_t bytesPerSample = r.format ? BytesPerSample(*r.format) : 1;
    std::int64_t headers = 0;
    r.chunks.reserve(meta.starts.size() + 1);
    for (const DataChunk& capture : meta.starts) {
        const std::int64_t start = capture.firstSample;
        std::int64_t offset = 0;
        if (__builtin_add_overflow(headers, capture.byteOffset, &headers) ||
            __builtin_mul_overflow(start, bytesPerSample, &offset) ||
            __builtin_add_overflow(offset, headers, &offset)) {
            error = bad + "its captures reach beyond the largest file offset";
            return std::nullopt;
        }
        r.chunks.push_back(DataChunk{start, offset});
    }
    if (!meta.captureProblem.empty()) {
        error = bad + meta.captureProblem;
        return std::nullopt;
    }
    r.captures = meta.starts.size();
    r.frequency = meta.frequency;
    r.carried = std::make_shared<const SigmfCarried>(ReadCarriedMetadata(text));
    if (r.chunks.empty() || r.chunks.front().firstSample != 0) {
        // Samples before the first capture lie at the start of the file.
        r.chunks.insert(r.chunks.begin(), DataChunk{0, 0});
    }
    return r;
}

std::string ApplySigmfRecording(const SigmfRecording& r, RunSettings& s) {
    const std::string quoted = "'" + r.metaPath + "'";
    if (!r.format) {
        return quoted + " holds samples of type '" + Printable(r.datatype) +
               "'; zelcancel reads ci16_le, ci8, cu8 and cf32_le";
    }
    if (r.channels != 1) {
        return quoted + " holds " + std::to_string(r.channels) + " channels; zelcancel reads one";
    }
    if (r.metadataOnly) {
        return quoted + " has no samples (core:metadata_only)";
    }
    if (s.input.formatGiven && s.input.format != *r.format) {
        return std::string("--format ") + FormatName(s.input.format) + " is not the recording's datatype '" +
               Printable(r.datatype) + "'";
    }
    if (s.sampleRate == 0) {
        if (!r.sampleRate) {
            return quoted + " gives no core:sample_rate; give SAMPLE_RATE";
        }
        const double rate = *r.sampleRate;
        // Below 1 Hz no whole rate is near it to suggest.
        if (!(rate >= 1.0) || rate > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            return quoted + " gives a sample rate of " + Number(rate) + " Hz, which zelcancel cannot use";
        }
        if (rate != std::floor(rate)) {
            return quoted + " gives a sample rate of " + Number(rate) +
                   " Hz, not a whole number; give SAMPLE_RATE (" + Number(std::floor(rate)) + " or " +
                   Number(std::ceil(rate)) + ")";
        }
        s.sampleRate = static_cast<std::int64_t>(rate);
    } else if (s.sampleRate > 0 && r.sampleRate) {
        const double given = static_cast<double>(s.sampleRate);
        const double rate = *r.sampleRate;
        const bool agrees = rate == std::floor(rate) ? given == rate : std::fabs(given - rate) < 1.0;
        if (!agrees) {
            return "SAMPLE_RATE " + std::to_string(s.sampleRate) + " is not the recording's sample rate (" +
                   Number(rate) + " Hz in " + quoted + "); give 0 to take it";
        }
    }
    s.input.format = *r.format;
    s.input.dataPath = r.dataPath;
    s.input.chunks = r.chunks;
    s.input.trailingBytes = r.trailingBytes;
    s.input.centreFrequency = r.frequency;
    s.input.sigmf = r.carried;
    return {};
}

} // namespace zel
