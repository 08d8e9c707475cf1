// RunSettings: the ten command-line values of one run, converted, in command-line order, and the options.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// Choices of how the chain works; the defaults are the standard chain.
struct ChainOptions {
    bool enhanced = false; // --enhanced: the deeper-cancelling variants of some stages
};

// What the run shows of itself besides the residual (options before the ten arguments); the defaults show
// nothing. None of them changes a sample of the residual.
struct ReportOptions {
    std::string jsonPath;  // --report: the JSON report; empty for none
    std::string plotPath;  // --plot: the spectrum picture, .png or .svg; empty for none
    bool sigmf = false;    // --sigmf: SigMF metadata beside the output
    bool progress = false; // --progress: a progress line on stderr
};

struct RunSettings {
    std::string inputPath;       // recording to read (raw IqSample stream)
    std::string outputPath;      // residual to write; built from the base name, start and count
    std::int64_t sampleRate = 0; // Hz
    double carrierOffset = 0.0;  // Hz, carrier frequency relative to the recording's centre
    double bandwidth = 0.0;      // Hz
    double symbolRate = 0.0;     // symbols per second; zero or less asks for an estimate
    std::int32_t modulationCode = 0;
    std::int32_t blockExponent = 0; // L: blocks of 2^L samples overlapping by 2^(L-5)
    std::int64_t startSample = 0;   // first sample to process, counted from the start of the recording
    std::int64_t sampleCount = 0;   // number of samples to process
    int threads = 1;                // threads rebuilding blocks (--threads); 1 runs every block on the caller's
                                    // thread; any number gives the same output
    ChainOptions chain;             // how the chain works (options before the ten arguments)
    ReportOptions report;           // what the run shows of itself
};

} // namespace zel
