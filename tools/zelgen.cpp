// zelgen: writes test recordings for zelcancel: one or more linearly modulated carriers with root-raised-cosine
// pulses plus white Gaussian noise, as raw little-endian int16 I/Q; each carrier may pass through a model of a
// real link on its way (pulse roll-off, amplifier, echoes, fading, phase noise, bursts).
//
//   zelgen OUTPUT --rate HZ --samples N [--noise RMS] [--seed S] [--ideal PATH] [--symbols PATH]
//          --carrier MOD,offset=HZ,symrate=BD,rms=LEVEL[,phase=RAD][,delay=SYMBOLS][,seed=S][,df=HZ_PER_S][,ppm=PPM]
//                   [,LINK MODEL ...]
//          [--carrier ...]
//
// MOD is bpsk, qpsk, 8psk, 16qam (the 16-point grid), 16apsk (4 + 12 points on radii 1 and 2), 32apsk
// (4 + 12 + 16 points on radii 1, 2 and 4), v29 (16 points: (+-1, +-1), (+-3, 0) and (0, +-3), (+-3, +-3), (+-5, 0)
// and (0, +-5)) or oqpsk (the quadrature part half a symbol late). Symbol rates need not divide the sample rate.
// df drifts the carrier: its frequency at time t seconds from sample 0 is offset + df t Hz (phase
// phase + 2 pi (offset t + df t^2 / 2)). ppm puts the symbol clock off the rate given: the symbols follow at
// symrate (1 + ppm 1e-6) Bd. Without them (or at 0) the recording is the same as before they existed.
//
// Link models of a carrier, applied in this order (symbol units are periods of symrate as given):
//   rolloff=B              the transmit pulse's roll-off, 0 < B <= 1 (0.35 unless given)
//   saleh=BACKOFF_DB       a travelling-wave tube (Saleh's AM/AM and AM/PM with the classic parameters), or
//   rapp=BACKOFF_DB[:P]    a solid-state amplifier (Rapp's AM/AM, smoothness P, 2 unless given); the pulse train's
//                          RMS is put BACKOFF_DB below the amplifier's saturation input (tools/link/amplifier.h)
//   echo=D:GAIN_DB[:DEG]   an echo D symbol periods late (fractional D exact), GAIN_DB against the direct path,
//                          turned DEG degrees; several as echo=...,echo=... or D:G:P/D:G:P
//   gdripple=A:PERIOD_HZ   a group-delay ripple of +-A symbol periods, PERIOD_HZ in frequency (tools/link/channel.h)
//   fade=DEPTH_DB:RATE_HZ  the level swinging +-DEPTH_DB sinusoidally at RATE_HZ
//   rician=K:DOPPLER_HZ    Rician fading: line-of-sight to diffuse power K (linear), the diffuse part a sum of
//                          sinusoids with Doppler shifts up to DOPPLER_HZ (tools/link/fading.h)
//   linewidth=HZ           Wiener phase noise of that 3-dB linewidth
//   pnmask=F:DBC/F:DBC...  phase noise shaped to a single-sideband mask (Hz, dBc/Hz; tools/link/phase_noise.h)
//   burst=ON_MS:OFF_MS     sent in bursts from sample 0, exactly 0 in the gaps, each burst after the first with its
//                          own random carrier phase (tools/link/bursts.h)
// The random parts (extra symbols beyond the plain carrier's reach, phase noise, fading paths, burst phases) draw
// from streams of their own made from the carrier's seed, so a carrier with its models sends the same symbols as
// the carrier without them. Each carrier is scaled, after its models, to the RMS level it is given over the whole
// recording (bursts' gaps included). --ideal also writes the same recording without the first carrier: what a
// perfect canceller would leave. --symbols writes the first carrier's symbols as text: '#' lines with its
// parameters, then one line per symbol "index instant re im present track_re track_im": the instant in samples
// where its pulse peaks (oqpsk's quadrature part half a period later), the constellation point as listed above, 1
// where the carrier is on there (0 in a burst's gap) and the complex factor the fading, the phase noise and the
// burst's phase put on the carrier at the nearest sample (1 0 without them). Values are rounded to the nearest
// integer and saturated to the int16 range; clipped samples are counted on stderr.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "dsp/oscillator.h"
#include "dsp/types.h"
#include "link/amplifier.h"
#include "link/bursts.h"
#include "link/channel.h"
#include "link/fading.h"
#include "link/phase_noise.h"

