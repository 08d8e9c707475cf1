#include "cancel/canceller.h"

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {
namespace {

constexpr int kChainTapCount = 5;
#if defined(__SSE2__)
constexpr bool kRegisterTaps = true; // the five-tap pass holds its taps in registers
#else
constexpr bool kRegisterTaps = false;
#endif
constexpr double kChainStepSize = 0.001;

// Tap j of sample i of a block: the reference j samples back, from the history of n values before the block where
// that lies before it.
inline const ComplexValue& TapAt(const ComplexValue* reference, const ComplexValue* history, int n, int i, int j) {
    return j <= i ? reference[i - j] : history[n - (j - i)];
}

#if defined(__SSE2__)
// Both parts of a complex value side by side. Every operation below is the scalar formula's, one IEEE operation
// per part, so the results are bit for bit those of the part-by-part code: a - b is formed as a + (-b) (the same
// operation), and 0 + t as t (t is chopped, so never -0). Which NaN a NaN input turns into may differ from the
// scalar code's; the NaNs written out are all the one quiet NaN (CanonicalNaN).
inline __m128d Load(const ComplexValue& v) { return _mm_loadu_pd(&v.re); }
inline void Store(ComplexValue& v, __m128d p) { _mm_storeu_pd(&v.re, p); }

// A NaN part as the one quiet NaN (+, no payload); other values as they are. Which NaN an operation passes on when
// both operands are NaN depends on which register the compiler gave which operand, so the canceller writes out its
// NaNs (residuals, weights) in this one form: then a stream cut into blocks of any sizes gives the same bits as one
// call whatever the compiled code looks like (a NaN stays a NaN through every later step, whatever its sign).
inline __m128d CanonicalNaN(__m128d v) {
    const __m128d nan = _mm_cmpunord_pd(v, v);
    return _mm_or_pd(_mm_and_pd(nan, _mm_set1_pd(std::numeric_limits<double>::quiet_NaN())), _mm_andnot_pd(nan, v));
}

// Chop part by part: a part whose magnitude is below the threshold becomes +0 (NaN stays).
inline __m128d ChopBoth(__m128d v) {
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    return _mm_and_pd(v, _mm_cmpnlt_pd(magnitude, _mm_set1_pd(kChopThreshold)));
}

// One sample with its N taps x: the filter output, the residual and the weight steps as the plain loop forms them.
// With |mu| <= 1 (smallStep) the weight step is formed in fewer dependent operations, with the same bits:
// - g = x conj(e) is not chopped first: where its part is below the threshold, mu times it is below it too (a
//   double below the threshold times |mu| <= 1 rounds to at most that double), so the step is chopped either way;
// - w + Chop(step) is taken as w + step where the step is kept and as w + 0 where it is chopped, both formed at
//   once and the one wanted picked by the step's test (w + 0, not w: a weight of -0 becomes +0 as in the rule).
template <int N, bool smallStep>
inline void CancelSample(__m128d (&weight)[N], const __m128d (&x)[N], __m128d step, const ComplexValue& received,
                         ComplexValue& residual) {
    const __m128d negateIm = _mm_set_pd(-0.0, 0.0);
    // conj(w) x = {w.re x.re + w.im x.im, w.re x.im + w.im (-x.re)}, chopped part by part, summed in tap order.
    __m128d y = _mm_setzero_pd();
    for (int j = 0; j < N; ++j) {
        const __m128d swapped = _mm_xor_pd(_mm_shuffle_pd(x[j], x[j], 1), negateIm); // {x.im, -x.re}
        const __m128d term = ChopBoth(_mm_add_pd(_mm_mul_pd(_mm_unpacklo_pd(weight[j], weight[j]), x[j]),
                                                 _mm_mul_pd(_mm_unpackhi_pd(weight[j], weight[j]), swapped)));
        y = j == 0 ? term : _mm_add_pd(y, term);
    }
    const __m128d e = _mm_sub_pd(Load(received), y);
    Store(residual, CanonicalNaN(e));
    // x conj(e) = {x.re e.re + x.im e.im, x.im e.re + x.re (-e.im)}.
    const __m128d eRe = _mm_unpacklo_pd(e, e);
    const __m128d eIm = _mm_xor_pd(_mm_unpackhi_pd(e, e), negateIm); // {e.im, -e.im}
    for (int j = 0; j < N; ++j) {
        const __m128d product = _mm_add_pd(_mm_mul_pd(x[j], eRe), _mm_mul_pd(_mm_shuffle_pd(x[j], x[j], 1), eIm));
        if constexpr (smallStep) {
            const __m128d delta = _mm_mul_pd(step, product);
            const __m128d chopped =
                _mm_cmplt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), delta), _mm_set1_pd(kChopThreshold)); // NaN: kept
            const __m128d kept = _mm_add_pd(weight[j], delta);
            const __m128d unchanged = _mm_add_pd(weight[j], _mm_setzero_pd());
            weight[j] = _mm_or_pd(_mm_and_pd(chopped, unchanged), _mm_andnot_pd(chopped, kept));
        } else {
            weight[j] = _mm_add_pd(weight[j], ChopBoth(_mm_mul_pd(step, ChopBoth(product))));
        }
    }
}

