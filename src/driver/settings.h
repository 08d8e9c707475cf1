// RunSettings: the ten command-line values of one run, converted, in command-line order, and the options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/sample_formats.h"

namespace zel {

struct SigmfCarried; // driver/sigmf_carried.h
class SymbolOracle;  // decide/symbol_oracle.h

// Most blocks on each side of the enhanced chain's windows (they size the blocks a run holds).
inline constexpr int kMaxWindowBlocks = 8;

// The enhanced chain's stages, each of which can be switched off in code (there is no command-line option for
// them), so that a measuring program can take one away at a time and see what it gives. The defaults are the
// enhanced chain as it runs.
struct EnhancedSwitches {
    int aliasSteps = 2;        // a searched carrier is tried at f + k S / M, |k| <= aliasSteps (M the power that folds
                               // the modulation away), and the one whose rebuild leaves the least power kept (0:
                               // the line as found)
    bool aliasOnJumps = true;  // ... on the first search and where a later search's line lies S / 4M or more from the
                               // carried carrier; a re-search near the carried one keeps its line (off: every
                               // search tries the aliases)
    bool carrierShift = true;  // a first carrier found further than S / 16 off the offset given is taken out of
                               // every block before its low-pass and matched filter (off: they stay on the offset)
    bool tracking = true;      // the carrier searched once and then carried from block to block (off: every block
                               // searches its carrier afresh)
    bool learnedPoints = true; // codes 6 to 8: the constellation learned before block 0 and symbols decided to its
                               // points (off: the symbols as they come, scaled)
    bool pointUpdate = true;   // ... and the learned points moved block by block to the mean of the symbols decided
                               // on them
    bool phaseWindow = true;   // the carrier's phase fitted over the window of blocks (off: each block's own line)
    int phaseDegree = -1;      // that fit's polynomial: -1 a line unless a parabola is clearly better, 0 ... 3 fixed
    bool timingWindow = true;  // the symbol timing fitted over the window (off: each block's own timing)
    int timingDegree = 1;      // that fit's polynomial, 0 ... 3
    int windowBlocks = 4;      // J: blocks on each side of the carrier and timing window, 0 ... kMaxWindowBlocks
    bool endWindow = true;     // near the stretch's last block the window keeps its 2 J + 1 blocks, taking as many
                               // more before as are missing after, and the timing fit weighs each block by its
                               // symbols (off: J before and what there is after, each block's timing alike)
    int tapBlocks = 4;         // blocks on each side whose normal equations the least-squares taps share,
                               // 0 ... kMaxWindowBlocks (0: each block's own taps)
    bool stitching = true;     // each block rebuilt from its neighbours' symbols as well (off: from its own only)
    int pulseSpan = 0;         // symbol periods on each side of the rebuilt pulse; 0: chosen from the first blocks
    bool rollOffChoice = true; // the rebuilt pulse's roll-off chosen from the first blocks with its span (off: the
                               // nominal 0.35; a span given fixes both)
    bool whitenedTaps = true;  // the five taps' normal equations whitened by each block's own residual spectrum
                               // (generalised least squares: a narrow-band signal in the band leaks less into
                               // them; off: plain least squares)
    bool correctionFilter = true; // the rebuilt carrier's taps widened by half-symbol delays (echoes, group-delay
                                  // ripple) where an information criterion asks for them (off: the five taps alone)
    bool gainTrack = true;        // a complex gain per symbol (phase noise, fading), smoothed with a bandwidth chosen
                                  // per block by leave-one-out cross-validation, kept where it predicts the symbols
                                  // clearly better than one gain (off: the window's phase and the taps' one gain
                                  // alone)
    int gainTrackBlocks = 4;      // blocks on each side whose symbols the gain track runs over, 0 ... windowBlocks
                                  // (0: the block's own; the ends of a block then have one side)
    bool cleanedTrack = true;     // the gain track drawn from the symbols with the part of what lies under them that
                                  // their neighbours predict (a narrow-band signal under the carrier) taken away
                                  // (off: from the symbols as they are)
    bool sampleTrack = true;      // where the gain track is kept at one of its two widest bandwidths (the phase moves
                                  // as fast as a gain per symbol can follow), the carrier's gain between the symbol
                                  // rate and a quarter of the sample rate tracked sample by sample against what
                                  // was subtracted, and taken out (off: the gain per symbol alone)
    bool trackedDecisions = true; // where a track is kept, the block's symbols decided again one by one along a
                                  // forward track, kept where they fit the track better (off: all at once on the
                                  // smoothed track alone)
    bool amplifierTerms = true;   // the taps joined by terms |s|^2k s of the rebuilt carrier s (an amplifier near
                                  // saturation) where a cross-validated criterion asks for them, on the first blocks
                                  // and then per window (off: the linear taps alone)
    bool endFits = true;          // the symbols at the stretch's two ends fitted to what the cancellation left there
    bool presence = true;         // a carrier sent in bursts: per segment of symbols, whether it is there; nothing
                                  // rebuilt where it is not, and each burst decided and rebuilt with its own phase
                                  // (off: the carrier taken to be there throughout)
    bool crossFade = true;        // residuals blended over the half overlap each block writes
};

// Choices of how the chain works; the defaults are the standard chain.
struct ChainOptions {
    bool enhanced = false;          // --enhanced: the deeper-cancelling chain
    EnhancedSwitches switches = {}; // the enhanced chain's stages (ignored by the standard chain)
    // Measuring programs only (no command-line option): the true symbols in place of the enhanced chain's
    // decisions, wherever it decides (null: decided).
    std::shared_ptr<const SymbolOracle> symbolOracle = nullptr;
};

// What the run shows of itself besides the residual (options before the ten arguments); the defaults show
// nothing. None of them changes a sample of the residual.
struct ReportOptions {
    std::string jsonPath;  // --report: the JSON report; "-" for standard output; empty for none
    std::string plotPath;  // --plot: the spectrum picture, .png or .svg; empty for none
    double plotSpan = 0.0; // --plot-span: Hz of the picture's frequency axis around the carrier; 0 for the default
    bool sigmf = false;    // --sigmf: SigMF metadata beside the output
    bool progress = false; // --progress: a progress line on stderr
};

// A stretch of the data file: from sample firstSample on, the samples lie one after another from byte byteOffset.
struct DataChunk {
    std::int64_t firstSample = 0;
    std::int64_t byteOffset = 0;
};

// Where the samples come from beyond the input's name: their format and, for a SigMF recording, where they lie.
struct InputLayout {
    SampleFormat format = SampleFormat::kCi16; // --format, or a SigMF recording's core:datatype
    bool formatGiven = false;                  // --format was given
    std::string dataPath;                      // the file the samples are in when it is not the input's name (a SigMF
                                               // recording's dataset); empty otherwise
    std::vector<DataChunk> chunks;         // ascending; empty: sample 0 at byte 0 and every sample after it (a SigMF
                                           // recording's captures with their core:header_bytes make one chunk each)
    std::int64_t trailingBytes = 0;        // bytes after the last sample (core:trailing_bytes)
    std::optional<double> centreFrequency; // Hz, the recording's centre frequency (core:frequency), when known
    std::shared_ptr<const SigmfCarried> sigmf; // a SigMF recording's fields that its residual's metadata carries
};

// --piece K/P: the K-th of P consecutive parts of the stretch, cut at block boundaries; count 0: the whole stretch.
struct Piece {
    int index = 0;                  // K, 1 ... count
    int count = 0;                  // P
    std::int64_t marginBefore = -1; // --piece-margin: blocks walked before the piece; negative: the chain's own
};

// The sample count of a stream run to its end: more than any stream holds.
inline constexpr std::int64_t kToEndCount = std::int64_t{1} << 62;
// Absolute frequencies: the recording's centre and the carrier as the user gave them (app/absolute_frequency.h
// turns them into the carrier offset).
struct FrequencyOptions {
    std::optional<double> centre;  // --center-frequency, Hz
    std::optional<double> carrier; // --carrier-frequency, Hz (CARRIER_OFFSET is then '-')
    bool carrierAbsolute = false;  // the carrier offset was worked out from an absolute frequency
};

struct RunSettings {
    std::string inputPath;       // recording to read: a file, "-" for standard input, or a SigMF recording
    std::string outputPath;      // residual to write: built from the base name, start and count, or --output;
                                 // "-" for standard output
    std::int64_t sampleRate = 0; // Hz
    double carrierOffset = 0.0;  // Hz, carrier frequency relative to the recording's centre
    double bandwidth = 0.0;      // Hz
    double symbolRate = 0.0;     // symbols per second; zero or less asks for an estimate
    std::int32_t modulationCode = 0;
    std::int32_t blockExponent = 0; // L: blocks of 2^L samples overlapping by 2^(L-5)
    std::int64_t startSample = 0;   // first sample to process, counted from the start of the recording
    std::int64_t sampleCount = 0;   // number of samples to process
    bool toEnd = false;             // COUNT 0 or end for a stream: the stretch runs to where the stream ends
                                    // (sampleCount is then kToEndCount)
    int threads = 1;                // threads rebuilding blocks (--threads); 1 runs every block on the caller's
                                    // thread; any number gives the same output
    ChainOptions chain;             // how the chain works (options before the ten arguments)
    ReportOptions report;           // what the run shows of itself
    InputLayout input;              // how the recording's samples are stored
    SampleFormat outputFormat = SampleFormat::kCi16; // --output-format: ci16 or cf32
    bool memoryCheck = true;            // false with --no-memory-check: a run the estimate does not fit runs anyway
    Piece piece;                        // --piece: run only this part of the stretch
    FrequencyOptions frequencies;       // --center-frequency, --carrier-frequency
    bool symbolRateFromStretch = false; // set by the driver for a piece: symbolRate was estimated at the start of the
                                        // whole stretch (the argument asked for an estimate)
};

} // namespace zel
