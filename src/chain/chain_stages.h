// The stages of the two chains, chosen once when a run begins (StandardStages, EnhancedStages) from the modulation
// code and the enhanced chain's switches, so that the per-block code is the list of stages with no test of a code.
//
// Standard chain (the defaults): the symbol rate from the first block's line; a short block filtered with what the
// block buffer holds after it; the carrier from the M-th power line (the notched search for code 3); no matched
// filter; square-law timing; DecideSymbols at the instants k, k + sps, ... while a whole symbol period remains;
// the carrier as the line gave it; the adaptive canceller, carried from block to block.
// Enhanced chain: the symbol rate from a preview of up to 16 blocks with the line placed
// between bins, searched from the rate whose occupied band is the bandwidth given (bandwidth / 1.35, less 10 %)
// up; a short block filtered with zeros after it; code 9's carrier and timing from the two lines of the
// squared block; the pulse as a matched filter before timing and decisions; then, instead of a rebuild on the
// symbol grid, the symbols taken at their instants, the carrier searched once and carried from block to block,
// refined from the decisions, fitted over a window of blocks together with the symbol timing, the carrier rebuilt
// from the decided symbols as events on the recording's time line (with the neighbours' symbols), least-squares
// taps shared by a window of blocks, the symbols at the stretch's ends fitted, and the joins blended (SymbolStages,
// each part switchable through ChainOptions::switches).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cancel/canceller.h"
#include "decide/learned_constellation.h"
#include "driver/settings.h"
#include "dsp/large_block.h"
#include "dsp/oscillator.h"
#include "dsp/pulse_shaper.h"
#include "dsp/types.h"
#include "estimate/carrier.h"
#include "estimate/carrier_refine.h"
#include "estimate/offset_qpsk.h"