// One pass of the N-tap canceller over the block, the taps held in registers: sample i's taps are sample i - 1's
// moved up by one, with reference[i] as the newest (the first samples' older taps come from the history), so each
// reference value is read once, before residual[i] is written: the residual may be the reference array itself.
// Every sample goes through the same one loop, so that the same instructions form every value: which of two NaNs
// an addition passes on depends on which register holds which, and one loop keeps that the same for a stream cut
// into blocks of any sizes. Leaves the last sample's taps in taps (x[0] newest) and the last N reference values,
// in time order, in history (count >= 1).
template <int N, bool smallStep>
void CancelPassBoth(ComplexValue* w, double mu, ComplexValue* history, const ComplexValue* received,
                    const ComplexValue* reference, ComplexValue* residual, int count, ComplexValue* taps) {
    __m128d weight[N];
    for (int j = 0; j < N; ++j) {
        weight[j] = Load(w[j]);
    }
    const __m128d step = _mm_set1_pd(mu);
    __m128d x[N];
    for (int j = 1; j < N; ++j) {
        x[j] = Load(history[N - j]); // sample 0's tap j: j values back, in the history
    }
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            for (int j = N - 1; j > 0; --j) {
                x[j] = x[j - 1];
            }
        }
        x[0] = Load(reference[i]);
        CancelSample<N, smallStep>(weight, x, step, received[i], residual[i]);
    }
    for (int j = 0; j < N; ++j) {
        Store(w[j], CanonicalNaN(weight[j]));
        Store(taps[j], x[j]);
        Store(history[N - 1 - j], x[j]);
    }
}
#endif

// One pass over the block, then the history update.
void CancelPass(AdaptiveCanceller& state, const ComplexValue* received, const ComplexValue* reference,
                ComplexValue* residual, int count) {
    const int n = state.tapCount;
    const double mu = state.stepSize;
    ComplexValue* w = state.slots.data();
    ComplexValue* x = w + n;
    ComplexValue* history = w + 2 * n;

#if defined(__SSE2__)
    if (n == kChainTapCount) {
        if (std::fabs(mu) <= 1.0) {
            CancelPassBoth<kChainTapCount, true>(w, mu, history, received, reference, residual, count, x);
        } else {
            CancelPassBoth<kChainTapCount, false>(w, mu, history, received, reference, residual, count, x);
        }
        return; // the taps and the history are where the pass left them
    }
#endif
    {
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < n; ++j) {
                x[j] = TapAt(reference, history, n, i, j);
            }
            const ComplexValue y = ConjugateDot(w, x, n);
            const ComplexValue e = {received[i].re - y.re, received[i].im - y.im};
            residual[i] = e;
            for (int j = 0; j < n; ++j) {
                // g = x[j] conj(e), with the weights as they were when y was formed.
                const double gRe = Chop(x[j].re * e.re + x[j].im * e.im);
                const double gIm = Chop(x[j].im * e.re - x[j].re * e.im);
                w[j].re = w[j].re + Chop(mu * gRe);
                w[j].im = w[j].im + Chop(mu * gIm);
            }
        }
    }

    if (count >= n) {
        for (int k = 0; k < n; ++k) {
            history[k] = reference[count - n + k];
        }
    } else {
        // A block shorter than the filter: the newest n - count values of the old history, then the block.
        for (int k = 0; k < n - count; ++k) {
            history[k] = history[k + count];
        }
        for (int k = 0; k < count; ++k) {
            history[n - count + k] = reference[k];
        }
    }
}

} // namespace

AdaptiveCanceller MakeChainCanceller() {
    return {kChainTapCount, kChainStepSize,
            std::vector<ComplexValue>(3 * static_cast<std::size_t>(kChainTapCount), ComplexValue{0.0, 0.0}), 0};
}

ComplexValue ConjugateDot(const ComplexValue* a, const ComplexValue* b, int n) {
    ComplexValue s = {0.0, 0.0};
    for (int j = 0; j < n; ++j) {
        const double tRe = Chop(a[j].re * b[j].re + a[j].im * b[j].im);
        const double tIm = Chop(a[j].re * b[j].im - a[j].im * b[j].re);
        s.re = s.re + tRe;
        s.im = s.im + tIm;
    }
    return s;
}

void CancelBlock(AdaptiveCanceller& state, const ComplexValue* received, const ComplexValue* reference,
                 ComplexValue* residual, int count) {
    if (count <= 0) {
        // Every pass over an empty block is empty: nothing to write, weights and history stay.
        if (state.extraPasses > 0) {
            state.extraPasses = 0;
        }
        return;
    }
    // The residual may be the reference array itself: the five-tap pass reads each reference value before it
    // writes the residual there; other tap counts (whose pass reads reference values more than once) and further
    // passes over the block work on a copy of the reference.
    std::vector<ComplexValue> copy;
    if (residual == reference && (state.tapCount != kChainTapCount || state.extraPasses > 0 || !kRegisterTaps)) {
        copy.assign(reference, reference + count);
        reference = copy.data();
    }
    for (;;) {
        CancelPass(state, received, reference, residual, count);
        if (state.extraPasses < 1) {
            return;
        }
        --state.extraPasses;
    }
}

} // namespace zel
