/*
 * Estimates a slowly varying complex gain between received symbols and their decisions, and
 * decides whether following it beats one constant gain. Each symbol gives a raw gain, and a
 * forward and a backward one-pole pass average these with weights a^|k - j|. The same sums, with a
 * symbol's own term taken out, predict that symbol from the others; the mean squared error of
 * these predictions scores a bandwidth without rewarding it for copying the noise. The choice at
 * the end compares the candidates' scores with the constant gain's and smooths only when the best
 * one wins by the margin.
 */
#include "estimate/symbol_gain_track.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zel {

// With s = 2j and d = 1 + j, |d|^2 is 2 and z = 2j (1 - j) / 2 = 1 + j. The negated test also
// catches a NaN power. The zero stored for a zero decision is still a value to the smoothers: it
// pulls the average down unless its weight is zero too.
void SymbolGains(const ComplexValue* s, const ComplexValue* d, int count, ComplexValue* z) {
    for (int k = 0; k < count; ++k) {
        const double power = d[k].re * d[k].re + d[k].im * d[k].im;
        if (!(power > 0.0)) {
            z[k] = {0.0, 0.0};
            continue;
        }
        // s conj(d) / |d|^2
        z[k] = {(s[k].re * d[k].re + s[k].im * d[k].im) / power, (s[k].im * d[k].re - s[k].re * d[k].im) / power};
    }
}

// One-pole decay per symbol: 10 Hz at 1000 symbols per second gives exp(-0.0628), about 0.939. A
// wider bandwidth gives a smaller pole and a shorter memory.
double GainSmootherPole(double bandwidth, double symbolRate) {
    return std::exp(-6.283185307179586 * bandwidth / symbolRate);
}

namespace {

double WeightOf(const double* weights, int k) { return weights != nullptr ? weights[k] : 1.0; }

// Sums of the exponential kernel over the weighted values (forward and backward one-pole passes): sums[k] =
// sum_j a^|k - j| u_j and totals[k] = sum_j a^|k - j| w_j over j = 0 ... count - 1, with u_j = weighted(j) (w_j z_j)
// and w_j = weight(j).
template <typename Weighted, typename Weight>
void KernelSums(Weighted weighted, Weight weight, int count, double a, ComplexValue* sums, double* totals) {
    // Both passes call weighted and weight for every k, so these must return the same values
    // twice, and sums must not overlap what they read.
    ComplexValue f{0.0, 0.0};
    double v = 0.0;
    for (int k = 0; k < count; ++k) {
        const ComplexValue u = weighted(k);
        const double w = weight(k);
        f = {a * f.re + u.re, a * f.im + u.im};
        v = a * v + w;
        sums[k] = f;
        totals[k] = v;
    }
    ComplexValue b{0.0, 0.0};
    double t = 0.0;
    for (int k = count - 1; k >= 0; --k) {
        // The backward pass without value k itself (the forward one holds it).
        const ComplexValue u = weighted(k);
        const double w = weight(k);
        sums[k] = {sums[k].re + a * b.re, sums[k].im + a * b.im};
        totals[k] += a * t;
        // Value k joins the backward state only after sums[k] is written, otherwise it would count
        // twice. With a = 0.5 and three unit weights the forward totals 1, 1.5, 1.75 become 1.75,
        // 2, 1.75.
        b = {a * b.re + u.re, a * b.im + u.im};
        t = a * t + w;
    }
}

void KernelSums(const ComplexValue* z, const double* weights, int count, double a, ComplexValue* sums, double* totals) {
    KernelSums(
        [&](int k) {
            const double w = WeightOf(weights, k);
            return ComplexValue{w * z[k].re, w * z[k].im};
        },
        [&](int k) { return WeightOf(weights, k); }, count, a, sums, totals);
}

// out[k] = sums[k] / totals[k] (0 where no weight reaches).
void Divide(const std::vector<ComplexValue>& sums, const std::vector<double>& totals, ComplexValue* out) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const double w = totals[i];
        out[i] = w > 0.0 ? ComplexValue{sums[i].re / w, sums[i].im / w} : ComplexValue{0.0, 0.0};
    }
}

} // namespace

