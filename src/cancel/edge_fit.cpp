#include "cancel/edge_fit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace zel {

namespace {

using Cx = std::complex<double>;

// Solves (W^H W + loading I) beta = W^H x for the U rows w_u of `rows` (n values each, row after row): false when
// the system is empty, not finite or singular.
bool SolveDamped(const std::vector<Cx>& rows, const Cx* x, int U, int n, double loading, Cx* beta) {
    const auto stride = static_cast<std::size_t>(n);
    const auto cell = [stride](int u, int i) {
        return static_cast<std::size_t>(u) * stride + static_cast<std::size_t>(i);
    };
    Cx G[kMaxEdgeSymbols][kMaxEdgeSymbols + 1] = {};
    for (int a = 0; a < U; ++a) {
        for (int b = a; b < U; ++b) {
            Cx sum = 0.0;
            for (int i = 0; i < n; ++i) {
                sum += std::conj(rows[cell(a, i)]) * rows[cell(b, i)];
            }
            G[a][b] = sum;
            G[b][a] = std::conj(sum);
        }
        Cx rhs = 0.0;
        for (int i = 0; i < n; ++i) {
            rhs += std::conj(rows[cell(a, i)]) * x[i];
        }
        G[a][U] = rhs;
    }
    double largest = 0.0;
    for (int a = 0; a < U; ++a) {
        largest = std::max(largest, G[a][a].real());
    }
    if (!(largest > 0.0) || !std::isfinite(largest) || !(loading >= 0.0) || !std::isfinite(loading)) {
        return false;
    }
    for (int a = 0; a < U; ++a) {
        G[a][a] += loading;
    }
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < U; ++c) {
        int pivot = c;
        for (int r = c + 1; r < U; ++r) {
            if (std::abs(G[r][c]) > std::abs(G[pivot][c])) {
                pivot = r;
            }
        }
        if (!(std::abs(G[pivot][c]) > 0.0)) {
            return false;
        }
        std::swap(G[pivot], G[c]);
        for (int r = c + 1; r < U; ++r) {
            const Cx f = G[r][c] / G[c][c];
            for (int k = c; k <= U; ++k) {
                G[r][k] -= f * G[c][k];
            }
        }
    }
    for (int r = U - 1; r >= 0; --r) {
        Cx v = G[r][U];
        for (int k = r + 1; k < U; ++k) {
            v -= G[r][k] * beta[k];
        }
        beta[r] = v / G[r][r];
        if (!std::isfinite(beta[r].real()) || !std::isfinite(beta[r].imag())) {
            return false;
        }
    }
    return true;
}

} // namespace

int EdgeInstants(double anchor, double spacing, double low, double high, double* instants) {
    int count = 0;
    for (double k = std::ceil((low - anchor) / spacing); anchor + k * spacing <= high && count < kMaxEdgeSymbols;
         k += 1.0) {
        instants[count++] = anchor + k * spacing;
    }
    return count;
}

