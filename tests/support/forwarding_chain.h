// Test helper: the cancellation chain run block by block through ProcessBlock, with a hook after every block for
// the test to note what the chain fixed or found.
#pragma once

#include <cstdint>
#include <string>

#include "driver/chain.h"

namespace zel::test {

class ForwardingChain : public ChainOperations {
public:
    std::string Prepare(std::int64_t rate, double bandwidth, int overlap) override {
        return chain.Prepare(rate, bandwidth, overlap);
    }
    std::string Begin(int N, std::int64_t rate, double bandwidth, double symbolRate, int code, int L) override {
        return chain.Begin(N, rate, bandwidth, symbolRate, code, L);
    }
    const ComplexValue* ProcessBlock(const ComplexValue* block, int count) override {
        const ComplexValue* residual = chain.ProcessBlock(block, count);
        AfterBlock(count);
        return residual;
    }
    void Release() override { chain.Release(); }

    CancellationChain chain;

protected:
    // Called after the chain has processed a block of count samples.
    virtual void AfterBlock(int count) = 0;
};

} // namespace zel::test