namespace {

using zel::ComplexValue;
using Cx = std::complex<double>;
namespace link = zeltools::link;

constexpr double kPi = 3.141592653589793;
constexpr double kRollOff = 0.35;
constexpr int kSpanSymbols = 16;       // the pulse is kept to +-16 symbol periods
constexpr int kTableSteps = 1024;      // table points per symbol period

// Tags of the random streams the link models draw from, beside the carrier's symbol stream.
enum StreamTag : unsigned { kExtraSymbols = 1, kWiener, kMask, kRician, kBursts };

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "zelgen: %s\n", message.c_str());
    std::exit(2);
}

struct Carrier {
    std::string modulation;
    double offset = 0.0;  // Hz
    double symbolRate = 0.0;
    double rms = 0.0;
    double phase = 0.0;   // radians
    double delay = 0.0;   // symbol periods
    unsigned seed = 1;
    double drift = 0.0;   // Hz/s
    double clockPpm = 0.0; // symbol clock error, parts per million
    // The link's models (none by default).
    double rollOff = kRollOff;
    link::Amplifier amplifier;
    link::Channel channel;
    double fadeDepth = 0.0; // dB, 0: no sinusoidal fading
    double fadeRate = 0.0;  // Hz
    bool rician = false;
    double ricianK = 0.0;              // line-of-sight to diffuse power
    double doppler = 0.0;              // Hz
    double linewidth = 0.0;            // Wiener phase noise, Hz (0: none)
    std::vector<link::MaskPoint> mask; // phase-noise mask (empty: none)
    double burstOn = 0.0;              // ms, 0: sent throughout
    double burstOff = 0.0;             // ms
};

// The random stream tagged tag of a carrier with seed seed.
std::mt19937_64 Stream(unsigned seed, StreamTag tag) {
    std::seed_seq sequence{seed, static_cast<unsigned>(tag), 0x6c696e6bu};
    return std::mt19937_64(sequence);
}

// The pulse at kTableSteps points per symbol period over +-kSpanSymbols (and one step past); the points are exact
// binary fractions, so t is exactly 0 at the centre only.
class PulseTable {
public:
    explicit PulseTable(double rollOff) : values_(2 * kSpanSymbols * kTableSteps + 2) {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            values_[i] = zel::RootRaisedCosineAt(rollOff, static_cast<double>(i) / kTableSteps - kSpanSymbols);
        }
    }
    // Linear interpolation in the table; 0 outside the span.
    double operator()(double t) const {
        const double u = (t + kSpanSymbols) * kTableSteps;
        if (u < 0.0 || u >= static_cast<double>(values_.size() - 1)) {
            return 0.0;
        }
        const auto i = static_cast<std::size_t>(u);
        const double f = u - static_cast<double>(i);
        return values_[i] + (values_[i + 1] - values_[i]) * f;
    }

private:
    std::vector<double> values_;
};

std::vector<Cx> Constellation(const std::string& name) {
    std::vector<Cx> points;
    auto ring = [&points](int count, double radius, double rotation) {
        for (int k = 0; k < count; ++k) {
            points.push_back(std::polar(radius, rotation + 2.0 * kPi * k / count));
        }
    };
    if (name == "bpsk") {
        points = {{1, 0}, {-1, 0}};
    } else if (name == "qpsk" || name == "oqpsk") {
        points = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    } else if (name == "8psk") {
        ring(8, 1.0, kPi / 8);
    } else if (name == "16qam") {
        for (int re = -3; re <= 3; re += 2) {
            for (int im = -3; im <= 3; im += 2) {
                points.emplace_back(re, im);
            }
        }
    } else if (name == "16apsk") {
        ring(4, 1.0, kPi / 4);
        ring(12, 2.0, kPi / 12);
    } else if (name == "v29") {
        for (int k = 0; k < 4; ++k) {
            const Cx turn = std::polar(1.0, kPi / 2 * k);
            points.push_back(turn * Cx{1, 1});
            points.push_back(turn * Cx{3, 0});
            points.push_back(turn * Cx{3, 3});
            points.push_back(turn * Cx{5, 0});
        }
    } else if (name == "32apsk") {
        ring(4, 1.0, kPi / 4);
        ring(12, 2.0, kPi / 12);
        ring(16, 4.0, kPi / 16);
    } else {
        Fail("unknown modulation '" + name + "' (bpsk, qpsk, 8psk, 16qam, 16apsk, 32apsk, v29, oqpsk)");
    }
    return points;
}