int FitEdgeSymbols(ComplexValue* residual, int length, int from, int to, bool atStart, const double* instants,
                   int count, const EdgeModel& model, const PredictionErrorFilter& whitener, double symbolPower,
                   const EdgeDecisions* decisions) {
    const int U = std::min(count, kMaxEdgeSymbols);
    if (U <= 0 || from < 0 || from >= to || to > length || model.carrier == nullptr || model.pulse == nullptr ||
        model.delays == nullptr || model.taps == nullptr || model.tapCount <= 0 || !(model.rate > 0.0) ||
        !(model.symbolRate > 0.0) || !(symbolPower > 0.0) || !(whitener.power > 0.0)) {
        return 0;
    }
    const double T = model.rate / model.symbolRate;
    const int p = std::clamp(whitener.order, 0, kMaxPredictionOrder);
    // The samples the whitening reads: [lo, hi).
    const int lo = atStart ? from : std::max(0, from - p);
    const int hi = atStart ? std::min(length, to + p) : to;
    int dLow = model.delays[0];
    int dHigh = model.delays[0];
    for (int j = 1; j < model.tapCount; ++j) {
        dLow = std::min(dLow, model.delays[j]);
        dHigh = std::max(dHigh, model.delays[j]);
    }
    // The fitted amplitudes' pulses reach further into the block than the fit's samples: they are taken out there
    // too, as far as the pulse spans (else the symbols beyond the end left their tails, and a decision corrected at
    // the end its old one's, in the periods before the fitted ones), over [subtractFrom, subtractTo).
    double inmost = instants[0];
    for (int u = 1; u < U; ++u) {
        inmost = atStart ? std::max(inmost, instants[u]) : std::min(inmost, instants[u]);
    }
    const double reach = model.pulse->Span() * T;
    const int subtractFrom =
        atStart ? from : std::clamp(static_cast<int>(std::floor(inmost - model.start - reach)) - dHigh, 0, from);
    const int subtractTo =
        atStart ? std::clamp(static_cast<int>(std::ceil(inmost - model.start + reach)) - dLow + 1, to, length) : to;
    // The regressors over [gLo, gLo + L): the whitening's samples and the subtraction's.
    const int gLo = std::min(lo, subtractFrom);
    const int L = std::max(hi, subtractTo) - gLo;
    // Unit symbols rebuilt at block samples [qLo, qLo + Q): q_u(i) = c(start + i) p((start + i - t_u) / T).
    const int qLo = gLo - dHigh;
    const int Q = L + dHigh - dLow;
    std::vector<Cx> turn(static_cast<std::size_t>(Q));
    for (int i = 0; i < Q; ++i) {
        turn[static_cast<std::size_t>(i)] = std::polar(1.0, model.carrier->PhaseAt(model.start + qLo + i));
    }
    std::vector<Cx> q(static_cast<std::size_t>(Q));
    std::vector<Cx> g(static_cast<std::size_t>(U) * static_cast<std::size_t>(L));
    for (int u = 0; u < U; ++u) {
        for (int i = 0; i < Q; ++i) {
            const double t = model.start + qLo + i;
            q[static_cast<std::size_t>(i)] = turn[static_cast<std::size_t>(i)] * model.pulse->At((t - instants[u]) / T);
        }
        // Through the canceller's filter: g_u(i) = sum_j w_j q_u(i - d_j), i in [gLo, gLo + L).
        Cx* row = g.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(L);
        for (int j = 0; j < model.tapCount; ++j) {
            const Cx w{model.taps[j].re, model.taps[j].im};
            const int shift = gLo - model.delays[j] - qLo;
            for (int i = 0; i < L; ++i) {
                row[i] += w * q[static_cast<std::size_t>(i + shift)];
            }
        }
    }
    // Whitened over [from, to): forward at the end, backward at the start.
    const int n = to - from;
    const auto whiten = [&](const auto& value, Cx* out) {
        for (int i = from; i < to; ++i) {
            Cx sum = 0.0;
            for (int k = 0; k <= p; ++k) {
                const int at = atStart ? i + k : i - k;
                if (at < lo || at >= hi) {
                    break;
                }
                sum += (atStart ? std::conj(whitener.a[k]) : whitener.a[k]) * value(at);
            }
            out[i - from] = sum;
        }
    };
    std::vector<Cx> rows(static_cast<std::size_t>(U) * static_cast<std::size_t>(n));
    for (int u = 0; u < U; ++u) {
        const Cx* row = g.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(L);
        whiten([row, gLo](int at) { return row[at - gLo]; },
               rows.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(n));
    }
    std::vector<Cx> x(static_cast<std::size_t>(n));
    whiten([residual](int at) { return Cx{residual[at].re, residual[at].im}; }, x.data());
    Cx beta[kMaxEdgeSymbols];
    const double loading = whitener.power / symbolPower;
    if (!SolveDamped(rows, x.data(), U, n, loading, beta)) {
        return 0;
    }
    if (decisions != nullptr && decisions->pointCount > 0) {
        // The instants marked decidable: prior + beta taken to the nearest point where it lies well within the
        // point's share of the plane; those amplitudes are then fixed and the others fitted again without them.
        double nearest = std::numeric_limits<double>::infinity();
        for (int a = 0; a < decisions->pointCount; ++a) {
            for (int b = a + 1; b < decisions->pointCount; ++b) {
                const Cx d = Cx{decisions->points[a].re - decisions->points[b].re,
                                decisions->points[a].im - decisions->points[b].im};
                nearest = std::min(nearest, std::abs(d));
            }
        }
        const double radius = kEdgeDecisionReach * nearest / 2.0;
        bool fixed[kMaxEdgeSymbols] = {};
        int fixedCount = 0;
        for (int u = 0; u < U; ++u) {
            if (!decisions->decidable[u]) {
                continue;
            }
            const Cx prior{decisions->prior[u].re, decisions->prior[u].im};
            const Cx estimate = prior + beta[u];
            Cx best = 0.0;
            double distance = std::numeric_limits<double>::infinity();
            for (int a = 0; a < decisions->pointCount; ++a) {
                const Cx point{decisions->points[a].re, decisions->points[a].im};
                if (std::abs(estimate - point) < distance) {
                    distance = std::abs(estimate - point);
                    best = point;
                }
            }
            if (distance < radius) {
                beta[u] = best - prior;
                fixed[u] = true;
                ++fixedCount;
            }
        }
        if (fixedCount > 0) {
            std::vector<Cx> left = x;
            std::vector<Cx> free;
            int freeCount = 0;
            for (int u = 0; u < U; ++u) {
                const Cx* row = rows.data() + static_cast<std::size_t>(u) * static_cast<std::size_t>(n);
                if (fixed[u]) {
                    for (int i = 0; i < n; ++i) {
                        left[static_cast<std::size_t>(i)] -= beta[u] * row[i];
                    }
                } else {
                    free.insert(free.end(), row, row + n);
                    ++freeCount;
                }
            }
            Cx refit[kMaxEdgeSymbols];
            if (freeCount > 0 && SolveDamped(free, left.data(), freeCount, n, loading, refit)) {
                for (int u = 0, f = 0; u < U; ++u) {
                    if (!fixed[u]) {
                        beta[u] = refit[f++];
                    }
                }
            }
        }
    }
    for (int i = subtractFrom; i < subtractTo; ++i) {
        Cx fitted = 0.0;
        for (int u = 0; u < U; ++u) {
            fitted += beta[u] *
                      g[static_cast<std::size_t>(u) * static_cast<std::size_t>(L) + static_cast<std::size_t>(i - gLo)];
        }
        residual[i].re -= fitted.real();
        residual[i].im -= fitted.imag();
    }
    return U;
}

} // namespace zel