// The sums are gathered in local arrays and out is written last, so out may be z itself. Dividing
// by the kernel's total weight keeps the ends unbiased, where one side of the kernel is cut off.
void SmoothGains(const ComplexValue* z, int count, double a, ComplexValue* out, const double* weights) {
    if (count <= 0) {
        return;
    }
    std::vector<ComplexValue> sums(static_cast<std::size_t>(count));
    std::vector<double> totals(static_cast<std::size_t>(count));
    KernelSums(z, weights, count, a, sums.data(), totals.data());
    Divide(sums, totals, out);
}

// Here u already carries its weights, unlike z in SmoothGains, so w goes into the denominator
// only.
void SmoothWeightedSums(const ComplexValue* u, const double* w, int count, double a, ComplexValue* out) {
    if (count <= 0) {
        return;
    }
    std::vector<ComplexValue> sums(static_cast<std::size_t>(count));
    std::vector<double> totals(static_cast<std::size_t>(count));
    KernelSums([u](int k) { return u[k]; }, [w](int k) { return w[k]; }, count, a, sums.data(), totals.data());
    Divide(sums, totals, out);
}

// Weighted mean squared error of predicting target[k], or z[k] without a target, from the smoothed
// gains of the other symbols. One kernel run serves all symbols, so the cost stays linear in
// count.
double LeaveOneOutScore(const ComplexValue* z, int count, double a, const double* weights, const ComplexValue* target,
                        double* errors) {
    if (count < 2) {
        return 0.0;
    }
    std::vector<ComplexValue> sums(static_cast<std::size_t>(count));
    std::vector<double> totals(static_cast<std::size_t>(count));
    KernelSums(z, weights, count, a, sums.data(), totals.data());
    double left = 0.0;
    double weight = 0.0;
    for (int k = 0; k < count; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const double w = WeightOf(weights, k);
        // Symbol k enters its own sum with factor a^0 = 1, so subtracting w and w z[k] removes it
        // exactly, up to rounding. For z = 1, 2, 4 with a = 0.5 and unit weights, the middle sum
        // 4.5 over 2 becomes 2.5 over 1, an error of 0.25.
        const double others = totals[i] - w;
        if (errors != nullptr) {
            errors[k] = 0.0;
        }
        // A symbol without weight, or without weighted neighbours, has no prediction to judge; it
        // keeps error 0 and stays out of the mean.
        if (!(w > 0.0) || !(others > 0.0)) {
            continue;
        }
        const ComplexValue t = target != nullptr ? target[k] : z[k];
        const double re = t.re - (sums[i].re - w * z[k].re) / others;
        const double im = t.im - (sums[i].im - w * z[k].im) / others;
        left += w * (re * re + im * im);
        if (errors != nullptr) {
            errors[k] = re * re + im * im;
        }
        weight += w;
    }
    return weight > 0.0 ? left / weight : 0.0;
}

// The same score for a single gain, as if a were 1: each symbol is predicted by the weighted mean
// of all the others, taken from one pair of totals.
double ConstantLeaveOneOutScore(const ComplexValue* z, int count, const double* weights, const ComplexValue* target,
                                double* errors) {
    if (count < 2) {
        return 0.0;
    }
    ComplexValue total{0.0, 0.0};
    double all = 0.0;
    for (int k = 0; k < count; ++k) {
        const double w = WeightOf(weights, k);
        total.re += w * z[k].re;
        total.im += w * z[k].im;
        all += w;
    }
    double left = 0.0;
    double weight = 0.0;
    for (int k = 0; k < count; ++k) {
        const double w = WeightOf(weights, k);
        const double others = all - w;
        if (errors != nullptr) {
            errors[k] = 0.0;
        }
        if (!(w > 0.0) || !(others > 0.0)) {
            continue;
        }
        const ComplexValue t = target != nullptr ? target[k] : z[k];
        const double re = t.re - (total.re - w * z[k].re) / others;
        const double im = t.im - (total.im - w * z[k].im) / others;
        left += w * (re * re + im * im);
        if (errors != nullptr) {
            errors[k] = re * re + im * im;
        }
        weight += w;
    }
    return weight > 0.0 ? left / weight : 0.0;
}