double ParseNumber(const std::string& text, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) {
        Fail("bad number '" + text + "' for " + what);
    }
    return v;
}

// Splits text at each separator.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find(separator, pos);
        parts.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) {
            return parts;
        }
        pos = at + 1;
    }
}

// A value of colon-separated numbers, between least and most of them.
std::vector<double> ParseFields(const std::string& text, const std::string& key, std::size_t least, std::size_t most) {
    const std::vector<std::string> parts = Split(text, ':');
    if (parts.size() < least || parts.size() > most) {
        Fail("carrier field '" + key + "=" + text + "' needs " + std::to_string(least) +
             (least == most ? "" : " to " + std::to_string(most)) + " ':'-separated numbers");
    }
    std::vector<double> values;
    for (const std::string& part : parts) {
        values.push_back(ParseNumber(part, key));
    }
    return values;
}

void Require(bool condition, const std::string& key, const std::string& value, const std::string& rule) {
    if (!condition) {
        Fail("carrier field '" + key + "=" + value + "': " + rule);
    }
}

// One link model's field; false when key names none.
bool ParseLinkField(const std::string& key, const std::string& value, Carrier& c) {
    if (key == "rolloff") {
        c.rollOff = ParseNumber(value, key);
        Require(c.rollOff > 0.0 && c.rollOff <= 1.0, key, value, "the roll-off lies in (0, 1]");
    } else if (key == "saleh" || key == "rapp") {
        Require(c.amplifier.kind == link::AmplifierKind::kNone, key, value, "one amplifier per carrier");
        const std::vector<double> v = ParseFields(value, key, 1, key == "rapp" ? 2 : 1);
        Require(v[0] >= -40.0 && v[0] <= 60.0, key, value, "the back-off lies in -40 ... 60 dB");
        c.amplifier.kind = key == "saleh" ? link::AmplifierKind::kSaleh : link::AmplifierKind::kRapp;
        c.amplifier.backoffDb = v[0];
        if (v.size() > 1) {
            Require(v[1] > 0.0 && v[1] <= 100.0, key, value, "the smoothness p lies in (0, 100]");
            c.amplifier.smoothness = v[1];
        }
    } else if (key == "echo") {
        for (const std::string& one : Split(value, '/')) {
            const std::vector<double> v = ParseFields(one, key, 2, 3);
            Require(std::fabs(v[0]) <= 1000.0, key, value, "an echo lies within 1000 symbol periods");
            Require(v[1] <= 40.0, key, value, "an echo's gain is at most 40 dB");
            c.channel.echoes.push_back({v[0], v[1], v.size() > 2 ? v[2] : 0.0});
        }
    } else if (key == "gdripple") {
        const std::vector<double> v = ParseFields(value, key, 2, 2);
        Require(v[0] >= 0.0 && v[0] <= 100.0, key, value, "the ripple's amplitude lies in 0 ... 100 symbol periods");
        Require(v[1] > 0.0, key, value, "the ripple's period is above 0 Hz");
        c.channel.rippleSymbols = v[0];
        c.channel.ripplePeriod = v[1];
    } else if (key == "fade") {
        const std::vector<double> v = ParseFields(value, key, 2, 2);
        Require(v[0] >= 0.0 && v[0] <= 60.0 && v[1] >= 0.0, key, value, "depth 0 ... 60 dB and a rate of 0 Hz or more");
        c.fadeDepth = v[0];
        c.fadeRate = v[1];
    } else if (key == "rician") {
        const std::vector<double> v = ParseFields(value, key, 2, 2);
        Require(v[0] >= 0.0 && v[1] >= 0.0, key, value, "K and the Doppler shift are 0 or more");
        c.rician = true;
        c.ricianK = v[0];
        c.doppler = v[1];
    } else if (key == "linewidth") {
        c.linewidth = ParseNumber(value, key);
        Require(c.linewidth >= 0.0, key, value, "the linewidth is 0 Hz or more");
    } else if (key == "pnmask") {
        c.mask.clear();
        for (const std::string& one : Split(value, '/')) {
            const std::vector<double> v = ParseFields(one, key, 2, 2);
            Require(v[0] > 0.0 && (c.mask.empty() || v[0] > c.mask.back().frequency), key, value,
                    "the frequencies are above 0 and rising");
            Require(v[1] <= 0.0 && v[1] >= -300.0, key, value, "the levels lie in -300 ... 0 dBc/Hz");
            c.mask.push_back({v[0], v[1]});
        }
    } else if (key == "burst") {
        const std::vector<double> v = ParseFields(value, key, 2, 2);
        Require(v[0] > 0.0 && v[1] >= 0.0, key, value, "on above 0 ms, off 0 ms or more");
        c.burstOn = v[0];
        c.burstOff = v[1];
    } else {
        return false;
    }
    return true;
}

