// The per-block chain as the block driver sees it: four operations, nothing else.
//
// Prepare(sampleRate, bandwidth, m)   before the input is opened; designs the low-pass filter.
// Begin(N, sampleRate, bandwidth, symbolRate, code, L)   after the driver's buffers and oscillators exist.
// ProcessBlock(X, E)   X holds N values of which 0 ... E-1 are this block (shifted down by the carrier offset);
//                      returns E residual values, valid until the next call. X is not changed.
// Release()            after the run.
// Prepare and Begin return an empty string when the run can go on, otherwise a one-line reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The cancellation chain. Until its stages are joined up it hands every block back unchanged.
class CancellationChain : public ChainOperations {
public:
    std::string Prepare(std::int64_t sampleRate, double bandwidth, int overlap) override;
    std::string Begin(int blockLength, std::int64_t sampleRate, double bandwidth, double symbolRate,
                      int modulationCode, int blockExponent) override;
    const ComplexValue* ProcessBlock(const ComplexValue* block, int count) override;
    void Release() override;

private:
    std::vector<ComplexValue> residual_; // the block handed back, N values
};

} // namespace zel