// Averages the per-symbol drop in squared error from the constant gain to the track, so a positive
// mean favours the track. Pairing the errors symbol by symbol lets the standard error reflect the
// spread of their differences.
TrackAdvantage CompareWithOneGain(const ComplexValue* z, const ComplexValue* target, int count, double a,
                                  const double* weights) {
    TrackAdvantage advantage;
    if (count < 2) {
        return advantage;
    }
    std::vector<double> tracked(static_cast<std::size_t>(count));
    std::vector<double> constant(static_cast<std::size_t>(count));
    LeaveOneOutScore(z, count, a, weights, target, tracked.data());
    ConstantLeaveOneOutScore(z, count, weights, target, constant.data());
    double sum = 0.0;
    double squares = 0.0;
    double weight = 0.0;
    for (int k = 0; k < count; ++k) {
        const double w = WeightOf(weights, k);
        const double gain = constant[static_cast<std::size_t>(k)] - tracked[static_cast<std::size_t>(k)];
        sum += w * gain;
        squares += w * gain * gain;
        weight += w;
    }
    advantage.mean = weight > 0.0 ? sum / weight : 0.0;
    // The total weight stands in for the number of samples, so scaling the weights changes this
    // error but not the mean. Drops of 1 and 3 at unit weight give variance 5 - 4 = 1 and error
    // sqrt(1 / 2). The clamp stops rounding from putting a negative value under the root.
    advantage.standardError =
        weight > 1.0 ? std::sqrt(std::max(0.0, squares / weight - advantage.mean * advantage.mean) / weight) : 0.0;
    return advantage;
}

// gains is written only when a track is chosen; otherwise choice.bandwidth keeps its default and
// the caller's array is untouched.
GainTrackChoice ChooseGainTrack(const ComplexValue* symbols, const ComplexValue* decisions, int count,
                                double symbolRate, const double* bandwidths, int candidates, double margin,
                                ComplexValue* gains, const double* weights) {
    GainTrackChoice choice;
    if (count < 3 || !(symbolRate > 0.0)) {
        return choice;
    }
    std::vector<ComplexValue> z(static_cast<std::size_t>(count));
    SymbolGains(symbols, decisions, count, z.data());
    choice.constantScore = ConstantLeaveOneOutScore(z.data(), count, weights);
    choice.score = choice.constantScore;
    // A zero score leaves nothing to improve, and a NaN or infinite one cannot be compared.
    if (!(choice.constantScore > 0.0) || !std::isfinite(choice.constantScore)) {
        return choice;
    }
    double lowest = choice.constantScore;
    double kept = 0.0;
    for (int c = 0; c < candidates; ++c) {
        const double W = bandwidths[c];
        if (!(W > 0.0)) {
            continue;
        }
        const double score = LeaveOneOutScore(z.data(), count, GainSmootherPole(W, symbolRate), weights);
        // Strict, so a tie keeps the constant gain or the earlier candidate, and a NaN score never
        // wins.
        if (score < lowest) {
            lowest = score;
            kept = W;
        }
    }
    choice.bestBandwidth = kept;
    choice.bestScore = lowest;
    // The best candidate is reported even when it falls short here. With margin 0.9 and a constant
    // score of 0.20 it must get below 0.18, so 0.19 sets bestBandwidth but not bandwidth.
    if (kept > 0.0 && lowest < margin * choice.constantScore) {
        choice.bandwidth = kept;
        choice.score = lowest;
        SmoothGains(z.data(), count, GainSmootherPole(kept, symbolRate), gains, weights);
    }
    return choice;
}

} // namespace zel
