// The lanes' kernels (spline_lanes.h), written once for a vector policy and compiled once per instruction set
// (spline_lanes.cpp: SSE2, spline_lanes_avx.cpp: AVX). A policy L gives
//   kPer                complex values per register V (lane p of a register holds stretch v * kPer + p),
//   Load(p) / Store(p)  the kPer values at the addresses p[0 ... kPer - 1],
//   Coef(c)             c[p] in both parts of lane p, All(a), Zero(),
//   Add, Sub, Mul, Div  one IEEE operation per part.
// Every value is formed with the operations of the sequential resampler in its order (spline.cpp), lane by lane,
// so each lane's results are those of the sequential code over the same rows and the same start. Include only from
// those two files, inside an unnamed namespace: the instantiations must stay apart.
#pragma once

#include <cstdint>

#include "resample/spline_lanes.h"

namespace zel::spline_lanes {

template <class L>
struct LaneKernelsFor {
    static constexpr int kPer = L::kPer;
    static constexpr int kVectors = kLanes / kPer;
    using V = typename L::V;

    // Forward sweep of a group: stretch i runs rows first + i * stretch - kWarmRows ... first + (i + 1) * stretch - 1
    // from w = 0, and stores w of its own rows. Row k: d[k] = (y[k+1] - y[k]) / h[k],
    // rhs = ((d[k-1] h[k] + d[k] h[k-1]) 3) / lower[k] (lower[k] = h[k] on every inner row), w = rhs - w / r[k-1].
    template <bool unit>
    static void Forward(const LaneRows& rows, const ComplexValue* y, ComplexValue* X, LaneGroup group) {
        const double* h = rows.h;
        const double* r = rows.r;
        const V three = L::All(3.0);
        V w[kVectors], dPrev[kVectors], yk[kVectors], hPrev[kVectors];
        std::int64_t start[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            start[i] = group.first + i * group.stretch - kWarmRows;
        }
        for (int v = 0; v < kVectors; ++v) {
            const ComplexValue* here[kPer];
            const ComplexValue* before[kPer];
            double hb[kPer];
            for (int p = 0; p < kPer; ++p) {
                const std::int64_t a = start[v * kPer + p];
                here[p] = y + a;
                before[p] = y + a - 1;
                hb[p] = h[a - 1];
            }
            yk[v] = L::Load(here);
            hPrev[v] = L::Coef(hb);
            const V difference = L::Sub(yk[v], L::Load(before));
            dPrev[v] = unit ? difference : L::Div(difference, hPrev[v]);
            w[v] = L::Zero();
        }
        const std::int64_t total = kWarmRows + group.stretch;
        for (std::int64_t j = 0; j < total; ++j) {
            const bool own = j >= kWarmRows;
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                const ComplexValue* next[kPer];
                double hk[kPer], rk[kPer];
#pragma GCC unroll 2
                for (int p = 0; p < kPer; ++p) {
                    const std::int64_t k = start[v * kPer + p] + j;
                    next[p] = y + k + 1;
                    hk[p] = h[k];
                    rk[p] = r[k - 1];
                }
                const V yNext = L::Load(next);
                V dk, rhs;
                if constexpr (unit) {
                    dk = L::Sub(yNext, yk[v]);
                    rhs = L::Mul(L::Add(dPrev[v], dk), three);
                } else {
                    const V H = L::Coef(hk);
                    dk = L::Div(L::Sub(yNext, yk[v]), H);
                    rhs = L::Div(L::Mul(L::Add(L::Mul(dPrev[v], H), L::Mul(dk, hPrev[v])), three), H);
                    hPrev[v] = H;
                }
                w[v] = L::Sub(rhs, L::Div(w[v], L::Coef(rk)));
                if (own) {
                    ComplexValue* into[kPer];
                    for (int p = 0; p < kPer; ++p) {
                        into[p] = X + start[v * kPer + p] + j;
                    }
                    L::Store(into, w[v]);
                }
                dPrev[v] = dk;
                yk[v] = yNext;
            }
        }
    }

