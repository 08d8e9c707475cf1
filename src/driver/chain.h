// The per-block chain as the block driver sees it, and the cancellation chain that removes one carrier.
//
// Prepare(sampleRate, bandwidth, m)   before the input is opened; designs the low-pass filter.
// Begin(N, sampleRate, bandwidth, symbolRate, code, L)   after the driver's buffers and oscillators exist.
// ProcessBlock(X, E)   X holds N values of which 0 ... E-1 are this block (shifted down by the carrier offset);
//                      returns E residual values, valid until the next call. X is not changed.
// Release()            after the run.
// Prepare and Begin return an empty string when the run can go on, otherwise a one-line reason.
//
// The cancellation chain, for every block: low-pass filter the block; on the first block fix the symbol rate
// (given, or estimated from that block), the samples per symbol, the symbol-locked rate, the time grids and the
// pulse; estimate the residual carrier from the M-th power spectrum and take it off; resample to the
// symbol-locked grid; find the symbol timing; decide the symbols; shape them with the pulse; resample back; put
// the residual carrier back; and let the adaptive canceller match this rebuilt carrier to the received block
// (before low-pass filtering) and subtract it. Only the canceller's weights and history carry from block to block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cancel/canceller.h"
#include "dsp/fft.h"
#include "dsp/types.h"

namespace zel {

class ChainOperations {
public:
    virtual ~ChainOperations() = default;
    virtual std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) = 0;
    virtual std::string Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                              int modulationCode, int blockExponent) = 0;
    virtual const ComplexValue* ProcessBlock(const ComplexValue* block, int count) = 0;
    virtual void Release() = 0;
};

// What the first block fixes for the whole run.
struct SymbolSetup {
    double symbolRate = -1.0;     // S, Hz; negative until the first block has set it up
    int samplesPerSymbol = 0;     // sps, always even
    double lockedRate = 0.0;      // B = round(sps * S), Hz
    int lockedLength = 0;         // n = (int)(N / rate * B), a full block at rate B
    std::vector<double> symbolGrid; // n times j / B * rate, in recording samples
    std::vector<double> pulse;      // root-raised-cosine taps, roll-off 0.35, sps samples per symbol
};

// Largest transform the pulse shaping may need; a symbol rate that needs more is refused at Begin.
inline constexpr int kMaxShapingOrder = 27;
// Highest sample rate: the carrier spectrum has at least one point per hertz.
inline constexpr std::int64_t kMaxSampleRate = std::int64_t{1} << 28;

class CancellationChain : public ChainOperations {
public:
    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                      int modulationCode, int blockExponent) override;
    const ComplexValue* ProcessBlock(const ComplexValue* block, int count) override;
    void Release() override;

    // What the first block fixed, and the low-pass taps (for reports and tests).
    const SymbolSetup& Setup() const { return setup_; }
    const std::vector<double>& LowpassTaps() const { return taps_; }

private:
    void LowpassStage(const ComplexValue* block, int count);
    void FirstBlockSetup();

    // Run parameters.
    std::int64_t sampleRate_ = 0; // Hz
    double rate_ = 0.0;           // the same as a double
    double bandwidth_ = 0.0;      // Hz
    double symbolRateArgument_ = 0.0; // zero or less: estimate
    int code_ = 0;                // modulation code
    int order_ = 0;               // L
    int blockLength_ = 0;         // N
    int overlap_ = 0;             // m
    double cutoff_ = 0.0;         // Nyquist units
    std::vector<double> taps_;    // m + 1 low-pass taps; empty when the cut-off is above 1

    // Run-wide buffers.
    AlignedComplexBuffer filtered_;  // Y, N values
    std::vector<double> recordingGrid_; // N times 0, 1, 2, ...
    SymbolSetup setup_;
    std::vector<ComplexValue> work_;   // W, n values
    std::vector<ComplexValue> symbols_; // V, n values
    AdaptiveCanceller canceller_{};
};

} // namespace zel