Carrier ParseCarrier(const std::string& text) {
    Carrier c;
    std::size_t pos = 0;
    bool first = true;
    bool haveRate = false;
    while (pos <= text.size()) {
        const std::size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (first) {
            c.modulation = item;
            first = false;
            continue;
        }
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            Fail("carrier field '" + item + "' is not key=value");
        }
        const std::string key = item.substr(0, eq);
        if (ParseLinkField(key, item.substr(eq + 1), c)) {
            continue;
        }
        const double v = ParseNumber(item.substr(eq + 1), key);
        if (key == "offset") {
            c.offset = v;
        } else if (key == "symrate") {
            c.symbolRate = v;
            haveRate = true;
        } else if (key == "rms") {
            c.rms = v;
        } else if (key == "phase") {
            c.phase = v;
        } else if (key == "delay") {
            c.delay = v;
        } else if (key == "seed") {
            c.seed = static_cast<unsigned>(v);
        } else if (key == "df") {
            c.drift = v;
        } else if (key == "ppm") {
            c.clockPpm = v;
        } else {
            Fail("unknown carrier field '" + key + "'");
        }
    }
    Constellation(c.modulation); // checks the name
    if (!haveRate || c.symbolRate <= 0.0) {
        Fail("carrier '" + text + "' needs symrate above 0");
    }
    if (c.clockPpm <= -1e6) {
        Fail("carrier '" + text + "' needs ppm above -1000000");
    }
    return c;
}

// What --symbols writes of a carrier: its symbols, where they peak and what the link put on them there.
struct SymbolLog {
    std::vector<std::string> header; // '#' lines
    std::vector<std::string> rows;   // one per symbol
};

// The per-sample factor of fading, phase noise and burst phase, and the gate, over the recording.
struct Track {
    std::vector<double> phase; // rad per sample (empty: none)
    std::unique_ptr<link::RicianFading> rician;
    std::unique_ptr<link::BurstPattern> bursts;
    double fadeDepth = 0.0;
    double fadeRate = 0.0;
    double rate = 0.0; // samples/s

    bool Empty() const { return phase.empty() && !rician && !bursts && fadeDepth == 0.0; }
    bool On(std::size_t n) const { return !bursts || bursts->On(n); }
    Cx Factor(std::size_t n) const {
        const double t = static_cast<double>(n) / rate;
        Cx g{1.0, 0.0};
        if (fadeDepth != 0.0) {
            g *= link::SinusoidalGain(t, fadeDepth, fadeRate);
        }
        if (rician) {
            g *= (*rician)(t);
        }
        double angle = phase.empty() ? 0.0 : phase[n];
        if (bursts) {
            angle += bursts->Phase(n);
        }
        return angle != 0.0 ? g * std::polar(1.0, angle) : g;
    }
};

