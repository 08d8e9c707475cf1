// A carrier sent in bursts: on for onSamples, off for offSamples, again and again from sample 0 (which starts a
// burst). In the gaps the carrier is exactly 0; each burst after the first has its own carrier phase (uniform in
// [-pi, pi) from the generator, drawn burst by burst in order), the first keeps the carrier's own.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace zeltools::link {

class BurstPattern {
public:
    BurstPattern(std::size_t onSamples, std::size_t offSamples, std::size_t count, std::mt19937_64& random)
        : on_(onSamples), period_(onSamples + offSamples) {
        std::uniform_real_distribution<double> angle(-3.141592653589793, 3.141592653589793);
        const std::size_t bursts = (count + period_ - 1) / period_;
        phases_.push_back(0.0);
        for (std::size_t b = 1; b < bursts; ++b) {
            phases_.push_back(angle(random));
        }
    }

    bool On(std::size_t n) const { return n % period_ < on_; }
    // The phase (rad) of the burst that sample n belongs to (or follows, in a gap).
    double Phase(std::size_t n) const { return phases_[n / period_]; }

private:
    std::size_t on_;             // samples on per burst, > 0
    std::size_t period_;         // samples from one burst's start to the next
    std::vector<double> phases_; // per burst
};

} // namespace zeltools::link
