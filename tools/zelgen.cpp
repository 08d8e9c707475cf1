// zelgen: writes test recordings for zelcancel: one or more linearly modulated carriers with root-raised-cosine
// pulses (roll-off 0.35) plus white Gaussian noise, as raw little-endian int16 I/Q.
//
//   zelgen OUTPUT --rate HZ --samples N [--noise RMS] [--seed S] [--ideal PATH]
//          --carrier MOD,offset=HZ,symrate=BD,rms=LEVEL[,phase=RAD][,delay=SYMBOLS][,seed=S][,df=HZ_PER_S][,ppm=PPM]
//          [--carrier ...]
//
// MOD is bpsk, qpsk, 8psk, 16qam (the 16-point grid), 16apsk (4 + 12 points on radii 1 and 2), 32apsk
// (4 + 12 + 16 points on radii 1, 2 and 4), v29 (16 points: (+-1, +-1), (+-3, 0) and (0, +-3), (+-3, +-3), (+-5, 0)
// and (0, +-5)) or oqpsk (the quadrature part half a symbol late). Symbol rates need not divide the sample rate.
// df drifts the carrier: its frequency at time t seconds from sample 0 is offset + df t Hz (phase
// phase + 2 pi (offset t + df t^2 / 2)). ppm puts the symbol clock off the rate given: the symbols follow at
// symrate (1 + ppm 1e-6) Bd. Without them (or at 0) the recording is the same as before they existed. Each carrier
// is scaled to the RMS level it is given. --ideal also writes the same recording without the first carrier: what a
// perfect canceller would leave. Values are rounded to the nearest integer and saturated to the int16 range;
// clipped samples are counted on stderr.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "dsp/oscillator.h"
#include "dsp/types.h"

namespace {

using zel::ComplexValue;
using Cx = std::complex<double>;

constexpr double kPi = 3.141592653589793;
constexpr double kRollOff = 0.35;
constexpr int kSpanSymbols = 16;       // the pulse is kept to +-16 symbol periods
constexpr int kTableSteps = 1024;      // table points per symbol period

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
};

// The pulse at kTableSteps points per symbol period over +-kSpanSymbols (and one step past); the points are exact
// binary fractions, so t is exactly 0 at the centre only.
class PulseTable {
public:
    PulseTable() : values_(2 * kSpanSymbols * kTableSteps + 2) {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            values_[i] = zel::RootRaisedCosineAt(kRollOff, static_cast<double>(i) / kTableSteps - kSpanSymbols);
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

// Adds one carrier, scaled to its RMS level, to the recording.
void AddCarrier(const Carrier& c, std::int64_t rate, std::vector<ComplexValue>& signal) {
    const PulseTable pulse;
    const std::vector<Cx> points = Constellation(c.modulation);
    const bool staggered = c.modulation == "oqpsk";
    const std::size_t count = signal.size();
    const double symbolRate = c.clockPpm != 0.0 ? c.symbolRate * (1.0 + c.clockPpm * 1e-6) : c.symbolRate;
    const double samplesPerSymbol = static_cast<double>(rate) / symbolRate;
    // Symbols from kSpanSymbols before the first sample to kSpanSymbols after the last.
    const auto firstSymbol = static_cast<std::int64_t>(std::floor(-c.delay)) - kSpanSymbols - 1;
    const auto lastSymbol =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) / samplesPerSymbol - c.delay)) + kSpanSymbols + 1;
    std::mt19937_64 random(c.seed);
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    std::vector<Cx> symbols(static_cast<std::size_t>(lastSymbol - firstSymbol + 1));
    for (auto& s : symbols) {
        s = points[pick(random)];
    }

    std::vector<ComplexValue> carrier(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / samplesPerSymbol - c.delay; // in symbol periods
        const auto centre = static_cast<std::int64_t>(std::floor(t));
        double re = 0.0;
        double im = 0.0;
        for (std::int64_t k = centre - kSpanSymbols; k <= centre + kSpanSymbols + 1; ++k) {
            const Cx a = symbols[static_cast<std::size_t>(k - firstSymbol)];
            const double dt = t - static_cast<double>(k);
            re += a.real() * pulse(dt);
            im += a.imag() * pulse(staggered ? dt - 0.5 : dt);
        }
        carrier[n] = {re, im};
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zelgen OUTPUT --rate HZ --samples N [--noise RMS] [--seed S] [--ideal PATH]\n"
                     "              --carrier MOD,offset=HZ,symrate=BD,rms=LEVEL[,phase=RAD][,delay=SYMBOLS][,seed=S]"
                     "[,df=HZ_PER_S][,ppm=PPM] ...\n"
                     "MOD: bpsk qpsk 8psk 16qam 16apsk 32apsk v29 oqpsk\n");
        return 2;
    }
    std::string output = argv[1];
    std::string ideal;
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
        } else if (flag == "--carrier") {
            carriers.push_back(ParseCarrier(value));
        } else {
            Fail("unknown option " + flag);
        }
    }
    if (rate <= 0 || samples <= 0 || samples > (std::int64_t{1} << 31) - 1) {
        Fail("--rate must be above 0 and --samples in 1 ... 2147483647");
    }
    if (carriers.empty() && ideal.size() > 0) {
        Fail("--ideal needs at least one --carrier");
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
        AddCarrier(carriers[k], rate, signal);
    }
    if (!ideal.empty()) {
        WriteRecording(ideal, signal);
    }
    if (!carriers.empty()) {
        AddCarrier(carriers[0], rate, signal);
    }
    WriteRecording(output, signal);
    return 0;
}