Track MakeTrack(const Carrier& c, std::int64_t rate, std::size_t count) {
    Track track;
    track.rate = static_cast<double>(rate);
    track.fadeDepth = c.fadeDepth;
    track.fadeRate = c.fadeRate;
    if (c.linewidth > 0.0 || !c.mask.empty()) {
        track.phase.assign(count, 0.0);
        if (c.linewidth > 0.0) {
            std::mt19937_64 random = Stream(c.seed, kWiener);
            track.phase = link::WienerPhase(count, c.linewidth, track.rate, random);
        }
        if (!c.mask.empty()) {
            std::mt19937_64 random = Stream(c.seed, kMask);
            const std::vector<double> masked = link::MaskedPhase(count, c.mask, track.rate, random);
            for (std::size_t n = 0; n < count; ++n) {
                track.phase[n] += masked[n];
            }
        }
    }
    if (c.rician) {
        std::mt19937_64 random = Stream(c.seed, kRician);
        track.rician = std::make_unique<link::RicianFading>(c.ricianK, c.doppler, random);
    }
    if (c.burstOn > 0.0) {
        const auto on = static_cast<std::size_t>(std::llround(c.burstOn * 1e-3 * track.rate));
        const auto off = static_cast<std::size_t>(std::llround(c.burstOff * 1e-3 * track.rate));
        if (on == 0) {
            Fail("a burst of " + std::to_string(c.burstOn) + " ms is shorter than a sample");
        }
        std::mt19937_64 random = Stream(c.seed, kBursts);
        track.bursts = std::make_unique<link::BurstPattern>(on, off, count, random);
    }
    return track;
}

