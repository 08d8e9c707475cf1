// zelprototype: the enhanced chain's stages of the second generation run over a whole recording in one straight
// loop, each switchable, to tune and measure them before they are wired into the block pipeline.
//
//   zelprototype RECORDING OUTPUT RATE OFFSET BANDWIDTH SYMRATE CODE L [key=value ...]
//   zelprototype [--enhanced] [--threads N] RECORDING BASE RATE OFFSET BANDWIDTH SYMRATE CODE L 0 COUNT
//
// The second form takes zelcancel's command line (the whole recording from sample 0; the switches from the
// environment variable PROTOTYPE_OPTS), so that bench/depth.sh can measure it like zelcancel. The residual is
// written as zelcancel writes it (blocks of 2^L overlapping by 2^(L-5), the same shifts and rounding).
//
// The loop, block by block (the pipeline's steps; see each stage's header):
//   A  in block order: low-pass filter; block 0: carrier search (codes 6-8: the symbol carrier found in the preview);
//      later blocks: the previous block's refined carrier carried over (PredictCarrier); resample to the symbol
//      grid and matched filter without the carrier (split=1), the carrier taken off the symbol samples only;
//      timing; decisions (codes 6-8: nearest point of the learned constellation); refinement from symbol segment
//      sums; lock test (SegmentCoherence below cohmin: search again);
//   B  window fits over blocks b-J ... b+J: carrier path (FitWindowCarrier, degree pdeg) and timing
//      (FitWindowTiming, degree tdeg);
//   C  symbol events at their placed instants (PlaceInstant) and the block's carrier path;
//   D  stitched rebuild (events of b-1, b, b+1; RebuildFromEvents); pulse span chosen on blocks 1-2 when span=0;
//   E  taps shared over blocks b-Jls ... b+Jls (SolveWindowTaps);
//   F  the ends of the stretch (FitEdgeSymbols, instants from ein T inside to eout T outside over ewin T samples,
//      loading eload times the residual-to-carrier power ratio);
//   G  cross-fade at the joins (BlendOverlap), up shift, rounding.
// Switches (key=value, defaults in brackets): track [1], learn [1], split [1], rebuild [2: stitched; 1: own
// events only; 0: the first generation's grid rebuild with per-block carrier], pfit [1], pdeg [-1], tfit [1],
// tdeg [1], J [4], Jls [4], load [1e-9], span [0: chosen], edge [1], ein [0.5], eout [2.5], ewin [6], eload [1],
// fade [1], cohmin [0.5], scarrier [1], creach [min(25, S/24) Hz], relearn [0], relearnblocks [8], v [0: verbosity],
// times [0: time per stage].
// With IDEAL=path in the environment it prints the depth against that ideal residual per position within the
// block period and over the first and last samples (bins of tb [64] samples).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cancel/edge_fit.h"
#include "cancel/join_blend.h"
#include "cancel/least_squares.h"
#include "cancel/window_least_squares.h"
#include "decide/decisions.h"
#include "decide/every_symbol.h"
#include "decide/learned_constellation.h"
#include "decide/symbol_events.h"
#include "design/lowpass.h"
#include "design/pulse.h"
#include "driver/framing.h"
#include "dsp/block_filter.h"
#include "dsp/oscillator.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"
#include "estimate/carrier_tracking.h"
#include "estimate/offset_qpsk.h"
#include "estimate/symbol_carrier.h"
#include "estimate/symbol_rate.h"
#include "estimate/timing.h"
#include "estimate/window_carrier.h"
#include "resample/event_rebuild.h"
#include "resample/spline.h"

using namespace zel;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;

// Filled by Run from its key=value words before any switch is read. A key that no Opt call asks
// for has no effect, and a key given twice keeps the last value.
std::map<std::string, double> gOptions;
// Time per stage (times=1): Mark charges the time since the previous mark to a stage.
std::map<std::string, double> gTimes;
// The clock starts when the object is built, and every Mark restarts it, so consecutive marks
// leave no gap between stages. Stage A builds a new one per block, and the times of equal stage
// names add up over the blocks.
class Stopwatch {
public:
    void Mark(const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        gTimes[stage] += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};
// Looks the key up with find, so that asking for a switch does not insert it. Values are held as
// double, and callers that want an int cast and so cut off any fraction.
double Opt(const std::string& key, double fallback) {
    auto it = gOptions.find(key);
    return it == gOptions.end() ? fallback : it->second;
}

// One amplitude at one instant. For code 9 a symbol gives two of these, half a symbol apart: the
// first has a zero imaginary part and the second a zero real part.
struct Decision {
    double position; // exact position on the block's symbol grid (grid samples)
    ComplexValue value;
};

// What the stages know about one block. Stage A fills the carriers, timing, decisions and segment
// sums, B the path and the timing fit, C the events, D the reference, E the tap normal and the
// residual, and F works on the residual of the end blocks. All blocks stay in memory together
// because B, D and E read later blocks as well as earlier ones.
struct ProtoBlock {
    // First recording sample of the block. It is a whole number kept as double for the time
    // arithmetic, and is cast back wherever it indexes the signal.
    double start = 0.0;
    // Recording samples the block really has: N, or fewer where the recording ends inside it.
    int E = 0;
    // The carrier taken off before the decisions. The segment sums are relative to it, so the two
    // must be passed on as a pair. Its phase is the one at the block's first sample.
    CarrierEstimate coarse{0, 0};
    // The coarse carrier after refinement; the next block's prediction starts from it.
    CarrierEstimate own{0, 0};
    bool refined = false;
    bool searched = false;
    // Symbol timing in symbol-grid samples, fraction included. k is the same value rounded and
    // wrapped into 0 ... sps - 1, the index of the first symbol.
    double tau = 0.0;
    int k = 0;
    double coherence = 0.0;
    std::vector<Decision> decisions;
    std::vector<ComplexValue> symbolValues; // split: the symbols at their instants, coarse carrier removed
    std::vector<double> symbolTimes;         // their instants, block samples
    ComplexValue sums[kRefinementSegments];
    double centres[kRefinementSegments];
    // Used for the verbose print; stages C, D and F take the carrier from path instead.
    CarrierEstimate final{0, 0};
    CarrierPath path;
    PolynomialFit timingFit;
    BlockEvents events;
    std::vector<ComplexValue> reference; // rebuilt carrier at the recording's times
    std::vector<ComplexValue> legacy;    // the chain's rebuild (restored carrier)
    TapNormal normal;
    std::vector<ComplexValue> residual;
};

} // namespace

int Run(int argc, char** argv);

