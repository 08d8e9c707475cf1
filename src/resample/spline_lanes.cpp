#include "resample/spline_lanes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <emmintrin.h>

namespace zel::spline_lanes {
namespace {

// One complex value per SSE2 register.
struct Sse2Lanes {
    static constexpr int kPer = 1;
    using V = __m128d;
    static V Load(const ComplexValue* const (&p)[1]) { return _mm_loadu_pd(&p[0]->re); }
    static void Store(ComplexValue* const (&p)[1], V v) { _mm_storeu_pd(&p[0]->re, v); }
    static V Coef(const double (&c)[1]) { return _mm_set1_pd(c[0]); }
    static V All(double a) { return _mm_set1_pd(a); }
    static V Zero() { return _mm_setzero_pd(); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm_div_pd(a, b); }
};

} // namespace
} // namespace zel::spline_lanes

#include "resample/spline_lanes_kernel.h"

namespace zel::spline_lanes {
namespace {

std::atomic<LaneInstructions> gInstructions{LaneInstructions::kBest};

// Both parts of a value side by side, as in spline.cpp: one IEEE operation per part.
typedef double Pair __attribute__((vector_size(16)));

inline Pair Load(const ComplexValue& v) {
    Pair p;
    std::memcpy(&p, &v, sizeof p);
    return p;
}

inline ComplexValue ValueOf(Pair p) {
    ComplexValue v;
    std::memcpy(&v, &p, sizeof v);
    return v;
}

inline Pair Both(double a) { return Pair{a, a}; }

inline bool SameBits(const ComplexValue& a, const ComplexValue& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The rows one at a time, as the kernels and the sequential resampler form them.
class Rows {
public:
    Rows(const LaneRows& rows, const ComplexValue* y) : rows_(rows), y_(y) {}

    Pair DividedDifference(std::int64_t k) const {
        const Pair difference = Load(y_[k + 1]) - Load(y_[k]);
        return rows_.unit ? difference : difference / Both(rows_.h[k]);
    }

    // w[k] of an inner row (1 <= k <= n - 2) from w[k-1].
    Pair Forward(std::int64_t k, Pair before) const {
        const Pair dPrev = DividedDifference(k - 1);
        const Pair dk = DividedDifference(k);
        Pair rhs;
        if (rows_.unit) {
            rhs = (dPrev + dk) * Both(3.0);
        } else {
            const double hk = rows_.h[k];
            rhs = ((dPrev * Both(hk) + dk * Both(rows_.h[k - 1])) * Both(3.0)) / Both(hk);
        }
        return rhs - before / Both(rows_.r[k - 1]);
    }

    // The slope of row k (0 <= k <= n - 2) from its w and the slope above it.
    Pair Back(std::int64_t k, Pair w, Pair above) const {
        if (rows_.unit && k >= 1) {
            return (w - above) / Both(rows_.r[k]);
        }
        return (w - above * Both(rows_.s[k])) / Both(rows_.r[k]);
    }

private:
    const LaneRows& rows_;
    const ComplexValue* y_;
};

// w of rows from ... to - 1 in turn from the w before them; returns the last (w[to - 1]).
Pair ForwardRows(const Rows& rows, ComplexValue* X, std::int64_t from, std::int64_t to) {
    Pair w = Load(X[from - 1]);
    for (std::int64_t k = from; k < to; ++k) {
        w = rows.Forward(k, w);
        X[k] = ValueOf(w);
    }
    return w;
}

// The slopes of rows top down to lowest in turn over their w, from the slope above them.
void BackRows(const Rows& rows, ComplexValue* X, std::int64_t top, std::int64_t lowest) {
    Pair above = Load(X[top + 1]);
    for (std::int64_t k = top; k >= lowest; --k) {
        above = rows.Back(k, Load(X[k]), above);
        X[k] = ValueOf(above);
    }
}

// Forms the forward rows from `row` on from the true w before it until they meet what X holds; up to `end`.
// Returns the row where they met (or end).
std::int64_t MeetForward(const Rows& rows, ComplexValue* X, std::int64_t row, std::int64_t end) {
    Pair w = Load(X[row - 1]);
    for (std::int64_t k = row; k < end; ++k) {
        w = rows.Forward(k, w);
        const ComplexValue value = ValueOf(w);
        if (SameBits(value, X[k])) {
            return k;
        }
        X[k] = value;
    }
    return end;
}

} // namespace

LaneKernels Sse2Kernels(bool unit) { return LaneKernelsFor<Sse2Lanes>::Kernels(unit); }

LaneKernels AvxKernels(bool unit) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool hasAvx = __builtin_cpu_supports("avx");
    if (hasAvx) {
        return AvxLaneKernels(unit);
    }
#endif
    (void)unit;
    return {};
}

void UseLaneInstructions(LaneInstructions which) { gInstructions.store(which); }

bool ResampleInLanes(const SplineKnots& knots, const ComplexValue* y, const double* xq, const int* intervals, int nq,
                     ComplexValue* out, ComplexValue* X, LaneFixUps* fixUps) {
    LaneFixUps counted;
    const int n = knots.n;
    const SplineKnots& whole = knots.whole != nullptr ? *knots.whole : knots;
    const LaneRows laneRows{whole.h.data(), whole.r.data(), whole.s.data(), whole.unit};
    // Rows 1 ... kWarmRows go before the groups (the first group's warm-up starts at row 1); the rows after the
    // last group up to n - 2 (at least kWarmRows of them: the top stretch's warm-up reads them) after.
    const std::int64_t head = kWarmRows + 1;
    const std::int64_t span = static_cast<std::int64_t>(n) - 1 - kWarmRows - head;
    const std::int64_t groups = std::max<std::int64_t>(1, span / (kLanes * kMostStretchRows));
    const std::int64_t stretch = span / (kLanes * groups);
    if (n < 4 || stretch < kFewestStretchRows) {
        return false;
    }
    const std::int64_t tail = head + groups * kLanes * stretch;
    const LaneKernels single = Sse2Kernels(laneRows.unit);
    LaneKernels kernels = single;
    int perVector = 1; // values per register of the kernels' evaluation
    if (gInstructions.load() == LaneInstructions::kBest) {
        const LaneKernels avx = AvxKernels(laneRows.unit);
        if (avx.forward != nullptr) {
            kernels = avx;
            perVector = 2;
        }
    }
    const Rows rows(laneRows, y);
    const double* x = knots.x;
    const double* h = laneRows.h;

    // Forward sweep: the first row, the head, the groups (each checked before the next starts), the tail, the last
    // row (its coefficients are the knots' own: a prefix's last row differs from the whole's).
    const double x31 = x[2] - x[0];
    const double xn = x[n - 1] - x[n - 3];
    const double firstWeight = ((x31 * 2.0) + h[0]) * h[1];
    const double firstSquare = h[0] * h[0];
    Pair w = (Both(firstWeight) * rows.DividedDifference(0) + Both(firstSquare) * rows.DividedDifference(1)) /
             Both(x31);
    X[0] = ValueOf(w);
    ForwardRows(rows, X, 1, head);
    for (std::int64_t g = 0; g < groups; ++g) {
        const LaneGroup group{head + g * kLanes * stretch, stretch};
        kernels.forward(laneRows, y, X, group);
        const std::int64_t end = group.first + kLanes * stretch;
        std::int64_t met = group.first;
        for (int i = 0; i < kLanes; ++i) {
            const std::int64_t row = group.first + i * stretch;
            if (row >= met) {
                met = MeetForward(rows, X, row, end);
                counted.forward += met - row;
            }
        }
    }
    w = ForwardRows(rows, X, tail, n - 1);
    const double lastWeight = ((xn * 2.0) + h[n - 2]) * h[n - 3];
    const double lastSquare = h[n - 2] * h[n - 2];
    const Pair rhsLast = ((Both(lastWeight) * rows.DividedDifference(n - 2) +
                           Both(lastSquare) * rows.DividedDifference(n - 3)) /
                          Both(xn)) /
                         Both(knots.lowerLast);
    w = (rhsLast - w / Both(whole.r[static_cast<std::size_t>(n - 2)])) / Both(knots.pivot);
    X[n - 1] = ValueOf(w);

    // Back substitution from the top: the tail, the groups from the last, the head; each part's queries are
    // evaluated once its slopes are final. Before a part's w is overwritten, what the next part down needs of it
    // is kept: the w of its lowest kWarmRows rows (the next group's top stretch warms up on them) and, in a group,
    // the w of each stretch's top kKeptRows rows (for a fix-up).
    int m = nq - 1;
    const auto evaluateFrom = [&](std::int64_t lowest) {
        int first = m;
        while (first >= 0 && intervals[first] >= lowest) {
            --first;
        }
        const int start = first + 1;
        const int vectorEnd = m + 1 - (m + 1 - start) % perVector;
        kernels.evaluate(laneRows, x, y, X, xq, intervals, start, vectorEnd, out);
        single.evaluate(laneRows, x, y, X, xq, intervals, vectorEnd, m + 1, out);
        m = first;
    };
    ComplexValue wAbove[kWarmRows];
    ComplexValue wKept[kLanes][kKeptRows];
    std::memcpy(wAbove, X + tail, sizeof wAbove);
    BackRows(rows, X, n - 2, tail);
    evaluateFrom(tail);
    for (std::int64_t g = groups - 1; g >= 0; --g) {
        const LaneGroup group{head + g * kLanes * stretch, stretch};
        ComplexValue wLowest[kWarmRows];
        std::memcpy(wLowest, X + group.first, sizeof wLowest);
        for (int i = 0; i < kLanes; ++i) {
            std::memcpy(wKept[i], X + group.first + (i + 1) * stretch - kKeptRows, sizeof wKept[i]);
        }
        kernels.back(laneRows, X, wAbove, group);
        // Each stretch's top row formed again from the final slope above it (the stretch above has been checked),
        // and the rows below it until they meet the stretch's own; within the rows whose w was kept.
        for (int i = kLanes - 1; i >= 0; --i) {
            const std::int64_t topRow = group.first + (i + 1) * stretch - 1;
            Pair above = Load(X[topRow + 1]);
            for (std::int64_t k = topRow;; --k) {
                const std::int64_t kept = k - (topRow + 1 - kKeptRows);
                if (kept < 0) {
                    return false; // the rows' w is gone: resample sequentially
                }
                above = rows.Back(k, Load(wKept[i][kept]), above);
                const ComplexValue value = ValueOf(above);
                if (SameBits(value, X[k])) {
                    break;
                }
                X[k] = value;
                ++counted.back;
            }
        }
        evaluateFrom(group.first);
        std::memcpy(wAbove, wLowest, sizeof wAbove);
    }
    BackRows(rows, X, head - 1, 0);
    evaluateFrom(0);
    if (fixUps != nullptr) {
        *fixUps = counted;
    }
    return true;
}

} // namespace zel::spline_lanes
