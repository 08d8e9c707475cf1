// The enhanced chain's presence stage (enhanced_chain.h lists the steps it hooks into): where a carrier sent in
// bursts is off, nothing is rebuilt; each burst is decided and rebuilt with its own phase, and the symbols next to
// its edges are fitted as the stretch's ends are.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cancel/edge_fit.h"
#include "chain/enhanced_chain.h"
#include "decide/burst_edge.h"
#include "decide/carrier_presence.h"
#include "driver/stage_times.h"
#include "estimate/carrier_tracking.h"
#include "estimate/run_phase.h"

namespace zel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// A burst's edge: amplitudes at the symbol instants from kBurstEdgeInside symbol periods inside the burst to
// kBurstEdgeOutside beyond its edge, fitted over the kBurstEdgeSpan periods of the burst next to the edge (the
// stretch's ends take the same).
constexpr double kBurstEdgeInside = 0.5;
constexpr double kBurstEdgeOutside = 2.5;
constexpr double kBurstEdgeSpan = 6.0;
// The residual in a gap of at least this many samples gives the fit's whitening filter of this order (a shorter
// gap: its power alone).
constexpr int kBurstWhiteningSamples = 1024;
constexpr int kBurstWhiteningOrder = 16;

double Power(ComplexValue v) { return v.re * v.re + v.im * v.im; }

} // namespace