    // Back substitution of a group: stretch i runs rows first + (i + 1) * stretch - 1 + kWarmRows down to
    // first + i * stretch from X = 0 above them, and stores the slopes of its own rows:
    // X[k] = (w[k] - X[k+1] s[k]) / r[k] (s[k] = 1 on the inner rows of unit knots).
    template <bool unit>
    static void Back(const LaneRows& rows, ComplexValue* X, const ComplexValue* wAbove, LaneGroup group) {
        const double* r = rows.r;
        const double* s = rows.s;
        const std::int64_t top = group.first + kLanes * group.stretch;
        std::int64_t start[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            start[i] = group.first + (i + 1) * group.stretch - 1 + kWarmRows;
        }
        V x[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            x[v] = L::Zero();
        }
        const std::int64_t total = kWarmRows + group.stretch;
        for (std::int64_t j = 0; j < total; ++j) {
            const bool own = j >= kWarmRows;
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                const ComplexValue* from[kPer];
                ComplexValue* into[kPer];
                double sk[kPer], rk[kPer];
#pragma GCC unroll 2
                for (int p = 0; p < kPer; ++p) {
                    const int i = v * kPer + p;
                    const std::int64_t k = start[i] - j;
                    // The top stretch's warm-up rows belong to the rows above the group, whose w is overwritten.
                    from[p] = (!own && i == kLanes - 1) ? wAbove + (k - top) : X + k;
                    into[p] = X + k;
                    sk[p] = s[k];
                    rk[p] = r[k];
                }
                const V wk = L::Load(from);
                if constexpr (unit) {
                    x[v] = L::Div(L::Sub(wk, x[v]), L::Coef(rk));
                } else {
                    x[v] = L::Div(L::Sub(wk, L::Mul(x[v], L::Coef(sk))), L::Coef(rk));
                }
                if (own) {
                    L::Store(into, x[v]);
                }
            }
        }
    }

    // The queries first ... first + kPer * floor((last - first) / kPer) - 1 on their intervals' cubics (spline.cpp's
    // Cubic): with i the interval, d = (y[i+1] - y[i]) / h[i], c3 = ((X[i] + X[i+1]) - d 2) / (h[i] h[i]),
    // c2 = ((d 3 - X[i] 2) - X[i+1]) / h[i], value = ((c3 t + c2) t + X[i]) t + y[i] with t = xq - x[i].
    template <bool unit>
    static void Evaluate(const LaneRows& rows, const double* x, const ComplexValue* y, const ComplexValue* X,
                         const double* xq, const int* intervals, int first, int last, ComplexValue* out) {
        const double* h = rows.h;
        const V two = L::All(2.0);
        const V three = L::All(3.0);
        for (int q = first; q + kPer <= last; q += kPer) {
            const ComplexValue *atI[kPer], *atNext[kPer], *yI[kPer], *yNext[kPer];
            ComplexValue* into[kPer];
            double t[kPer], hi[kPer], hh[kPer];
            for (int p = 0; p < kPer; ++p) {
                const int i = intervals[q + p];
                atI[p] = X + i;
                atNext[p] = X + i + 1;
                yI[p] = y + i;
                yNext[p] = y + i + 1;
                into[p] = out + q + p;
                t[p] = xq[q + p] - x[i];
                hi[p] = h[i];
                hh[p] = h[i] * h[i];
            }
            const V c1 = L::Load(atI);
            const V next = L::Load(atNext);
            const V c0 = L::Load(yI);
            V d = L::Sub(L::Load(yNext), c0);
            if constexpr (!unit) {
                d = L::Div(d, L::Coef(hi));
            }
            V c3 = L::Sub(L::Add(c1, next), L::Mul(d, two));
            V c2 = L::Sub(L::Sub(L::Mul(d, three), L::Mul(c1, two)), next);
            if constexpr (!unit) {
                c3 = L::Div(c3, L::Coef(hh));
                c2 = L::Div(c2, L::Coef(hi));
            }
            const V tt = L::Coef(t);
            V value = L::Add(L::Mul(c3, tt), c2);
            value = L::Add(L::Mul(value, tt), c1);
            value = L::Add(L::Mul(value, tt), c0);
            L::Store(into, value);
        }
    }

    static LaneKernels Kernels(bool unit) {
        if (unit) {
            return {&Forward<true>, &Back<true>, &Evaluate<true>};
        }
        return {&Forward<false>, &Back<false>, &Evaluate<false>};
    }
};

} // namespace zel::spline_lanes
