/*
 * Brings the ways of giving a carrier down to one offset from the recording's centre, written back
 * into the settings. The centre is settled first, then either the explicit carrier is converted or
 * an offset outside the band is tried as an absolute frequency. The recording's rate and centre
 * must already be in the settings, since both decide the outcome. A returned text refuses the run,
 * while warnings let it go on.
 */
#include "app/absolute_frequency.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace zel {
namespace {

std::string Hz(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.12g Hz", value);
    return text;
}

// An offset from the centre as the positional argument would give it: whole hertz (halves away from zero), within
// the 32-bit range; nothing when it lies beyond it.
bool WholeOffset(double offset, double& whole) {
    whole = std::round(offset);
    // The limit is the same on both sides, so -2147483648 is refused although 32 bits can hold it.
    return std::fabs(whole) <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

} // namespace

std::string ResolveFrequencies(CommandLine& line, std::vector<std::string>& warnings) {
    RunSettings& s = line.settings;
    FrequencyOptions& f = s.frequencies;
    if (f.centre) {
        // The comparison is exact: centres that differ by a fraction of a hertz contradict each
        // other.
        if (s.input.centreFrequency && *s.input.centreFrequency != *f.centre) {
            return "--center-frequency " + Hz(*f.centre) + " contradicts the recording's core:frequency " +
                   Hz(*s.input.centreFrequency);
        }
        s.input.centreFrequency = f.centre;
    }
    const std::optional<double> centre = s.input.centreFrequency;
    const std::string& offsetText = line.argumentTexts.size() > 3 ? line.argumentTexts[3] : std::string();
    if (f.carrier) {
        if (!centre) {
            return "--carrier-frequency needs the recording's centre frequency: give --center-frequency (a SigMF "
                   "recording gives it as core:frequency)";
        }
        if (offsetText != "-") {
            return "--carrier-frequency gives the carrier: give '-' as CARRIER_OFFSET (got '" + offsetText + "')";
        }
        const double offset = *f.carrier - *centre;
        double whole = 0.0;
        if (!WholeOffset(offset, whole)) {
            return "--carrier-frequency " + Hz(*f.carrier) + " lies " + Hz(offset) + " from the centre " + Hz(*centre) +
                   ", beyond what an offset can be";
        }
        if (whole != offset) {
            warnings.push_back("--carrier-frequency " + Hz(*f.carrier) + " lies " + Hz(offset) +
                               " from the centre; the carrier offset is whole hertz: " + Hz(whole));
        }
        s.carrierOffset = whole;
        f.carrierAbsolute = true;
        return {};
    }
    const double half = static_cast<double>(s.sampleRate) * 0.5;
    // A rate of 0 or less gives no band to compare with, so the offset then stays relative.
    if (!centre || !(half > 0.0) || !(std::fabs(s.carrierOffset) > half)) {
        return {};
    }
    const double given = s.carrierOffset;
    // TextToInt32 stops at these two values, so a number at either end may stand for a larger one
    // that was cut off.
    const bool saturated = given >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) ||
                           given <= static_cast<double>(std::numeric_limits<std::int32_t>::min());
    // With a centre of 100000000 Hz and a rate of 2000000, an argument of 100250000 gives 250000,
    // within half the rate, and becomes the offset.
    const double offset = given - *centre;
    double whole = 0.0;
    if (saturated || !(std::fabs(offset) <= half) || !WholeOffset(offset, whole)) {
        warnings.push_back("CARRIER_OFFSET " + Hz(given) + " is not an absolute frequency within the recording's " +
                           "band either (centre " + Hz(*centre) + ", +-" + Hz(half) +
                           "); --carrier-frequency HZ gives one exactly");
        return {};
    }
    // The substr drops the three characters of " Hz", leaving a number that can be copied into the
    // option.
    warnings.push_back("CARRIER_OFFSET " + Hz(given) + " lies outside the recording's band (+-" + Hz(half) +
                       ") and is taken as an absolute frequency: " + Hz(whole) + " from the centre " + Hz(*centre) +
                       " (--carrier-frequency " + Hz(given).substr(0, Hz(given).size() - 3) +
                       " with CARRIER_OFFSET '-' says so without this warning)");
    s.carrierOffset = whole;
    f.carrierAbsolute = true;
    return {};
}

} // namespace zel