void EnhancedChain::MarkPresence(EnhancedWorkspace& ws, const WalkBlock& block, SymbolBlock& y) {
    y.presenceRuns = false;
    y.burstStart = false;
    y.runs.clear();
    y.gaps.clear();
    const int n = static_cast<int>(y.samples.size());
    std::vector<double> powers(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        powers[static_cast<std::size_t>(i)] = Power(y.samples[static_cast<std::size_t>(i)]);
    }
    const double level = CarrierLevel(powers.data(), n, kPresenceSegment, 0.5 * presenceLevel_);
    const CarrierPresence found = FindCarrierPresence(powers.data(), n, kPresenceSegment, level, endedPresent_);
    y.segments = found.segments;
    y.presentSegments = found.presentSegments;
    presenceLevel_ = level;
    const bool continues = endedPresent_;
    if (n > 0) {
        endedPresent_ = found.present.back() != 0;
    }
    const bool everywhere =
        std::all_of(found.present.begin(), found.present.end(), [](std::uint8_t p) { return p != 0; });
    if (everywhere && continues) {
        return; // a carrier that goes on: nothing changes
    }
    StageTimer timer(Stage::kTracking);
    y.presenceRuns = true;
    y.runs = PresentRuns(found);
    // Each run's phase against the block's refined line (the M-th power, then from its own decisions), its
    // symbols decided on it; the decisions then turned onto the last run's phase, which the block's line follows
    // from here on (the next block continues the last run). Its symbols are turned by the line first.
    const double B = setup_.lockedRate;
    const auto count = static_cast<std::size_t>(n);
    ws.rotated.resize(count);
    ws.instants.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        ws.instants[i] = static_cast<double>(y.positions[i]) * rate_ / B;
        ws.rotated[i] = y.samples[i];
    }
    TurnAlongLine(ws.rotated.data(), ws.instants.data(), n, -y.own.phase, -(kTwoPi * y.own.frequency / rate_));
    std::vector<double> phases(y.runs.size());
    std::vector<ComplexValue> z;
    const auto decideRuns = [&]() {
        for (std::size_t r = 0; r < y.runs.size(); ++r) {
            const int a = y.runs[r].first;
            const int length = y.runs[r].second - a + 1;
            ComplexValue* d = y.decisions.data() + a;
            double theta = FoldedRunPhase(ws.rotated.data() + a, d, length, stages_.symbols.foldPower);
            z.assign(ws.rotated.begin() + a, ws.rotated.begin() + a + length);
            for (ComplexValue& v : z) {
                v = Turn(v, -theta);
            }
            stages_.symbols.decisions(z.data(), d, length, code_, learned_);
            theta += DecidedRunPhase(z.data(), d, length);
            phases[r] = theta;
        }
    };
    decideRuns();
    // The line's frequency corrected by the runs' common slope (the block's refinement took the bursts' phase
    // steps for one), and the runs decided again on it.
    std::vector<ComplexValue> turned(y.decisions.begin(), y.decisions.end());
    for (std::size_t r = 0; r < y.runs.size(); ++r) {
        for (int i = y.runs[r].first; i <= y.runs[r].second; ++i) {
            turned[static_cast<std::size_t>(i)] = Turn(turned[static_cast<std::size_t>(i)], phases[r]);
        }
    }
    const double slope = RunsSlope(ws.rotated.data(), turned.data(), ws.instants.data(), y.runs.data(),
                                   static_cast<int>(y.runs.size()), kPresenceSegment);
    if (slope != 0.0 && std::isfinite(slope)) {
        TurnAlongLine(ws.rotated.data(), ws.instants.data(), n, 0.0, -slope);
        y.own.frequency += slope * rate_ / kTwoPi;
    }
    decideRuns();
    const double reference = phases.empty() ? 0.0 : phases.back();
    std::vector<std::uint8_t> kept(count, 0);
    for (std::size_t r = 0; r < y.runs.size(); ++r) {
        for (int i = y.runs[r].first; i <= y.runs[r].second; ++i) {
            y.decisions[static_cast<std::size_t>(i)] =
                Turn(y.decisions[static_cast<std::size_t>(i)], phases[r] - reference);
            kept[static_cast<std::size_t>(i)] = 1;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (kept[i] == 0) {
            y.decisions[i] = ComplexValue{0.0, 0.0};
        }
    }
    for (const auto& [a, b] : y.runs) {
        TakeTrueSymbols(y, a, b - a + 1); // each run in its own phase
    }
    const CarrierEstimate line{y.own.frequency, y.own.phase + reference};
    TurnAlongLine(ws.rotated.data(), ws.instants.data(), n, -reference, 0.0);
    RefineFromDecisions(ws, line, y);
    if (y.runs.empty()) {
        y.refined = false; // nothing to carry on: the next block searches
        y.gaps.emplace_back(0, block.count);
        return;
    }
    y.burstStart = y.runs.back().first > 0 || !continues;
    // The samples without the carrier, between the runs, each edge placed to the sample (FitBurstEdge) between the
    // instants of the run's end symbol and the absent one next to it, half a period wider on each side; the
    // powers with and without the carrier measured within the runs and between them, a period away from them.
    const ComplexValue* x = block.received;
    const double T = rate_ / setup_.symbolRate;
    const int E = block.count;
    const auto at = [&](int i) { return ws.instants[static_cast<std::size_t>(i)]; };
    const auto clampIndex = [&](double t) { return std::clamp(static_cast<int>(std::floor(t)), 0, E); };
    double on = 0.0;
    double off = 0.0;
    int onCount = 0;
    int offCount = 0;
    int previousEnd = 0;
    for (std::size_t r = 0; r <= y.runs.size(); ++r) {
        const bool last = r == y.runs.size();
        const int gapTo = last ? E : clampIndex(at(y.runs[r].first) - T);
        for (int i = previousEnd; i < gapTo; ++i) {
            off += Power(x[i]);
            ++offCount;
        }
        if (last) {
            break;
        }
        const int from = clampIndex(at(y.runs[r].first));
        const int to = clampIndex(at(y.runs[r].second) + 1.0);
        for (int i = from; i < to; ++i) {
            on += Power(x[i]);
            ++onCount;
        }
        previousEnd = clampIndex(at(y.runs[r].second) + T);
    }
    on = onCount > 0 ? on / onCount : 0.0;
    off = offCount > 0 ? off / offCount : 0.0;
    int gapFrom = 0;
    for (std::size_t r = 0; r <= y.runs.size(); ++r) {
        int start = E;
        int end = E;
        if (r < y.runs.size()) {
            const int a = y.runs[r].first;
            const int b = y.runs[r].second;
            start = a > 0 ? FitBurstEdge(x, clampIndex(at(a - 1) - 0.5 * T), clampIndex(at(a) + 0.5 * T), true, on, off)
                          : 0;
            end = b < n - 1
                      ? FitBurstEdge(x, clampIndex(at(b) - 0.5 * T), clampIndex(at(b + 1) + 0.5 * T), false, on, off)
                      : E;
        }
        if (start > gapFrom) {
            y.gaps.emplace_back(gapFrom, start);
        }
        gapFrom = std::max(gapFrom, end);
    }
}

