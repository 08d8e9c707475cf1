// Test helper: the one RunSettings builder. Defaults are the typical run (96 kHz, carrier at 0 Hz, 800 Hz band,
// 600 Bd QPSK, L = 14, from sample 0, 100000 samples, one thread, standard chain); each setter changes one value.
#pragma once

#include <cstdint>
#include <string>

#include "driver/settings.h"

namespace zel::test {

class Settings {
public:
    Settings() {
        s_.sampleRate = 96000;
        s_.carrierOffset = 0.0;
        s_.bandwidth = 800.0;
        s_.symbolRate = 600.0;
        s_.modulationCode = 2;
        s_.blockExponent = 14;
        s_.startSample = 0;
        s_.sampleCount = 100000;
        s_.threads = 1;
    }
    Settings& Input(std::string path) { s_.inputPath = std::move(path); return *this; }
    Settings& Output(std::string path) { s_.outputPath = std::move(path); return *this; }
    Settings& Rate(std::int64_t hz) { s_.sampleRate = hz; return *this; }
    Settings& Offset(double hz) { s_.carrierOffset = hz; return *this; }
    Settings& Bandwidth(double hz) { s_.bandwidth = hz; return *this; }
    Settings& SymbolRate(double bd) { s_.symbolRate = bd; return *this; }
    Settings& Code(int code) { s_.modulationCode = code; return *this; }
    Settings& L(int exponent) { s_.blockExponent = exponent; return *this; }
    Settings& Start(std::int64_t sample) { s_.startSample = sample; return *this; }
    Settings& Count(std::int64_t samples) { s_.sampleCount = samples; return *this; }
    Settings& Threads(int threads) { s_.threads = threads; return *this; }
    Settings& Enhanced(bool on = true) { s_.chain.enhanced = on; return *this; }
    RunSettings& Get() { return s_; }
    operator const RunSettings&() const { return s_; }

private:
    RunSettings s_;
};

} // namespace zel::test