// Also takes zelcancel's command line ([--enhanced] [--threads N] IN BASE RATE OFFSET BW SYMRATE CODE L START
// COUNT, START 0 and COUNT the whole recording only), with its switches in PROTOTYPE_OPTS.
int main(int argc, char** argv) {
    std::vector<std::string> words;
    int i = 1;
    bool cli = false;
    // Skips the leading options; their values have no influence here. --threads is followed by a
    // number, so it advances by two words.
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        cli = true;
        if (std::strcmp(argv[i], "--threads") == 0) ++i;
        ++i;
    }
    // Ten words alone do not settle which form was given: the eight arguments of the first form
    // plus two switches also make ten. A word containing '=' therefore marks the first form.
    bool plain = argc - i == 10;
    for (int k = i; k < argc; ++k) plain = plain && std::strchr(argv[k], '=') == nullptr;
    if (cli || plain) {
        if (argc - i < 10) return 2;
        // The output name is built from BASE, START and COUNT: out 0 50000 gives out_0_50000.~xqr.
        // START and COUNT serve this name alone, since Run takes the whole recording.
        words = {argv[0], argv[i], std::string(argv[i + 1]) + "_" + argv[i + 8] + "_" + argv[i + 9] + ".~xqr"};
        // RATE, OFFSET, BANDWIDTH, SYMRATE, CODE and L, which with the three words above make the
        // nine that Run requires.
        for (int k = 2; k < 8; ++k) words.push_back(argv[i + k]);
        if (const char* opts = std::getenv("PROTOTYPE_OPTS")) {
            std::string all = opts;
            std::size_t pos = 0;
            // Cuts the switches at spaces. Two spaces in a row give an empty word, which is
            // dropped.
            while (pos < all.size()) {
                const std::size_t sp = all.find(' ', pos);
                const std::string w = all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
                if (!w.empty()) words.push_back(w);
                pos = sp == std::string::npos ? all.size() : sp + 1;
            }
        }
        std::vector<char*> args;
        // The pointers refer to the buffers inside words, so they are taken after the last
        // push_back: growing the vector could move the strings and leave the pointers dangling.
        // words also has to outlive the call to Run.
        for (std::string& w : words) args.push_back(w.data());
        return Run(static_cast<int>(args.size()), args.data());
    }
    return Run(argc, argv);
}