std::string Format(const char* format, double a, double b = 0.0, double c = 0.0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Adds one carrier, passed through its link models and scaled to its RMS level, to the recording; fills log
// when given.
void AddCarrier(const Carrier& c, std::int64_t rate, std::vector<ComplexValue>& signal, SymbolLog* log) {
    const PulseTable pulse(c.rollOff);
    const std::vector<Cx> points = Constellation(c.modulation);
    const bool staggered = c.modulation == "oqpsk";
    const std::size_t count = signal.size();
    const double symbolRate = c.clockPpm != 0.0 ? c.symbolRate * (1.0 + c.clockPpm * 1e-6) : c.symbolRate;
    const double samplesPerSymbol = static_cast<double>(rate) / symbolRate;
    const double symbolPeriod = 1.0 / c.symbolRate; // s, the unit of the channel's delays
    // A channel needs the carrier beyond the recording as far as its response reaches, and the pulses of the
    // symbols there: pad samples each side, made from extra symbols.
    const std::size_t guard =
        c.channel.Empty() ? 0
                          : static_cast<std::size_t>(
                                std::ceil(link::ChannelReach(c.channel, symbolPeriod) * static_cast<double>(rate))) +
                                1;
    const auto pad = static_cast<std::int64_t>(guard);
    const std::int64_t extra =
        pad > 0 ? static_cast<std::int64_t>(std::ceil(static_cast<double>(pad) / samplesPerSymbol)) + 1 : 0;
    // Symbols from kSpanSymbols before the first sample to kSpanSymbols after the last.
    const auto firstSymbol = static_cast<std::int64_t>(std::floor(-c.delay)) - kSpanSymbols - 1;
    const auto lastSymbol =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) / samplesPerSymbol - c.delay)) + kSpanSymbols + 1;
    std::mt19937_64 random(c.seed);
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    std::vector<Cx> symbols(static_cast<std::size_t>(lastSymbol - firstSymbol + 1 + 2 * extra));
    for (std::size_t k = 0; k < symbols.size() - 2 * static_cast<std::size_t>(extra); ++k) {
        symbols[k + static_cast<std::size_t>(extra)] = points[pick(random)];
    }
    if (extra > 0) {
        std::mt19937_64 more = Stream(c.seed, kExtraSymbols);
        for (std::int64_t k = 0; k < extra; ++k) {
            symbols[static_cast<std::size_t>(k)] = points[pick(more)];
            symbols[symbols.size() - 1 - static_cast<std::size_t>(k)] = points[pick(more)];
        }
    }
    const std::int64_t lowest = firstSymbol - extra; // the symbol at symbols[0]

    // The pulse train over samples -pad ... count + pad - 1.
    std::vector<ComplexValue> carrier(count + 2 * guard);
    for (std::size_t i = 0; i < carrier.size(); ++i) {
        const std::int64_t n = static_cast<std::int64_t>(i) - pad;
        const double t = static_cast<double>(n) / samplesPerSymbol - c.delay; // in symbol periods
        const auto centre = static_cast<std::int64_t>(std::floor(t));
        double re = 0.0;
        double im = 0.0;
        for (std::int64_t k = centre - kSpanSymbols; k <= centre + kSpanSymbols + 1; ++k) {
            const Cx a = symbols[static_cast<std::size_t>(k - lowest)];
            const double dt = t - static_cast<double>(k);
            re += a.real() * pulse(dt);
            im += a.imag() * pulse(staggered ? dt - 0.5 : dt);
        }
        carrier[i] = {re, im};
    }
    // The transmitter's amplifier, then the channel, then back to the recording's samples.
    link::DriveAmplifier(c.amplifier, carrier, guard, guard + count);
    try {
        link::FilterBlock(c.channel, static_cast<double>(rate), symbolPeriod, carrier, 2 * guard);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    if (guard > 0) {
        carrier.erase(carrier.begin(), carrier.begin() + pad);
        carrier.resize(count);
    }
    // Fading, phase noise and bursts: a factor per sample, 0 in the gaps.
    Track track;
    try {
        track = MakeTrack(c, rate, count);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    if (!track.Empty()) {
        for (std::size_t n = 0; n < count; ++n) {
            const Cx v = track.On(n) ? Cx{carrier[n].re, carrier[n].im} * track.Factor(n) : Cx{0.0, 0.0};
            carrier[n] = {v.real(), v.imag()};
        }
    }

    double power = 0.0;
    for (const ComplexValue& v : carrier) {
        power += v.re * v.re + v.im * v.im;
    }
    const double scale = power > 0.0 ? c.rms / std::sqrt(power / static_cast<double>(count)) : 0.0;
    for (ComplexValue& v : carrier) {
        v.re *= scale;
        v.im *= scale;
    }
    zel::Oscillator shift{rate, c.offset, c.phase, 0};
    zel::MixInPlace(shift, carrier.data(), static_cast<int>(count));
    if (c.drift != 0.0) {
        // The drift's part of the phase, pi df t^2, on top of the steady offset.
        for (std::size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(n) / static_cast<double>(rate);
            const Cx turned = Cx{carrier[n].re, carrier[n].im} * std::polar(1.0, kPi * c.drift * t * t);
            carrier[n] = {turned.real(), turned.imag()};
        }
    }
    for (std::size_t n = 0; n < count; ++n) {
        signal[n].re += carrier[n].re;
        signal[n].im += carrier[n].im;
    }

    if (log != nullptr) {
        log->header = {
            "# modulation " + c.modulation + (staggered ? " (quadrature part half a period after the instant)" : ""),
            Format("# symbol rate %.12g Bd (samples per symbol %.12g), delay %.12g symbol periods", symbolRate,
                   samplesPerSymbol, c.delay),
            Format("# offset %.12g Hz, phase %.12g rad, drift %.12g Hz/s", c.offset, c.phase, c.drift),
            Format("# roll-off %.12g; output = %.17g x (the pulse train after the link's models)", c.rollOff, scale),
            "# index instant re im present track_re track_im"};
        for (std::int64_t k = firstSymbol; k <= lastSymbol; ++k) {
            const double instant = (static_cast<double>(k) + c.delay) * samplesPerSymbol;
            const double nearest = std::clamp(std::round(instant), 0.0, static_cast<double>(count - 1));
            const auto n = static_cast<std::size_t>(nearest);
            const Cx factor = track.Empty() ? Cx{1.0, 0.0} : track.Factor(n);
            const Cx a = symbols[static_cast<std::size_t>(k - lowest)];
            char row[200];
            std::snprintf(row, sizeof row, "%lld %.6f %g %g %d %.9g %.9g", static_cast<long long>(k), instant, a.real(),
                          a.imag(), track.On(n) ? 1 : 0, factor.real(), factor.imag());
            log->rows.push_back(row);
        }
    }
}

std::int16_t Quantise(double v, std::size_t& clipped) {
    const double r = std::round(v);
    if (r > 32767.0) {
        ++clipped;
        return 32767;
    }
    if (r < -32768.0) {
        ++clipped;
        return -32768;
    }
    return static_cast<std::int16_t>(r);
}

void WriteRecording(const std::string& path, const std::vector<ComplexValue>& signal) {
    std::vector<zel::IqSample> samples(signal.size());
    std::size_t clipped = 0;
    for (std::size_t n = 0; n < signal.size(); ++n) {
        samples[n] = {Quantise(signal[n].re, clipped), Quantise(signal[n].im, clipped)};
    }
    if (clipped > 0) {
        std::fprintf(stderr, "zelgen: %s: %zu values clipped to the int16 range\n", path.c_str(), clipped);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(zel::IqSample)));
    out.close();
    if (!out) {
        Fail("cannot write '" + path + "'");
    }
}