namespace zel {

// The roll-off of the chain's root-raised-cosine pulse, and so the excess band it assumes: a carrier of S symbols
// per second occupies (1 + kPulseRollOff) S Hz.
inline constexpr double kPulseRollOff = 0.35;

// The lowest rate the enhanced chain's symbol-rate search starts from besides the standard window: 10 % below the
// rate whose occupied band is the bandwidth given.
inline double LowestSearchedSymbolRate(double bandwidth) { return bandwidth / (1.0 + kPulseRollOff) * 0.9; }

// What the first block fixes for the whole run.
struct SymbolSetup {
    double symbolRate = -1.0;       // S, Hz; negative until the first block has set it up
    int samplesPerSymbol = 0;       // sps, always even
    double lockedRate = 0.0;        // B = round(sps * S), Hz
    int lockedLength = 0;           // n = (int)(N / rate * B), a full block at rate B
    LargeVector<double> symbolGrid; // n times j / B * rate, in recording samples
    std::vector<double> pulse;      // root-raised-cosine taps, roll-off 0.35, sps samples per symbol
};

// The carrier searches' scratch, one per thread.
struct CarrierScratch {
    CarrierSearchScratch lines;   // the M-th power's line (plain and notched)
    OffsetQpskScratch offsetQpsk; // the two lines of the squared offset-QPSK block
};

// The residual carrier a block's line search found.
struct CarrierFound {
    CarrierEstimate carrier; // f in Hz from the carrier offset, phi in rad at the block's first sample
    double lineTiming = 0.0; // offset QPSK's two lines: tau in seconds after the block's first sample; else 0
};

// Where a block's symbols are: the timing estimate and the first decided symbol's sample on the symbol grid.
struct TimingFound {
    double tau = 0.0; // symbol-grid samples
    int first = 0;    // k, 0 ... sps - 1
};

// The carrier search's spectrum has 2^order points, order = ceil(log2(sample rate)) (about a point per hertz), but
// at most kCarrierOversamplingOrder above the block's L: a block of N samples resolves about rate / N Hz, and a
// spectrum 4096 times finer than that places the line no better, while its cost grew with the rate alone (a block
// of 64 samples at 2^28 Hz searched 2^28 points, 1.5 s a block; one sample took 20 s). Runs at up to 2^(L + 12) Hz
// (L 14: 67 MHz, L 16: 268 MHz) are not affected.
inline constexpr int kCarrierOversamplingOrder = 12;
ModulationParams CarrierSearchParams(std::int64_t sampleRate, int code, int blockExponent);
// The standard symbol-rate estimate's spectrum likewise: ceil(log2(2 sample rate)) (half-hertz bins), at most
// kCarrierOversamplingOrder + 1 above the order of the block it is made from (count values).
int SymbolRateSearchOrder(std::int64_t sampleRate, int count);

// The symbol rate of c filtered samples (c a power of two) at the run's sample rate and bandwidth.
using SymbolRateStage = double (*)(std::int64_t sampleRate, double bandwidth, const ComplexValue* filtered, int count);
// The samples the low-pass filter transforms for a block of E values in the driver's N-value buffer X: X itself,
// or a copy with zeros from E on in `padded` (N values).
using ShortBlockStage = const ComplexValue* (*)(const ComplexValue* block, int count, int blockLength,
                                                LargeVector<ComplexValue>& padded);
// The residual carrier of the filtered block Y (N values) in the carrier search's workspace.
using CarrierStage = CarrierFound (*)(const ComplexValue* filtered, int blockLength, const ModulationParams& params,
                                      double symbolRate, CarrierScratch& scratch);
// What the resampled block W (nE values) goes through before timing and decisions.
using MatchedFilterStage = void (*)(const PulseShaper& shaper, ComplexValue* block, int count,
                                    PulseShaperScratch& scratch);
// The symbol timing of W; phasors are the set-up's timing phasors.
using TimingStage = TimingFound (*)(const ComplexValue* block, int count, const SymbolSetup& setup,
                                    const ComplexValue* phasors, const CarrierFound& carrier);
// Decides the symbols of W into V (cleared beforehand) at first, first + sps, ...; returns how many.
using DecisionStage = int (*)(const ComplexValue* block, ComplexValue* symbols, int count, int first,
                              int samplesPerSymbol, int code);
// The carrier the block is rebuilt with, from Yd (the filtered block with the coarse carrier removed) and the
// rebuilt signal at the same E times.
using RefinementStage = CarrierRefinement (*)(const ComplexValue* received, const ComplexValue* rebuilt, int count,
                                              std::int64_t sampleRate, CarrierEstimate coarse);

// Decides count symbols taken at their instants (the carrier removed) into decisions: codes 1 to 5 by their rules,
// code 9's rails (even entries the real rail, odd ones the imaginary rail), codes 6 to 8 to the nearest learned
// point (points empty: scaled as they come).
using SymbolDecisionStage = void (*)(const ComplexValue* symbols, ComplexValue* decisions, int count, int code,
                                     const LearnedConstellation& learned);

// Matches the rebuilt carrier to the received block and subtracts it; runs in block order.
class CancellerStage {
public:
    virtual ~CancellerStage() = default;
    // residual[0 ... count-1] = received - the matched reference (residual may be the reference array itself);
    // weights: the filter the block was cancelled with.
    virtual void Cancel(const ComplexValue* received, const ComplexValue* reference, ComplexValue* residual, int count,
                        std::vector<ComplexValue>& weights) = 0;
};

// Longest pulse the enhanced chain rebuilds with, in symbol periods on each side, and the spans it chooses from.
inline constexpr int kMaxPulseSpan = 32;
inline constexpr int kPulseSpans[] = {8, 12, 16, 24, 32};

// The most alias steps a searched carrier is tried at on each side.
inline constexpr int kMaxAliasSteps = 3;

// The enhanced chain's stages after the matched filter and the timing (the chain's symbol steps), fixed once per
// run from ChainOptions::switches and the code.
struct SymbolStages {
    SymbolDecisionStage decisions = nullptr;
    int learnedPoints = 0;         // codes 6 to 8: points of the constellation learned before block 0 (16 or 32);
                                   // 0: nothing learned
    bool pointUpdate = false;      // the learned points follow the mean of the symbols decided on them
    int aliasSteps = 0;            // a searched carrier tried at f + k S / foldPower, |k| <= aliasSteps (codes whose
                                   // carrier comes from the M-th power line, not code 9)
    bool aliasOnJumps = false;     // ... only on a first search (nothing carried) and on a re-search whose line lies
                                   // S / (4 foldPower) or more from the carried carrier
    bool tracking = false;         // the carrier carried from block to block after the first block's search
    bool carrierShift = false;     // the first block's carrier, found further than S / 16 off, taken out of every
                                   // block before its low-pass and matched filter (codes found by the power line)
    bool searchEveryBlock = false; // every block searches its own carrier (code 9, whose lines give the timing as
                                   // well, or tracking off)
    double lockCoherence = 0.0;    // a tracked block whose segment coherence falls below this searches afresh ...
    double lockSpread = 0.0;       // ... and one whose symbols spread further than this from their decisions
    int foldPower = 4;             // M that folds the decisions' ambiguity away in the window's phase fit
    int timingFold = 1;            // q: timing fitted modulo 1 / q symbol (2 for code 9, whose rails may swap)
    int windowBlocks = 0;          // J: blocks on each side of the carrier and timing fits
    bool phaseWindow = false;      // the carrier's phase fitted over the window (else each block's own line)
    int phaseDegree = -1;          // -1: a line unless a parabola is clearly better; 0 ... 3 fixed
    bool timingWindow = false;     // the symbol timing fitted over the window (else each block's own)
    int timingDegree = 1;
    bool endWindow = false;        // the window keeps 2 J + 1 blocks near the stretch's end; timing weighed by symbols
    bool stitching = false;        // a block rebuilt from its neighbours' symbols too
    int pulseSpan = 0;             // symbol periods each side of the rebuilt pulse; 0: chosen on the first blocks
    bool rollOffChoice = false;    // ... and its roll-off with it (else 0.35)
    int tapBlocks = 0;             // blocks on each side whose normal equations the taps share
    bool gainTrack = false;        // a complex gain per symbol where cross-validation keeps one (not offset QPSK)
    int gainTrackBlocks = 0;       // ... over the symbols of this many blocks on each side, 0 ... windowBlocks
    bool cleanedTrack = false;     // ... drawn from the symbols with their predictable interference taken away
    bool sampleTrack = false;      // ... and, where it is at its widest, the gain above the symbol rate per sample
    bool trackedDecisions = false; // ... and the symbols decided one by one along a forward track where it pays
    bool whitenedTaps = false;     // the five taps' equations whitened by each block's residual spectrum
    bool correctionFilter = false; // the taps widened by half-symbol delays where the first blocks ask for them
    bool amplifierTerms = false;   // the taps joined by an amplifier's terms where the first blocks and the window ask
    bool endFits = false;          // the symbols at the stretch's ends fitted
    bool presence = false;         // the carrier's presence per segment, each burst with its own phase (not
                                   // offset QPSK, whose rails a run's phase would have to keep in pairs)
    bool crossFade = false;        // the joins blended
};

struct ChainStages {
    SymbolRateStage symbolRate = nullptr;
    bool symbolRateFromPreview = false; // an estimated rate comes from a preview read before block 0
    ShortBlockStage shortBlock = nullptr;
    CarrierStage carrier = nullptr;
    MatchedFilterStage matchedFilter = nullptr;
    TimingStage timing = nullptr;
    DecisionStage decisions = nullptr;
    RefinementStage refinement = nullptr;
    std::unique_ptr<CancellerStage> canceller;
    PhasorMaker mixPhasors = OscillatorPhasors; // the down and up shifts' phasors
    SymbolStages symbols; // the enhanced chain's symbol steps (unset in the standard chain's record)
};

ChainStages StandardStages(int modulationCode);
ChainStages EnhancedStages(const EnhancedSwitches& switches, int modulationCode);

// What the chosen stages hold besides the chain's common arrays (for the memory plan).
bool PadsShortBlocks(const ChainStages& stages);     // a short block is copied with zeros after it
bool UsesOffsetQpskLines(const ChainStages& stages); // the carrier search of the two squared lines

} // namespace zel
