/*
 * Builds the metadata that describes a residual and, when the input was itself a SigMF recording,
 * merges that recording's fields into it. SigmfMetadata first writes the residual's own global
 * fields, one capture and one annotation; CarryOver then edits that document in place, so its
 * three top-level keys and our version, description and recorder must already be there. Positions
 * move from the recording's numbering to the residual's by subtracting the residual's first
 * sample. Capture times move by the matching number of nanoseconds, through a day count that
 * handles month, year and leap-day changes.
 */
#include "report/sigmf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "driver/sigmf_carried.h"

namespace zel {
namespace {

// Ten significant digits without trailing zeros, so 1250000.0 reads "1250000" and 0.5 reads "0.5".
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

using Json = nlohmann::ordered_json;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no later month.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Integer division truncates toward
    // zero, so negative years are lowered by 399 first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March: the 153/5 slope reproduces the 31 and 30 day months, giving 0 for March,
    // 31 for April, 61 for May and 306 for January.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. That date
    // checks it: era 4 gives 584388, the day within the era is 135080, and the sum less 719468 is
    // 0.
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same eras and March-based years; the two must keep the
// same constants.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far before dividing by 365. The last term keeps the era's
    // final day, 146096, in year 399 instead of starting a year 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so 10 and 11 are January and February, which the last line
    // puts into the following civil year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

} // namespace

std::optional<std::string> ShiftedDatetime(const std::string& text, std::int64_t nanoseconds) {
    // YYYY-MM-DDTHH:MM:SS[.fraction] then the zone as written (Z, +hh:mm, ...), which the shift keeps.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n stores how many characters were consumed; requiring 19 rejects shortened fields such as
    // "2024-5-1". A second of 60 is let through for leap seconds, and when shifted it counts as
    // the first second of the next minute.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t p = 19;
    std::string digits;
    if (p < text.size() && text[p] == '.') {
        for (++p; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p) {
            digits += text[p];
        }
        if (digits.empty()) {
            return std::nullopt;
        }
    }
    const std::string zone = text.substr(p);
    // A zero shift returns the text untouched, before any arithmetic that could fail on a date far
    // from 1970.
    if (nanoseconds == 0) {
        return text;
    }
    // The first nine digits count in nanoseconds; any beyond them stay as they are.
    std::string nanoDigits = digits.substr(0, std::min<std::size_t>(digits.size(), 9));
    const std::string beyond = digits.size() > 9 ? digits.substr(9) : std::string();
    // Padding on the right turns a decimal fraction into nanoseconds: "5" becomes "500000000",
    // half a second. No digits at all become zero.
    nanoDigits.resize(9, '0');
    const std::int64_t fraction = std::stoll(nanoDigits);
    constexpr std::int64_t kBillion = 1000000000;
    const std::int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    std::int64_t total = 0;
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970. A date or
    // shift beyond that returns nothing instead of a wrapped time.
    if (__builtin_mul_overflow(seconds, kBillion, &total) || __builtin_add_overflow(total, fraction, &total) ||
        __builtin_add_overflow(total, nanoseconds, &total)) {
        return std::nullopt;
    }
    std::int64_t whole = total / kBillion;
    std::int64_t nanos = total % kBillion;
    // Division truncates toward zero, so times before 1970 need a borrow to keep the remainder
    // non-negative: -1 ns becomes second -1 with 999999999 ns. The split into days below does the
    // same.
    if (nanos < 0) {
        nanos += kBillion;
        --whole;
    }
    std::int64_t days = whole / 86400;
    std::int64_t inDay = whole % 86400;
    if (inDay < 0) {
        inDay += 86400;
        --days;
    }
    std::int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    if (y < 0 || y > 9999) {
        return std::nullopt;
    }
    // The precision given, and as much more as the shift needs: milli-, micro- or nanoseconds.
    std::size_t shown = digits.size();
    // The fewest digits that hold the shift exactly: 250 ms needs 3, 250 us needs 6 and 250 ns
    // needs 9.
    const std::size_t needed = nanoseconds % kBillion == 0  ? 0
                               : nanoseconds % 1000000 == 0 ? 3
                               : nanoseconds % 1000 == 0    ? 6
                                                            : 9;
    shown = std::max(shown, needed);
    char head[32];
    std::snprintf(head, sizeof head, "%04lld-%02d-%02dT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                  static_cast<long long>(inDay % 60));
    std::string out = head;
    if (shown > 0) {
        char nine[16];
        std::snprintf(nine, sizeof nine, "%09lld", static_cast<long long>(nanos));
        std::string fractionText = std::string(nine) + beyond;
        // Cuts the fraction to the chosen length. What is cut is zeros, since neither the given
        // time nor the shift has finer digits: "00.5" moved by 250 ms is written "00.750".
        fractionText.resize(shown, '0');
        out += "." + fractionText;
    }
    return out + zone;
}

// Compares the parts as numbers, so 1.10.0 ranks above 1.9.0, which a text comparison would
// reverse. When neither text parses the result is b, so the caller passes the version it can rely
// on second.
std::string HigherVersion(const std::string& a, const std::string& b) {
    const auto parse = [](const std::string& v, std::array<long long, 3>& parts) {
        // The consumed length must equal the whole text, so a suffix such as "1.0.0-rc" makes the
        // version unreadable.
        int used = 0;
        return std::sscanf(v.c_str(), "%lld.%lld.%lld%n", &parts[0], &parts[1], &parts[2], &used) == 3 &&
               static_cast<std::size_t>(used) == v.size() && parts[0] >= 0 && parts[1] >= 0 && parts[2] >= 0;
    };
    std::array<long long, 3> pa{}, pb{};
    if (!parse(a, pa)) {
        return b;
    }
    if (!parse(b, pb)) {
        return a;
    }
    return pa < pb ? b : a;
}

// Replaces just the last extension: "take.1.iq" gives "take.1.sigmf-meta".
std::string SigmfMetaPath(const std::string& outputPath) {
    return std::filesystem::path(outputPath).replace_extension(".sigmf-meta").string();
}

// The comparison is case-sensitive, unlike the report's test for ".jsonl".
bool IsConformingDataset(const std::string& outputPath) {
    return std::filesystem::path(outputPath).extension() == ".sigmf-data";
}

namespace {

// The unsigned whole number a segment's field holds.
std::optional<std::int64_t> WholeOf(const Json& segment, const char* key) {
    const auto it = segment.find(key);
    // The JSON library stores a parsed non-negative integer as unsigned, so negative numbers,
    // fractions and even 5.0 are refused here.
    if (it == segment.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto value = it->get<std::uint64_t>();
    // Limiting each value to half the signed range lets a start and a count be added without
    // overflow.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// The recording's fields that hold for its residual, merged into the residual's own metadata.
void CarryOver(const SigmfCarried& in, const RunSettings& s, std::int64_t written,
               std::optional<std::int64_t> firstSample, Json& meta) {
    // This reference points into meta, whose ordered form keeps its members in a vector. Adding a
    // new top-level key could move them and leave the reference dangling; captures and annotations
    // are therefore expected to exist already.
    Json& global = meta["global"];
    // Fields of the recording's samples that are not the residual's: its format, checksum, layout and the
    // identifiers of its data and metadata; the residual's own values replace the rest of ours.
    static const char* const kNotCarried[] = {
        "core:datatype",   "core:sample_rate",    "core:version",       "core:dataset",  "core:sha512",
        "core:offset",     "core:trailing_bytes", "core:metadata_only", "core:data_doi", "core:meta_doi",
        "core:collection", "core:description",    "core:recorder"};
    // Every key SigmfMetadata puts into global is on the list above, so a carried field cannot
    // overwrite one of ours.
    for (const auto& item : in.global.items()) {
        const std::string& key = item.key(); // a name, not a structured binding: lambdas cannot take those (clang 14)
        if (std::find_if(std::begin(kNotCarried), std::end(kNotCarried), [&](const char* k) { return key == k; }) ==
            std::end(kNotCarried)) {
            global[key] = item.value();
        }
    }
    const auto text = [&](const char* key) -> std::string {
        const auto it = in.global.find(key);
        return it != in.global.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!text("core:version").empty()) {
        global["core:version"] = HigherVersion(text("core:version"), global["core:version"].get<std::string>());
    }
    std::string description = global["core:description"].get<std::string>();
    // The note joins our own text before the recording's description is put in front, so it stays
    // with the part that describes the residual.
    if (in.partial) {
        description += "; the recording's metadata is carried in part (more than " +
                       std::to_string(kMaxCarriedBytes >> 20) + " MiB of fields)";
    }
    if (!text("core:description").empty()) {
        description = text("core:description") + "\n\n" + description;
    }
    global["core:description"] = description;
    if (!text("core:recorder").empty()) {
        global["core:recorder"] =
            global["core:recorder"].get<std::string>() + " (from a recording made by " + text("core:recorder") + ")";
    }
    // Without a first sample there is no way to place the recording's segments, so our own capture
    // and annotation stand; the global fields are already merged.
    if (!firstSample) {
        return;
    }
    const std::int64_t first = *firstSample;
    // The residual covers the half-open range from first up to, but not including, end.
    const std::int64_t end = first + written;
    // Times move at the rate the recording states. The run's setting steps in when that is absent,
    // not a number or not positive, which also keeps a zero out of the division below.
    const auto rateIt = in.global.find("core:sample_rate");
    const double rate = rateIt != in.global.end() && rateIt->is_number() && rateIt->get<double>() > 0.0
                            ? rateIt->get<double>()
                            : static_cast<double>(s.sampleRate);

    // Captures: each one the residual's samples reach, from where they start in it.
    Json captures = Json::array();
    for (std::size_t i = 0; i < in.captures.size(); ++i) {
        const std::optional<std::int64_t> start = WholeOf(in.captures[i], "core:sample_start");
        if (!start) {
            continue;
        }
        // A capture runs until the next one starts. The last one, or one whose successor has no
        // readable start, is taken as open-ended.
        const std::optional<std::int64_t> next =
            i + 1 < in.captures.size() ? WholeOf(in.captures[i + 1], "core:sample_start") : std::nullopt;
        const std::int64_t from = std::max(*start, first);
        // Skips captures that end before the residual or start after it. With captures at 0, 1000
        // and 5000 and a residual covering 1200 to 4000, only the second stays. An empty residual
        // has end equal to first, so the extra condition keeps the capture that contains its
        // position.
        if ((next && *next <= first) || (from >= end && !(written == 0 && from == first))) {
            continue;
        }
        Json capture = in.captures[i];
        capture.erase("core:header_bytes");
        // In that example the capture starts at 1000 and the residual at 1200, so moved is 200 and
        // the new start is 0. A global index of 7000 becomes 7200; without one the recording's
        // sample number, 1200, is used.
        const std::int64_t moved = from - *start; // samples from the capture's start to the residual's part
        capture["core:sample_start"] = from - first;
        const std::optional<std::int64_t> index = WholeOf(capture, "core:global_index");
        capture["core:global_index"] = index ? *index + moved : from;
        const auto datetime = capture.find("core:datetime");
        if (datetime != capture.end()) {
            // The product is formed in long double because moved times 1e9 would overflow 64 bits
            // beyond about 9.2e9 samples. At 1 MHz, 200 samples become 200000 ns, which lengthens
            // a time without a fraction to six digits.
            const std::optional<std::string> shifted =
                datetime->is_string()
                    ? ShiftedDatetime(datetime->get<std::string>(),
                                      static_cast<std::int64_t>(std::llround(static_cast<long double>(moved) * 1e9L /
                                                                             static_cast<long double>(rate))))
                    : std::nullopt;
            if (shifted) {
                *datetime = *shifted;
            } else {
                capture.erase("core:datetime"); // a time that cannot be moved no longer holds
            }
        }
        captures.push_back(std::move(capture));
    }
    // If no capture survived, our own segment from sample 0 stays in place.
    if (!captures.empty()) {
        if (captures[0]["core:sample_start"] != 0) {
            // The residual starts before the first capture the recording names: its own segment from sample 0.
            captures.insert(captures.begin(), meta["captures"][0]);
        } else if (!captures[0].contains("core:frequency") && s.input.centreFrequency) {
            // A carried capture from sample 0 replaces ours, so the centre frequency ours held is
            // copied over when the recording's capture has none.
            captures[0]["core:frequency"] = *s.input.centreFrequency;
        }
        meta["captures"] = std::move(captures);
    }

    // Annotations: each one that overlaps the written samples, moved and clipped to them, after ours.
    Json& annotations = meta["annotations"];
    for (const Json& a : in.annotations) {
        const std::optional<std::int64_t> start = WholeOf(a, "core:sample_start");
        if (!start) {
            continue;
        }
        const std::optional<std::int64_t> count = WholeOf(a, "core:sample_count");
        // The largest value stands for "no end" and is cut to the residual's end below.
        const std::int64_t stop = count ? *start + *count : std::numeric_limits<std::int64_t>::max();
        const std::int64_t from = std::max(*start, first);
        // An annotation of zero samples marks a point and is kept when that point lies inside the
        // residual. Others need at least one sample in common: 500 samples from 1000, against a
        // residual from 1200 to 4000, become 300 samples from 0.
        const bool overlaps = count && *count == 0 ? *start >= first && *start < end : from < std::min(stop, end);
        if (!overlaps) {
            continue;
        }
        Json moved = a;
        moved["core:sample_start"] = from - first;
        // One without a count reaches the recording's end: the residual's end, given as its count.
        moved["core:sample_count"] = std::min(stop, end) - from;
        annotations.push_back(std::move(moved));
    }
    // SigMF wants annotations ordered by start. Ours starts at 0 and was placed first, and a
    // stable sort keeps it ahead of carried ones that were clipped to 0 as well.
    std::stable_sort(annotations.begin(), annotations.end(), [](const Json& x, const Json& y) {
        return x["core:sample_start"].get<std::uint64_t>() < y["core:sample_start"].get<std::uint64_t>();
    });
}

} // namespace

nlohmann::ordered_json SigmfMetadata(const RunSettings& s, const SetupFigures& setup, std::int64_t samplesWritten,
                                     std::optional<std::int64_t> firstSample, const std::string& recorder) {
    // With no known centre, 0 makes the edges relative to it. A centre of 100 MHz, an offset of
    // 250 kHz and a bandwidth of 200 kHz give edges of 100.15 and 100.35 MHz.
    const double centre = s.input.centreFrequency.value_or(0.0);
    const double lower = centre + (s.carrierOffset - s.bandwidth * 0.5);
    const double upper = centre + (s.carrierOffset + s.bandwidth * 0.5);
    // The rate comes from the run's set-up and not from the settings, so an estimated rate is
    // reported and marked as such.
    const std::string symbolRate = setup.symbolRateEstimated
                                       ? "estimated symbol rate " + Number(setup.symbolRate) + " Bd"
                                       : "symbol rate " + Number(setup.symbolRate) + " Bd";
    // Only the input's file name goes into the text, without its directories. The piece clause
    // appears when the run was split, and says so when the piece holds no samples.
    const std::string description =
        "Residual of '" + std::filesystem::path(s.inputPath).filename().string() + "' without the carrier at " +
        Number(s.carrierOffset) + " Hz (bandwidth " + Number(s.bandwidth) + " Hz, " + symbolRate +
        ", modulation code " + std::to_string(s.modulationCode) + ", blocks of 2^" + std::to_string(s.blockExponent) +
        " samples" + (s.chain.enhanced ? ", enhanced chain" : "") + "), from recording sample " +
        std::to_string(s.startSample) + ", " + std::to_string(s.sampleCount) + " samples asked for" +
        (s.piece.count > 0
             ? "; piece " + std::to_string(s.piece.index) + " of " + std::to_string(s.piece.count) +
                   (firstSample ? ", from recording sample " + std::to_string(*firstSample) : ", without samples")
             : "");

    Json global;
    global["core:datatype"] = SigmfDatatype(s.outputFormat);
    global["core:sample_rate"] = static_cast<double>(s.sampleRate);
    global["core:version"] = kSigmfVersion;
    if (!IsConformingDataset(s.outputPath)) {
        global["core:dataset"] = std::filesystem::path(s.outputPath).filename().string();
    }
    global["core:description"] = description;
    global["core:recorder"] = recorder;

    Json capture;
    capture["core:sample_start"] = 0;
    // Left out for a residual without samples, which has no position in the recording.
    if (firstSample) {
        capture["core:global_index"] = *firstSample;
    }
    if (s.input.centreFrequency) {
        capture["core:frequency"] = *s.input.centreFrequency;
    }

    Json annotation;
    annotation["core:sample_start"] = 0;
    annotation["core:sample_count"] = samplesWritten;
    annotation["core:freq_lower_edge"] = lower;
    annotation["core:freq_upper_edge"] = upper;
    annotation["core:label"] = "removed carrier";
    annotation["core:generator"] = recorder;

    Json meta;
    meta["global"] = std::move(global);
    meta["captures"] = Json::array({std::move(capture)});
    meta["annotations"] = Json::array({std::move(annotation)});
    // Runs last because it reads our finished fields and reuses our capture as a fallback.
    if (s.input.sigmf) {
        CarryOver(*s.input.sigmf, s, samplesWritten, firstSample, meta);
    }
    return meta;
}

} // namespace zel