void EnhancedChain::KeepPresentPoints(LargeVector<ComplexValue>& cloud, std::size_t from) const {
    const int n = static_cast<int>(cloud.size() - from);
    std::vector<double> powers(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        powers[static_cast<std::size_t>(i)] = Power(cloud[from + static_cast<std::size_t>(i)]);
    }
    const double level = CarrierLevel(powers.data(), n, kPresenceSegment, 0.0);
    const CarrierPresence found = FindCarrierPresence(powers.data(), n, kPresenceSegment, level, true);
    if (std::all_of(found.present.begin(), found.present.end(), [](std::uint8_t p) { return p != 0; })) {
        return;
    }
    // The runs, each turned onto the last one's phase, compacted.
    ComplexValue* v = cloud.data() + from;
    const std::vector<std::pair<int, int>> runs = PresentRuns(found);
    int kept = 0;
    double sum = 0.0;
    for (const auto& [a, b] : runs) {
        const auto& last = runs.back();
        const double theta =
            RunPhaseStep(v + last.first, last.second - last.first + 1, v + a, b - a + 1, stages_.symbols.foldPower);
        for (int i = a; i <= b; ++i) {
            v[kept++] = Turn(v[i], -theta);
            sum += powers[static_cast<std::size_t>(i)];
        }
    }
    cloud.resize(from + static_cast<std::size_t>(kept));
    const double scale = sum > 0.0 ? std::sqrt(static_cast<double>(kept) / sum) : 0.0;
    for (int i = 0; i < kept; ++i) {
        v[i] = {v[i].re * scale, v[i].im * scale};
    }
}

void EnhancedChain::AlignRuns(const WalkBlock& block, SymbolBlock& y) const {
    const double B = setup_.lockedRate;
    const double first = static_cast<double>(block.first);
    const double fraction = y.timing - std::round(y.timing);
    std::vector<ComplexValue> z;
    for (const auto& [a, b] : y.runs) {
        z.clear();
        for (int i = a; i <= b; ++i) {
            const auto k = static_cast<std::size_t>(i);
            const double t = first + (static_cast<double>(y.positions[k]) + fraction) * rate_ / B;
            z.push_back(Turn(y.samples[k], -y.path.PhaseAt(t)));
        }
        const double theta = DecidedRunPhase(z.data(), y.decisions.data() + a, b - a + 1);
        for (int i = a; i <= b; ++i) {
            y.decisions[static_cast<std::size_t>(i)] = Turn(y.decisions[static_cast<std::size_t>(i)], theta);
        }
    }
}

void EnhancedChain::GateRebuild(const SymbolBlock& y, ComplexValue* reference) const {
    for (const auto& [from, to] : y.gaps) {
        std::fill(reference + from, reference + to, ComplexValue{0.0, 0.0}); // the carrier is off there
    }
}

void EnhancedChain::FitBurstEdges(const WalkBlock& block, const SymbolBlock& y, ComplexValue* residual,
                                  const int* delays, const ComplexValue* taps, int tapCount) const {
    // The symbols next to each edge inside a block (those a gap's pulses reach into the burst from, and the
    // burst's first or last, decided from a cut matched filter): fitted to the residual on the burst's side only,
    // as the stretch's ends are.
    const SymbolEvents& events = y.events.events;
    if (events.empty()) {
        return;
    }
    const double S = setup_.symbolRate;
    const double T = rate_ / S;
    const int E = block.count;
    const int window = static_cast<int>(std::ceil(kBurstEdgeSpan * T));
    const double start = static_cast<double>(block.first);
    const double symbolPower = EventPower(events);
    // What the recording holds besides the carrier: the residual in the block's longest gap (nothing is
    // subtracted there), its spectrum where the gap is long enough to measure one.
    int gapFrom = 0;
    int gapTo = 0;
    for (const auto& [from, to] : y.gaps) {
        if (to - from > gapTo - gapFrom) {
            gapFrom = from;
            gapTo = to;
        }
    }
    PredictionErrorFilter whitener;
    FitPredictionError(residual, gapFrom, gapTo, gapTo - gapFrom >= kBurstWhiteningSamples ? kBurstWhiteningOrder : 0,
                       whitener);
    const EdgeModel model = EdgeModelFor(block, y, delays, taps, tapCount);
    const auto fitAt = [&](int edge, bool rising) {
        const double at = start + edge;
        double anchor = events.front().time;
        for (const SymbolEvent& e : events) {
            if (std::fabs(e.time - at) < std::fabs(anchor - at)) {
                anchor = e.time;
            }
        }
        const double low = rising ? at - kBurstEdgeOutside * T : at - kBurstEdgeInside * T;
        const double high = rising ? at + kBurstEdgeInside * T : at + kBurstEdgeOutside * T;
        double instants[kMaxEdgeSymbols];
        const int count = EdgeInstants(anchor, T, low, high, instants);
        const int from = rising ? edge : std::max(0, edge - window);
        const int to = rising ? std::min(E, edge + window) : edge;
        // A rising edge is fitted as the stretch's start (whitened backward from the burst's side), a falling one
        // as its end.
        FitEdgeSymbols(residual, E, from, to, rising, instants, count, model, whitener, symbolPower);
    };
    for (const auto& [from, to] : y.gaps) {
        if (from > 0) {
            fitAt(from, false);
        }
        if (to < E) {
            fitAt(to, true);
        }
    }
}

} // namespace zel