void WriteSymbols(const std::string& path, const SymbolLog& log) {
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : log.header) {
        out << line << '\n';
    }
    for (const std::string& line : log.rows) {
        out << line << '\n';
    }
    out.close();
    if (!out) {
        Fail("cannot write '" + path + "'");
    }
}

} // namespace

int main(int argc, char** argv) {
    // --help (or -h) alone prints the usage on standard output; too few arguments print it on stderr.
    const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (argc < 2 || help) {
        std::fprintf(help ? stdout : stderr,
                     "usage: zelgen OUTPUT --rate HZ --samples N [--noise RMS] [--seed S] [--ideal PATH]"
                     " [--symbols PATH]\n"
                     "              --carrier MOD,offset=HZ,symrate=BD,rms=LEVEL[,phase=RAD][,delay=SYMBOLS][,seed=S]"
                     "[,df=HZ_PER_S][,ppm=PPM][,MODEL=VALUE ...] ...\n"
                     "MOD: bpsk qpsk 8psk 16qam 16apsk 32apsk v29 oqpsk\n"
                     "MODEL: rolloff=B saleh=DB rapp=DB[:P] echo=D:DB[:DEG][/...] gdripple=A:HZ fade=DB:HZ"
                     " rician=K:HZ\n"
                     "       linewidth=HZ pnmask=HZ:DBC[/...] burst=ON_MS:OFF_MS\n");
        return help ? 0 : 2;
    }
    std::string output = argv[1];
    std::string ideal;
    std::string symbolsPath;
    std::int64_t rate = 0;
    std::int64_t samples = 0;
    double noise = 0.0;
    unsigned seed = 1;
    std::vector<Carrier> carriers;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            Fail("option " + flag + " needs a value");
        }
        const std::string value = argv[++i];
        if (flag == "--rate") {
            rate = static_cast<std::int64_t>(ParseNumber(value, flag));
        } else if (flag == "--samples") {
            samples = static_cast<std::int64_t>(ParseNumber(value, flag));
        } else if (flag == "--noise") {
            noise = ParseNumber(value, flag);
        } else if (flag == "--seed") {
            seed = static_cast<unsigned>(ParseNumber(value, flag));
        } else if (flag == "--ideal") {
            ideal = value;
        } else if (flag == "--symbols") {
            symbolsPath = value;
        } else if (flag == "--carrier") {
            carriers.push_back(ParseCarrier(value));
        } else {
            Fail("unknown option " + flag);
        }
    }
    if (rate <= 0 || samples <= 0 || samples > (std::int64_t{1} << 31) - 1) {
        Fail("--rate must be above 0 and --samples in 1 ... 2147483647");
    }
    if (carriers.empty() && (!ideal.empty() || !symbolsPath.empty())) {
        Fail("--ideal and --symbols need at least one --carrier");
    }

    std::vector<ComplexValue> signal(static_cast<std::size_t>(samples), ComplexValue{0.0, 0.0});
    if (noise > 0.0) {
        std::mt19937_64 random(seed);
        std::normal_distribution<double> gauss(0.0, noise / std::sqrt(2.0));
        for (ComplexValue& v : signal) {
            v.re = gauss(random);
            v.im = gauss(random);
        }
    }
    for (std::size_t k = 1; k < carriers.size(); ++k) {
        AddCarrier(carriers[k], rate, signal, nullptr);
    }
    if (!ideal.empty()) {
        WriteRecording(ideal, signal);
    }
    SymbolLog log;
    if (!carriers.empty()) {
        AddCarrier(carriers[0], rate, signal, symbolsPath.empty() ? nullptr : &log);
    }
    WriteRecording(output, signal);
    if (!symbolsPath.empty()) {
        WriteSymbols(symbolsPath, log);
    }
    return 0;
}