// Runs stages A to G one after the other over all blocks held in B, each stage finishing the whole
// recording before the next begins. That order matters: the window fits need the carriers of later
// blocks, the stitched rebuild their events, and the shared taps their references.
int Run(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: zelprototype RECORDING OUTPUT RATE OFFSET BANDWIDTH SYMRATE CODE L [key=value ...]\n");
        return 2;
    }
    // Splits at the first '='. A word without one is ignored, and a value that is not a number
    // reads as 0 through atof.
    for (int i = 9; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq) gOptions[std::string(static_cast<const char*>(argv[i]), eq)] = std::atof(eq + 1);
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    const std::int64_t sampleRate = std::atoll(argv[3]);
    const double rate = static_cast<double>(sampleRate);
    const double carrierOffset = std::atof(argv[4]);
    const double bandwidth = std::atof(argv[5]);
    // Bd. Zero or less asks for the estimate further down, which is why this one is not const.
    double S = std::atof(argv[6]);
    const int code = std::atoi(argv[7]);
    const int L = std::atoi(argv[8]);
    // Switches.
    const bool track = Opt("track", 1) != 0;            // carrier tracking from block to block
    const bool learn = Opt("learn", 1) != 0;            // learned constellations for codes 6-8
    const int rebuildMode = static_cast<int>(Opt("rebuild", 2)); // 0 chain's, 1 events own block, 2 stitched
    const int J = static_cast<int>(Opt("J", 4));        // carrier / timing window half width
    const int phaseDegree = static_cast<int>(Opt("pdeg", -1));
    const bool phaseFit = Opt("pfit", 1) != 0;
    const bool timingFit = Opt("tfit", 1) != 0;
    const int timingDegree = static_cast<int>(Opt("tdeg", 1));
    const int Jls = static_cast<int>(Opt("Jls", 4));     // taps window half width
    const double lsLoad = Opt("load", 1e-9);
    const int span = static_cast<int>(Opt("span", 0));
    const bool fade = Opt("fade", 1) != 0;
    const double coherenceMin = Opt("cohmin", kTrackingCoherence);
    const int verbose = static_cast<int>(Opt("v", 0));
    const bool split = Opt("split", 1) != 0; // heavy part without the carrier; decisions and refinement on symbols

    const auto t0 = std::chrono::steady_clock::now();
    // Load and shift down.
    std::ifstream in(input, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four bytes make one I/Q sample of two 16-bit parts. The integer division drops a trailing
    // partial sample, and the copy below takes whole samples only.
    const std::int64_t total = static_cast<std::int64_t>(bytes.size() / 4);
    std::vector<IqSample> raw(static_cast<std::size_t>(total));
    std::memcpy(raw.data(), bytes.data(), raw.size() * 4);
    std::vector<ComplexValue> X(static_cast<std::size_t>(total));
    {
        // Shifts the carrier from its nominal offset to about 0 Hz, so that the later stages
        // estimate just a small remaining frequency. The up shift before writing uses the same
        // offset with opposite sign and the same zero phase at sample 0, and so undoes this one.
        Oscillator down{sampleRate, -carrierOffset, 0.0, 0};
        MixFromIq(down, raw.data(), X.data(), static_cast<int>(total));
    }
    const int N = 1 << L;
    // Neighbouring blocks share m samples and so start N - m apart; the output changes from one
    // block to the next h samples into the overlap. With L = 13, N is 8192, m 256, h 128 and the
    // step 7936.
    const int m = 1 << (L - 5);
    const int h = m / 2;
    const std::int64_t blocks = BlockCount(total, N, m);
    std::vector<ProtoBlock> B(static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b) {
        B[b].start = static_cast<double>(b * (N - m));
        // With N = 8192 and a step of 7936, a recording of 20000 samples gives block 2 the start
        // 15872 and E = 4128.
        B[b].E = static_cast<int>(std::min<std::int64_t>(N, total - b * (N - m)));
    }
    // Low-pass.
    const double cutoff = bandwidth / rate * 1.35;
    std::vector<double> taps;
    if (!(cutoff > 1.0)) taps = DesignLowpass(m, cutoff);
    AlignedComplexBuffer tapSpectrum;
    if (!taps.empty()) tapSpectrum = TapSpectrum(L, taps.data(), static_cast<int>(taps.size()));
    // Writes N values to y, so the caller's buffer must have that size. A short last block is
    // extended with zeros, which keeps the transform size the same for all blocks and lets them
    // share one tap spectrum.
    auto filter = [&](std::int64_t b, ComplexValue* y) {
        std::vector<ComplexValue> padded(N, ComplexValue{0, 0});
        std::copy(X.begin() + static_cast<std::ptrdiff_t>(B[b].start),
                  X.begin() + static_cast<std::ptrdiff_t>(B[b].start) + B[b].E, padded.begin());
        if (taps.empty()) {
            std::copy(padded.begin(), padded.end(), y);
            return;
        }
        AlignedComplexBuffer scratch(N);
        LowpassFilterBlock(L, padded.data(), y, B[b].E, tapSpectrum.data(), static_cast<int>(taps.size()),
                           scratch.data());
    };
    // Symbol rate.
    if (!(S > 0.0)) {
        // The estimate uses the start of the recording: up to 16 blocks, at most 2^23 samples and
        // no more than there are. The length is then cut to a power of two, but not below 2^L.
        // With L = 13 and 100000 samples, want is 100000 and order 16, so 65536 samples are used;
        // a recording shorter than a block is padded with zeros.
        const std::int64_t want = std::min<std::int64_t>(std::min<std::int64_t>(16LL * N, 1LL << 23), total);
        int order = L;
        while ((std::int64_t{1} << (order + 1)) <= want) ++order;
        const auto c = std::size_t{1} << order;
        std::vector<ComplexValue> pre(c, ComplexValue{0, 0});
        std::copy(X.begin(), X.begin() + std::min<std::int64_t>(want, static_cast<std::int64_t>(c)), pre.begin());
        AlignedComplexBuffer filtered(c);
        if (taps.empty()) {
            std::copy(pre.begin(), pre.end(), filtered.data());
        } else {
            // The tap spectrum made for blocks has 2^L points and does not fit this longer
            // transform, so the preview gets its own.
            const AlignedComplexBuffer spectrum = TapSpectrum(order, taps.data(), static_cast<int>(taps.size()));
            AlignedComplexBuffer scratch(c);
            LowpassFilterBlock(order, pre.data(), filtered.data(), static_cast<int>(c), spectrum.data(),
                               static_cast<int>(taps.size()), scratch.data());
        }
        const SymbolRateParams params{sampleRate, bandwidth, std::max(SymbolRateSpectrumOrder(rate), order + 1)};
        S = params.EstimateSymbolRateRefined(filtered.data(), static_cast<int>(c));
    }
    // A symbol rate below an eighth of the bandwidth, given or estimated, is replaced by the
    // bandwidth. With 8000 Hz the limit is 1000 Bd. A rate near 0 would otherwise make sps, and
    // with it the symbol grid, enormous.
    if (bandwidth * 0.125 > std::fabs(S)) S = bandwidth;
    // Symbol-grid samples per symbol. Doubling the rounded-up ratio makes the number even, so that
    // half a symbol, which code 9 needs, is a whole number of grid samples. At 48000 Hz and 9000
    // Bd the ratio 5.33 becomes 6 and sps 12, and the grid rate Bl is 108000 Hz.
    const int sps = static_cast<int>(std::ceil(rate / S) * 2.0);
    const double Bl = std::round(sps * S);
    const int n = static_cast<int>(static_cast<double>(N) / rate * Bl);
    std::vector<double> symbolGrid(n), recordingGrid(N);
    // The instants of the grid points in recording samples. With Bl = 108000 and a rate of 48000
    // there are 2.25 points per sample, so point 9 falls on sample 4.
    for (int j = 0; j < n; ++j) symbolGrid[j] = j / Bl * rate;
    for (int i = 0; i < N; ++i) recordingGrid[i] = i;
    int pulseLength = 0;
    const std::vector<double> pulse = RootRaisedCosine(0.35, sps, pulseLength);
    SplineKnots recKnots, symKnots;
    // The knots for full-length blocks are prepared once and reused; a shorter block prepares its
    // own where it is resampled.
    PrepareSplineKnots(recordingGrid.data(), N, recKnots);
    PrepareSplineKnots(symbolGrid.data(), n, symKnots);
    SplineScratch scratch;
    const ModulationParams params = LookupModulation(sampleRate, code, 1.0);
    const int M = code == 1 ? 2 : (code == 3 || code == 4) ? 8 : 4;
    const bool offsetQpsk = code == 9;
    const bool learned = learn && code >= 6 && code <= 8;
    // Decision instants per symbol period: code 9 has one every half symbol because its two rails
    // alternate. The timing fit and PlaceInstant must get the same number.
    const int q = offsetQpsk ? 2 : 1;
    LearnedConstellation constellation;

    // Carrier search on a filtered block of N samples. For code 9 it also sets lineTiming, in
    // seconds, from the same spectral lines; for the other codes lineTiming is left as it was, and
    // the timing is estimated from the symbol grid instead.
    auto search = [&](const ComplexValue* Y, double& lineTiming) -> CarrierEstimate {
        if (offsetQpsk) {
            const OffsetQpskEstimate lines = EstimateOffsetQpsk(Y, N, params.fftOrder, sampleRate, S);
            lineTiming = lines.timing;
            return {lines.frequency, lines.phase};
        }
        if (code == 3) return EstimateCarrierNotched(Y, N, params.fftOrder, sampleRate, params.powerOrder);
        return EstimateCarrier(Y, N, params.fftOrder, sampleRate, code, params.powerOrder);
    };

    // Matched-filtered symbol-grid block with carrier removed: returns nE.
    auto toSymbols = [&](std::int64_t b, const std::vector<ComplexValue>& Yfilt, CarrierEstimate carrier,
                         std::vector<ComplexValue>& Yd, std::vector<ComplexValue>& W) {
        const int E = B[b].E;
        Yd = Yfilt;
        Oscillator remove{sampleRate, -carrier.frequency, -carrier.phase, 0};
        MixInPlace(remove, Yd.data(), E);
        const int nE = static_cast<int>(static_cast<double>(E) / rate * Bl);
        W.assign(n, ComplexValue{0, 0});
        SplineKnots shortKnots;
        const SplineKnots* knots = &recKnots;
        if (E != N) {
            PrepareSplineKnots(recordingGrid.data(), E, shortKnots);
            knots = &shortKnots;
        }
        // If the resampling fails, the block goes on as silence rather than with values left half
        // written.
        if (!SplineResample(*knots, Yd.data(), symbolGrid.data(), W.data(), nE, scratch)) {
            std::fill(W.begin(), W.end(), ComplexValue{0, 0});
        }
        ShapePulses(W.data(), nE, pulse.data(), pulseLength);
        return nE;
    };

    // Preview for learned constellations: first 8 full blocks, symbols at their instants without carrier removal;
    // the carrier from the symbols' 12th / 4th power line, then the cloud turned back and learned.
    CarrierEstimate learnedCarrier{0, 0};
    bool haveLearnedCarrier = false;
    // Stays 0 until the search in block 0 reports the power it used. Later searches are given that
    // power, so that the phase ambiguity of 2 pi / symbolPower is the same in all blocks and can
    // be resolved from one to the next.
    int symbolPower = 0;
    // Hz. The default is 25 from 600 Bd upwards and shrinks with the symbol rate below that: 240
    // Bd gives 10.
    const double reach = Opt("creach", std::min(25.0, S / 24.0));
    // The symbols of block b at their instants (matched filter, no carrier removed), unit RMS, times from the
    // block's start in seconds.
    auto blockSymbols = [&](std::int64_t b, const std::vector<ComplexValue>& Yf, std::vector<ComplexValue>& cloud,
                            std::vector<double>& times) {
        std::vector<ComplexValue> Yd, W;
        const int nE = toSymbols(b, Yf, CarrierEstimate{0, 0}, Yd, W);
        std::vector<ComplexValue> phasors(nE);
        TimingPhasors(phasors.data(), nE, S, Bl);
        const double tau = EstimateTiming(W.data(), nE, S, Bl, phasors.data());
        // A timing that is not finite falls back to grid sample 0. Otherwise adding sps before the
        // remainder brings a small negative value into range: -3 with sps = 12 becomes 9.
        const int k = std::isfinite(tau) ? (static_cast<int>(std::round(tau)) + sps) % sps : 0;
        double power = 0;
        int cnt = 0;
        for (int p = k; p < nE; p += sps) {
            power += W[p].re * W[p].re + W[p].im * W[p].im;
            ++cnt;
        }
        // Brings the symbols to unit mean power, so that the clouds of blocks with different
        // levels can be learned together. A block without power gives zeros instead of a division
        // by zero.
        const double scale = power > 0 ? std::sqrt(cnt / power) : 0;
        cloud.clear();
        times.clear();
        for (int p = k; p < nE; p += sps) {
            cloud.push_back({W[p].re * scale, W[p].im * scale});
            times.push_back(p / Bl);
        }
    };
    if (learned) {
        std::vector<ComplexValue> all, cloud;
        std::vector<double> times;
        std::vector<ComplexValue> Y(N);
        CarrierEstimate previous{0, 0};
        for (std::int64_t b = 0; b < std::min<std::int64_t>(8, blocks); ++b) {
            // Stops at the first short block, but lets block 0 through, so that a recording
            // shorter than one block still gets a preview.
            if (B[b].E != N && b > 0) break;
            filter(b, Y.data());
            blockSymbols(b, Y, cloud, times);
            const SymbolCarrier found = FindSymbolCarrier(cloud.data(), times.data(), static_cast<int>(cloud.size()),
                                                          reach, symbolPower);
            if (b == 0) symbolPower = found.power;
            CarrierEstimate c{found.frequency, found.phase};
            if (b > 0) {
                // Chain: the phase at this block's start nearest the previous block's line.
                const double dt = B[b].start - B[b - 1].start;
                // The phase expected at this block's start, from the mean of both blocks'
                // frequencies. The power line fixes the phase only up to whole periods, so the
                // nearest one is taken: with power 4, a phase of 0.2 and a prediction of 3.3, two
                // periods of pi/2 are added and give 3.34. Without this step the clouds would be
                // gathered at different turns and smear the learned points.
                const double predicted = previous.phase + kTwoPi * 0.5 * (previous.frequency + c.frequency) * dt / rate;
                const double period = kTwoPi / symbolPower;
                c.phase = c.phase - period * std::round((c.phase - predicted) / period);
            } else {
                learnedCarrier = c;
            }
            previous = c;
            for (std::size_t i = 0; i < cloud.size(); ++i) {
                // Turns each symbol back by the carrier's phase at its own instant, which leaves
                // the bare constellation.
                const double a = -(c.phase + kTwoPi * c.frequency * times[i]);
                all.push_back({cloud[i].re * std::cos(a) - cloud[i].im * std::sin(a),
                               cloud[i].re * std::sin(a) + cloud[i].im * std::cos(a)});
            }
            if (verbose)
                std::fprintf(stderr, "preview block %ld: symbol carrier %.4f Hz phase %.3f strength %.1f power %d\n",
                             static_cast<long>(b), found.frequency, c.phase, found.strength, found.power);
        }
        // With scarrier=0 the learned points are still used for the decisions, but the carrier
        // comes from the general search.
        haveLearnedCarrier = Opt("scarrier", 1) != 0;
        constellation = LearnConstellation(all.data(), static_cast<int>(all.size()), code == 8 ? 32 : 16);
        if (verbose)
            std::fprintf(stderr, "learned: kind %d points %zu spread %.4f from %zu symbols\n",
                         static_cast<int>(constellation.kind), constellation.points.size(), constellation.spread,
                         all.size());
    }

    // Stage A: per block, in order (tracking). With relearn=1 (codes 6-8) it runs twice: the learned points are
    // moved to the means of the symbols (with their refined carriers) of the first relearnblocks [8] blocks that
    // decide on them (one mean per point, no pooling of the four turns).
    const int passes = learned && Opt("relearn", 0) != 0 ? 2 : 1;
    int searches = 0;
    for (int pass = 0; pass < passes; ++pass) {
    // Moves the learned points before stage A starts again from block 0. The second pass
    // overwrites all that the first one stored in the blocks.
    if (pass == 1) {
        std::vector<ComplexValue> sums(constellation.points.size(), ComplexValue{0, 0});
        std::vector<int> counts(constellation.points.size(), 0);
        for (std::int64_t b = 0; b < std::min<std::int64_t>(blocks, static_cast<std::int64_t>(Opt("relearnblocks", 8))); ++b) {
            const ProtoBlock& st = B[b];
            // symbolValues had the coarse carrier removed, so what is left to take off is the
            // difference to the refined one: alpha radians at the block's start plus beta radians
            // per recording sample.
            const double beta = kTwoPi * (st.own.frequency - st.coarse.frequency) / rate;
            const double alpha = st.own.phase - st.coarse.phase;
            double power = 0;
            for (const ComplexValue& v : st.symbolValues) power += v.re * v.re + v.im * v.im;
            if (st.symbolValues.empty() || power <= 0) continue;
            // Unit mean power, the scale of the cloud from which the points were learned;
            // otherwise the nearest point would depend on the signal's level.
            const double scale = std::sqrt(static_cast<double>(st.symbolValues.size()) / power);
            for (std::size_t i = 0; i < st.symbolValues.size(); ++i) {
                const double a = -(alpha + beta * st.symbolTimes[i]);
                const ComplexValue x{scale * (st.symbolValues[i].re * std::cos(a) - st.symbolValues[i].im * std::sin(a)),
                                     scale * (st.symbolValues[i].re * std::sin(a) + st.symbolValues[i].im * std::cos(a))};
                const int k = NearestPoint(constellation.points.data(), static_cast<int>(constellation.points.size()), x);
                sums[k].re += x.re; sums[k].im += x.im; ++counts[k];
            }
        }
        // A point that no symbol was assigned to keeps its place.
        for (std::size_t k = 0; k < sums.size(); ++k)
            if (counts[k] > 0) constellation.points[k] = {sums[k].re / counts[k], sums[k].im / counts[k]};
        // The count printed at the end then covers the last pass alone.
        searches = 0;
    }
    {
        std::vector<ComplexValue> Y(N), Yd, W, V;
        std::vector<ComplexValue> phasors(n);
        TimingPhasors(phasors.data(), n, S, Bl);
        for (std::int64_t b = 0; b < blocks; ++b) {
            ProtoBlock& st = B[b];
            const int E = st.E;
            Stopwatch watch;
            filter(b, Y.data());
            watch.Mark("A low-pass filter");
            double lineTiming = 0;
            // A block starts from the predicted carrier if tracking is on and the block before it
            // was refined. Code 9 searches in each block regardless, because the search is also
            // the source of its timing.
            bool searched = !(track && b > 0 && B[b - 1].refined) || offsetQpsk;
            CarrierEstimate carrier;
            // At most two attempts: one with the predicted carrier and, if the lock test rejects
            // it, one with a search. A searched carrier is kept whatever the test says, since
            // there is nothing further to fall back to.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (searched && b == 0 && haveLearnedCarrier && attempt == 0) {
                    carrier = learnedCarrier; // phase at t = 0, the stretch's (and block 0's) first sample
                } else if (searched && learned && haveLearnedCarrier) {
                    std::vector<ComplexValue> cloud;
                    std::vector<double> times;
                    blockSymbols(b, Y, cloud, times);
                    const SymbolCarrier found = FindSymbolCarrier(cloud.data(), times.data(),
                                                                  static_cast<int>(cloud.size()), reach, symbolPower);
                    carrier = {found.frequency, found.phase};
                    if (b > 0) {
                        const ProtoBlock& p = B[b - 1];
                        // The symbol carrier is known only up to multiples of 2 pi / symbolPower.
                        // Choosing the multiple nearest to the previous block's extrapolated
                        // carrier keeps the phase continuous, so that the window fits do not meet
                        // artificial jumps.
                        const double predicted = p.own.phase + kTwoPi * p.own.frequency * (st.start - p.start) / rate;
                        const double period = kTwoPi / symbolPower;
                        carrier.phase -= period * std::round((carrier.phase - predicted) / period);
                    }
                    ++searches;
                } else if (searched) {
                    watch.Mark("A other");
                    carrier = search(Y.data(), lineTiming);
                    ++searches;
                    watch.Mark("A carrier search");
                } else {
                    const ProtoBlock& p = B[b - 1];
                    carrier = PredictCarrier(p.own, st.start - p.start, rate);
                }
                watch.Mark("A other");
                // With split on, the block is resampled and filtered with the carrier still in it,
                // and the carrier is taken off the grid samples just below. Without split it comes
                // off the recording's samples before resampling.
                const int nE = toSymbols(b, Y, split ? CarrierEstimate{0, 0} : carrier, Yd, W);
                if (split) {
                    // The carrier off the symbol-grid samples the decisions read (both rails for code 9).
                    const double f = carrier.frequency;
                    const double ph = carrier.phase;
                    std::vector<ComplexValue> Wd(W.size(), ComplexValue{0, 0});
                    for (int p = 0; p < nE; ++p) {
                        // p * rate / Bl is the grid point's time in recording samples from the
                        // block's start, the time scale on which the carrier's phase is defined.
                        const double a = -(ph + kTwoPi * f * (p * rate / Bl) / rate);
                        Wd[p] = {W[p].re * std::cos(a) - W[p].im * std::sin(a), W[p].re * std::sin(a) + W[p].im * std::cos(a)};
                    }
                    W.swap(Wd);
                }
                watch.Mark("A resample, matched filter (carrier removed on symbols only when split)");
                // Both cases give grid samples: the line timing of code 9 is in seconds and is
                // multiplied by the grid rate.
                double tau = offsetQpsk ? lineTiming * Bl : EstimateTiming(W.data(), nE, S, Bl, phasors.data());
                int k = 0;
                if (std::isfinite(tau)) {
                    const int r = static_cast<int>(std::round(tau));
                    // The line timing may lie several symbols away from 0, and a C++ remainder
                    // keeps the sign, hence the double remainder: r = -15 with sps = 12 gives -3
                    // and then 9. The single form is enough for values down to -sps.
                    k = offsetQpsk ? (r % sps + sps) % sps : (r + sps) % sps;
                } else {
                    // Without a usable timing the block still goes on, with its decisions taken
                    // from grid sample 0.
                    tau = 0;
                }
                V.assign(n, ComplexValue{0, 0});
                if (learned && !constellation.points.empty()) {
                    DecideNearest(constellation, W.data(), V.data(), nE, k, sps);
                    if (verbose > 2) {
                        double pw = 0, ev = 0;
                        int cnt = 0;
                        for (int p = k; p < nE; p += sps) { pw += W[p].re * W[p].re + W[p].im * W[p].im; ++cnt; }
                        const double sc = std::sqrt(cnt / pw);
                        for (int p = k; p < nE; p += sps) {
                            const double dr = W[p].re * sc - V[p].re, di = W[p].im * sc - V[p].im;
                            ev += dr * dr + di * di;
                        }
                        std::fprintf(stderr, "block %ld evm %.4f\n", static_cast<long>(b), ev / cnt);
                    }
                } else {
                    DecideEverySymbol(W.data(), V.data(), nE, k, sps, code);
                }
                st.decisions.clear();
                // Exact position: p + (tau - round(tau)), p = k + i sps.
                const double frac = tau - std::round(tau);
                for (int p = k; p < nE; p += sps) {
                    // The real part is decided at p and the imaginary part half a symbol later, so
                    // they become separate decisions with their own instants. If the later one
                    // falls beyond the block's grid, just the real part is kept.
                    if (offsetQpsk) {
                        if (p + sps / 2 < nE) {
                            st.decisions.push_back({p + frac, {V[p].re, 0.0}});
                            st.decisions.push_back({p + sps / 2 + frac, {0.0, V[p + sps / 2].im}});
                        } else {
                            st.decisions.push_back({p + frac, {V[p].re, 0.0}});
                        }
                    } else {
                        st.decisions.push_back({p + frac, V[p]});
                    }
                }
                st.tau = tau;
                st.k = k;
                watch.Mark("A timing, decisions");
                if (split) {
                    std::vector<ComplexValue> xs, ds;
                    std::vector<double> ts;
                    for (int p = k; p < nE; p += sps) {
                        xs.push_back(W[p]);
                        ds.push_back(V[p]);
                        // Time in recording samples from the block's start, as for the segment
                        // centres and the relearning above.
                        ts.push_back(p * rate / Bl);
                        if (offsetQpsk && p + sps / 2 < nE) {
                            xs.push_back(W[p + sps / 2]);
                            ds.push_back(V[p + sps / 2]);
                            ts.push_back((p + sps / 2) * rate / Bl);
                        }
                    }
                    SymbolSegmentSums(xs.data(), ds.data(), ts.data(), static_cast<int>(xs.size()), st.sums, st.centres);
                    st.symbolValues = xs;
                    st.symbolTimes = ts;
                    const CarrierRefinement ref = RefineCarrierFromSegments(st.sums, st.centres, sampleRate, carrier);
                    st.coarse = carrier;
                    st.own = ref.carrier;
                    st.refined = ref.refined;
                    st.coherence = SegmentCoherence(st.sums, st.centres, carrier, ref.carrier, rate);
                    st.searched = searched;
                    // A predicted carrier must pass two tests: the refinement has to succeed and
                    // the segments have to stay coherent. If either fails, the attempt is repeated
                    // with a search, which overwrites what this one stored.
                    if (searched || (ref.refined && st.coherence >= coherenceMin)) break;
                    searched = true;
                    continue;
                }
                // Without split the refinement compares waveforms: the decisions are shaped into
                // pulses again, resampled to the recording's grid and set against Yd, the received
                // samples with the same coarse carrier removed.
                ShapePulses(V.data(), nE, pulse.data(), pulseLength);
                std::vector<ComplexValue> R(N, ComplexValue{0, 0});
                {
                    SplineKnots shortKnots;
                    const SplineKnots* knots = &symKnots;
                    if (nE != n) {
                        PrepareSplineKnots(symbolGrid.data(), nE, shortKnots);
                        knots = &shortKnots;
                    }
                    if (!SplineResample(*knots, V.data(), recordingGrid.data(), R.data(), E, scratch))
                        std::fill(R.begin(), R.end(), ComplexValue{0, 0});
                }
                const CarrierRefinement ref = RefineCarrier(Yd.data(), R.data(), E, sampleRate, carrier);
                CarrierSegmentSums(Yd.data(), R.data(), E, st.sums, st.centres);
                st.coarse = carrier;
                st.own = ref.carrier;
                st.refined = ref.refined;
                st.coherence = SegmentCoherence(st.sums, st.centres, carrier, ref.carrier, rate);
                st.searched = searched;
                if (rebuildMode == 0) {
                    st.legacy = R;
                    Oscillator restore{sampleRate, st.own.frequency, st.own.phase, 0};
                    MixInPlace(restore, st.legacy.data(), E);
                }
                if (searched || (ref.refined && st.coherence >= coherenceMin)) break;
                searched = true; // fall back to a full search
            }
            watch.Mark("A refinement, lock test");
            if (verbose > 1)
                std::fprintf(stderr, "block %ld f %.4f phi %.4f own f %.4f coh %.3f tau %.3f %s\n", static_cast<long>(b),
                             st.coarse.frequency, st.coarse.phase, st.own.frequency, st.coherence, st.tau,
                             st.searched ? "searched" : "tracked");
        }
    }

    }
    const auto tB = std::chrono::steady_clock::now();
    // Stage B: window fits.
    std::vector<BlockCarrierRecord> crec(blocks);
    std::vector<BlockTimingRecord> trec(blocks);
    for (std::int64_t b = 0; b < blocks; ++b) {
        const ProtoBlock& st = B[b];
        crec[b].start = st.start;
        crec[b].coarse = st.coarse;
        crec[b].own = st.own;
        std::copy(st.sums, st.sums + kRefinementSegments, crec[b].sums);
        std::copy(st.centres, st.centres + kRefinementSegments, crec[b].centres);
        crec[b].valid = st.refined;
        // The block's symbol timing counted in symbol periods from sample 0 of the recording; its
        // fraction is comparable between blocks wherever they start. At 48000 Hz and 9000 Bd,
        // block 1 at sample 7936 begins 1488 periods in; tau = 3 with sps = 12 adds 0.25, so delta
        // is 0.25.
        const double u = st.start * S / rate + st.tau / sps;
        trec[b].middle = st.start + st.E / 2.0;
        trec[b].delta = u - std::floor(u);
        trec[b].valid = true;
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
        ProtoBlock& st = B[b];
        // The window is cut at the ends of the recording, so the block is not always in its middle
        // and its index b - a is passed along. With J = 4, block 2 has the window 0 ... 6 and the
        // index 2.
        const std::int64_t a = std::max<std::int64_t>(0, b - J);
        const std::int64_t z = std::min<std::int64_t>(blocks - 1, b + J);
        st.final = st.own;
        // The block's own refined carrier as a straight phase line. It remains in force when the
        // window fit is switched off or does not succeed.
        st.path = CarrierPath::Line(st.own, st.start, rate);
        if (phaseFit) {
            const WindowCarrier w = FitWindowCarrier(crec.data() + a, static_cast<int>(z - a + 1),
                                                     static_cast<int>(b - a), rate, M, phaseDegree);
            if (w.fitted) {
                st.final = w.carrier;
                st.path.centre = w.fit.centre;
                // The path has four coefficients; those above the fitted degree are set to 0 so
                // that none of the line from above survives.
                for (int k = 0; k < 4; ++k) st.path.coefficients[k] = k <= w.fit.degree ? w.fit.coefficients[k] : 0.0;
            }
        }
        if (timingFit) {
            st.timingFit = FitWindowTiming(trec.data() + a, static_cast<int>(z - a + 1), static_cast<int>(b - a), q,
                                           timingDegree);
        }
        if (verbose > 1)
            std::fprintf(stderr, "block %ld final f %.4f phi %.4f (own %.4f %.4f) timing fit %d slope %.3g\n",
                         static_cast<long>(b), st.final.frequency, st.final.phase, st.own.frequency, st.own.phase,
                         st.timingFit.fitted, st.timingFit.SlopeAt(st.start) * rate);
    }
    gTimes["B window fits"] += std::chrono::duration<double>(std::chrono::steady_clock::now() - tB).count();
    const auto tC = std::chrono::steady_clock::now();
    // Stage C: events.
    for (std::int64_t b = 0; b < blocks; ++b) {
        ProtoBlock& st = B[b];
        st.events.start = st.start;
        st.events.length = st.E;
        st.events.events.clear();
        for (const Decision& d : st.decisions) {
            // From the block's symbol grid to absolute recording time, the scale shared by all
            // events. The fitted timing, where there is one, then replaces the block's own
            // estimate of the instant.
            double t = st.start + d.position * rate / Bl;
            if (timingFit && st.timingFit.fitted) t = PlaceInstant(st.timingFit, q, t, S, rate);
            const double angle = st.path.PhaseAt(t);
            // Puts the carrier's phase at that instant back onto the decided point. If two blocks
            // resolved the carrier a quarter turn apart, their decisions are turned the opposite
            // way, so for a constellation that maps onto itself under that turn the products agree
            // and can be stitched.
            const ComplexValue v{d.value.re * std::cos(angle) - d.value.im * std::sin(angle),
                                 d.value.re * std::sin(angle) + d.value.im * std::cos(angle)};
            st.events.events.push_back(MakeEvent(t, v, 2.0 * S / rate, st.start, st.E));
        }
    }
    gTimes["C events"] += std::chrono::duration<double>(std::chrono::steady_clock::now() - tC).count();
    const auto tD = std::chrono::steady_clock::now();
    // Stage D: rebuild.
    // Pulse length: fixed, or (span=0) the candidate whose rebuild leaves the least residual power in the first
    // blocks after the first.
    int chosenSpan = span;
    // Tries each pulse length on blocks 1 and 2, which must have neighbours on both sides. With
    // fewer than three blocks nothing is tried, the sums all stay 0 and the strict comparison
    // keeps the first candidate, 8.
    if (span == 0) {
        double best = 1e300;
        for (int candidate : {8, 12, 16, 24, 32}) {
            const PulseTable t(0.35, candidate, 4096);
            double residualPower = 0.0;
            std::vector<SymbolEvent> k2;
            for (std::int64_t b = 1; b < std::min<std::int64_t>(blocks - 1, 3); ++b) {
                const BlockEvents* nb[3] = {&B[b - 1].events, &B[b].events, &B[b + 1].events};
                // The pulse's reach in recording samples. Symbols up to this far outside the block
                // still contribute to its samples, so the events are collected from the neighbours
                // as well.
                const double spanReach = candidate * rate / S;
                StitchEvents(nb, 3, B[b].start - spanReach, B[b].start + B[b].E + spanReach, k2);
                std::vector<ComplexValue> ref(B[b].E), res(B[b].E);
                RebuildFromEvents(k2.data(), static_cast<int>(k2.size()), B[b].start, B[b].E, rate, S, B[b].path, t,
                                  ref.data());
                ComplexValue c5[kLeastSquaresTaps];
                // Each trial block gets taps of its own here, since the references that stage E
                // accumulates over a window do not exist yet.
                CancelLeastSquares(X.data() + static_cast<std::ptrdiff_t>(B[b].start), ref.data(), res.data(), B[b].E, c5);
                for (const ComplexValue& v : res) residualPower += v.re * v.re + v.im * v.im;
            }
            if (verbose) std::fprintf(stderr, "span %d: residual %.6e\n", candidate, residualPower);
            if (residualPower < best) {
                best = residualPower;
                chosenSpan = candidate;
            }
        }
        if (verbose) std::fprintf(stderr, "span chosen: %d\n", chosenSpan);
    }
    const PulseTable table(0.35, chosenSpan, 4096);
    std::vector<SymbolEvent> kept;
    for (std::int64_t b = 0; b < blocks; ++b) {
        ProtoBlock& st = B[b];
        st.reference.assign(st.E, ComplexValue{0, 0});
        if (rebuildMode == 0) {
            std::copy(st.legacy.begin(), st.legacy.begin() + st.E, st.reference.begin());
            continue;
        }
        // A missing neighbour at either end of the recording is passed as null, which keeps the
        // block itself in the middle place.
        const BlockEvents* neighbours[3] = {b > 0 ? &B[b - 1].events : nullptr, &st.events,
                                            b + 1 < blocks ? &B[b + 1].events : nullptr};
        const double spanReach = chosenSpan * rate / S;
        // Takes the middle entry alone, with limits wide enough to keep all its events. Pulses of
        // symbols beyond the block's ends are then absent from the rebuild.
        if (rebuildMode == 1) {
            StitchEvents(neighbours + 1, 1, -1e300, 1e300, kept);
        } else {
            StitchEvents(neighbours, 3, st.start - spanReach, st.start + st.E + spanReach, kept);
        }
        RebuildFromEvents(kept.data(), static_cast<int>(kept.size()), st.start, st.E, rate, S, st.path, table,
                          st.reference.data());
    }
    gTimes["D span choice + stitched rebuild"] += std::chrono::duration<double>(std::chrono::steady_clock::now() - tD).count();
    const auto tE = std::chrono::steady_clock::now();
    // Stage E: taps.
    for (std::int64_t b = 0; b < blocks; ++b) {
        // Accumulated once per block, so that the overlapping windows below combine stored sums
        // instead of going through the samples again.
        B[b].normal = AccumulateTapNormal(X.data() + static_cast<std::ptrdiff_t>(B[b].start), B[b].reference.data(),
                                          B[b].E);
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
        ProtoBlock& st = B[b];
        std::vector<const TapNormal*> window;
        // The window has 2 Jls + 1 places also near the ends, with null for blocks that do not
        // exist.
        for (std::int64_t c = b - Jls; c <= b + Jls; ++c) window.push_back(c >= 0 && c < blocks ? &B[c].normal : nullptr);
        ComplexValue c5[kLeastSquaresTaps];
        st.residual.assign(st.E, ComplexValue{0, 0});
        const ComplexValue* x = X.data() + static_cast<std::ptrdiff_t>(st.start);
        // If no taps can be solved, the input is copied and nothing is cancelled in this block.
        if (SolveWindowTaps(window.data(), static_cast<int>(window.size()), lsLoad, c5)) {
            SubtractTaps(x, st.reference.data(), st.residual.data(), st.E, c5);
        } else {
            std::copy(x, x + st.E, st.residual.begin());
        }
    }
    gTimes["E window taps"] += std::chrono::duration<double>(std::chrono::steady_clock::now() - tE).count();
    const auto tF = std::chrono::steady_clock::now();
    // Ends of the stretch.
    const double edgeLoad = Opt("eload", 1);
    if (Opt("edge", 1) != 0) {
        const double T = rate / S;
        // Code 9 has a real or an imaginary amplitude every half symbol, so the instants to be
        // fitted lie twice as close.
        const double spacing = offsetQpsk ? T / 2 : T;
        const int window = static_cast<int>(std::ceil(Opt("ewin", 6) * T));
        // Start of the recording first, then its end. With a single block both turns work on the
        // same residual, the second on what the first left.
        for (int end = 0; end < 2; ++end) {
            ProtoBlock& st = end == 0 ? B[0] : B[blocks - 1];
            if (st.events.events.empty()) continue;
            // Anchor: the event nearest the end, on the block's timing.
            double anchor = end == 0 ? 1e300 : -1e300;
            for (const SymbolEvent& e : st.events.events) anchor = end == 0 ? std::min(anchor, e.time) : std::max(anchor, e.time);
            const double edge = end == 0 ? st.start : st.start + st.E;
            std::vector<double> instants;
            const double lo = end == 0 ? edge - Opt("eout", 2.5) * T : edge - Opt("ein", 0.5) * T;
            const double outside = Opt("eout", 2.5);
            const double hi = end == 0 ? edge + Opt("ein", 0.5) * T : edge + outside * T;
            // The first step that is not before lo. With T = 5.33, a start at 0 and the anchor at
            // 4, lo is -13.33 and k0 is -3; the instants are -12, -6.67 and -1.33, as the next
            // one, 4, is beyond hi = 2.67.
            const double k0 = std::ceil((lo - anchor) / spacing);
            for (double k = k0; anchor + k * spacing <= hi; k += 1) instants.push_back(anchor + k * spacing);
            const int from = end == 0 ? 0 : std::max(0, st.E - window);
            const int to = end == 0 ? std::min(st.E, window) : st.E;
            // Loading: residual power over carrier power away from the end.
            double pr = 0, px = 0;
            // The samples outside the fitting window, where the edge does not disturb the
            // cancellation, serve to measure how much is left.
            const int a0 = end == 0 ? std::min(st.E, window) : 0;
            const int a1 = end == 0 ? st.E : std::max(0, st.E - window);
            const ComplexValue* x = X.data() + static_cast<std::ptrdiff_t>(st.start);
            for (int i = a0; i < a1; ++i) {
                pr += st.residual[i].re * st.residual[i].re + st.residual[i].im * st.residual[i].im;
                px += x[i].re * x[i].re + x[i].im * x[i].im;
            }
            // Input power minus residual power stands for the carrier's power: 1 left of 101 gives
            // 0.01. The small constant takes over when the residual is not below the input, is
            // zero, or when the block has no samples outside the window.
            const double loading = px > pr && pr > 0 ? edgeLoad * pr / (px - pr) : 1e-6;
            // The returned count is just printed; the correction reaches the output through the
            // residual passed in, so this has to come before the output is assembled.
            const int fitted = FitEdgeSymbols(st.residual.data(), st.start, from, to, instants.data(),
                                              static_cast<int>(instants.size()), rate, S, st.path, table, loading);
            if (verbose) std::fprintf(stderr, "edge %d: %d amplitudes over %d samples\n", end, fitted, to - from);
        }
    }
    gTimes["F edge fits"] += std::chrono::duration<double>(std::chrono::steady_clock::now() - tF).count();
    // Output: written parts, cross-fade over the overlaps.
    std::vector<ComplexValue> out(static_cast<std::size_t>(total));
    for (std::int64_t b = 0; b < blocks; ++b) {
        const ProtoBlock& st = B[b];
        const bool last = b + 1 == blocks || st.E < N;
        // Each block writes from the middle of one overlap to the middle of the next, so the parts
        // meet without gap or repeat. With L = 13, block 0 ends at sample 8063 and block 1 begins
        // at 7936 + 128 = 8064. The first and last blocks extend to the recording's ends.
        const int from = b == 0 ? 0 : h;
        const int to = last ? st.E : st.E - h;
        for (int i = from; i < to; ++i) out[static_cast<std::size_t>(st.start) + i] = st.residual[i];
        if (last) break;
    }
    // Replaces the hard change in the middle of each overlap by a blend of both residuals. It
    // overwrites samples written above and so must come after that loop; with fade=0 the hard
    // change remains.
    if (fade) {
        for (std::int64_t b = 0; b + 1 < blocks; ++b) {
            const ProtoBlock& p = B[b];
            const ProtoBlock& nx = B[b + 1];
            if (p.E < N) break;
            // Overlap: recording samples nx.start ... p.start + N - 1 (m samples).
            if (nx.E < m) break;
            // Sample N - m of one block and sample 0 of the next are the same recording sample.
            BlendOverlap(p.residual.data() + (N - m), nx.residual.data(), out.data() + static_cast<std::size_t>(nx.start), m);
        }
    }
    std::vector<IqSample> written(static_cast<std::size_t>(total));
    {
        Oscillator up{sampleRate, carrierOffset, 0.0, 0};
        MixToIq(up, out.data(), written.data(), static_cast<int>(total));
    }
    if (const char* idealPath = std::getenv("IDEAL")) {
        // Error power against the ideal by position within the block period (bins of 128 samples), after 1/4.
        std::ifstream id(idealPath, std::ios::binary);
        std::vector<char> ib((std::istreambuf_iterator<char>(id)), std::istreambuf_iterator<char>());
        std::vector<IqSample> ideal(ib.size() / 4);
        std::memcpy(ideal.data(), ib.data(), ideal.size() * 4);
        const int period = N - m;
        const int bins = (period + 127) / 128;
        std::vector<double> err(bins, 0), car(bins, 0);
        for (std::int64_t i = total / 4; i < total; ++i) {
            // Counting from h puts bin 0 at the sample where the output changes blocks: 8064 - 128
            // is exactly one period of 7936. Adding the period keeps the remainder from being
            // negative for i below h.
            const int bin = static_cast<int>(((i - h) % period + period) % period) / 128;
            const double er = written[i].i - ideal[i].i, ei = written[i].q - ideal[i].q;
            const double cr = raw[i].i - ideal[i].i, ci = raw[i].q - ideal[i].q;
            err[bin] += er * er + ei * ei;
            car[bin] += cr * cr + ci * ci;
        }
        // Depth in dB: the power of the carrier to be removed, recording minus ideal, over the
        // power of the remaining error, output minus ideal.
        for (int k = 0; k < bins; ++k) std::fprintf(stderr, "%d:%.1f ", k * 128, 10 * std::log10(car[k] / err[k]));
        std::fprintf(stderr, "\ntail: ");
        const int tb = static_cast<int>(Opt("tb", 64));
        // The last 32 bins of tb samples, labelled by their distance from the end, so -64 is the
        // final bin at the default size. The loop after it does the same from the first sample on,
        // which shows what the edge fits achieve.
        for (std::int64_t a = total - 32 * tb; a < total; a += tb) {
            double e = 0, c = 0;
            for (std::int64_t i = a; i < a + tb; ++i) {
                const double er = written[i].i - ideal[i].i, ei = written[i].q - ideal[i].q;
                const double cr = raw[i].i - ideal[i].i, ci = raw[i].q - ideal[i].q;
                e += er * er + ei * ei;
                c += cr * cr + ci * ci;
            }
            std::fprintf(stderr, "%ld:%.1f ", static_cast<long>(a - total), 10 * std::log10(c / e));
        }
        std::fprintf(stderr, "\nhead: ");
        for (std::int64_t a = 0; a < 32 * tb; a += tb) {
            double e = 0, c = 0;
            for (std::int64_t i = a; i < a + tb; ++i) {
                const double er = written[i].i - ideal[i].i, ei = written[i].q - ideal[i].q;
                const double cr = raw[i].i - ideal[i].i, ci = raw[i].q - ideal[i].q;
                e += er * er + ei * ei;
                c += cr * cr + ci * ci;
            }
            std::fprintf(stderr, "%ld:%.1f ", static_cast<long>(a), 10 * std::log10(c / e));
        }
        std::fprintf(stderr, "\n");
    }
    std::ofstream o(output, std::ios::binary);
    o.write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size() * 4));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (Opt("times", 0) != 0) {
        // The map is sorted by name, and the leading letters of the names therefore list the times
        // in stage order.
        for (const auto& [name, t] : gTimes) std::fprintf(stderr, "  %-40s %8.3f s\n", name.c_str(), t);
    }
    std::fprintf(stderr, "zelprototype: %ld blocks, %d searches, S %.3f, %.2f s\n", static_cast<long>(blocks), searches, S,
                 seconds);
    return 0;
}
