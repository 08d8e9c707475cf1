#include "cancel/edge_fit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace zel {

int FitEdgeSymbols(ComplexValue* residual, double start, int from, int to, const double* instants, int count,
                   double rate, double symbolRate, const CarrierPath& carrier, const PulseTable& pulse,
                   double loading) {
    using Cx = std::complex<double>;
    const int U = std::min(count, kMaxEdgeSymbols);
    if (U <= 0 || from >= to || from < 0 || !(symbolRate > 0.0) || !(rate > 0.0)) {
        return 0;
    }
    const double T = rate / symbolRate;
    const int length = to - from;
    // Regressors g[u][i] for i in [from, to), row after row.
    const auto stride = static_cast<std::size_t>(length);
    const auto cell = [stride](int u, int i) {
        return static_cast<std::size_t>(u) * stride + static_cast<std::size_t>(i);
    };
    std::vector<Cx> g(static_cast<std::size_t>(U) * stride);
    for (int i = 0; i < length; ++i) {
        const double t = start + from + i;
        const Cx turn = std::polar(1.0, carrier.PhaseAt(t));
        for (int u = 0; u < U; ++u) {
            g[cell(u, i)] = turn * pulse.At((t - instants[u]) / T);
        }
    }
    Cx G[kMaxEdgeSymbols][kMaxEdgeSymbols + 1] = {};
    for (int a = 0; a < U; ++a) {
        for (int b = 0; b < U; ++b) {
            Cx sum = 0.0;
            for (int i = 0; i < length; ++i) {
                sum += std::conj(g[cell(a, i)]) * g[cell(b, i)];
            }
            G[a][b] = sum;
        }
        Cx rhs = 0.0;
        for (int i = 0; i < length; ++i) {
            rhs += std::conj(g[cell(a, i)]) * Cx{residual[from + i].re, residual[from + i].im};
        }
        G[a][U] = rhs;
    }
    double largest = 0.0;
    for (int a = 0; a < U; ++a) {
        largest = std::max(largest, G[a][a].real());
    }
    if (!(largest > 0.0) || !std::isfinite(largest) || !(loading >= 0.0)) {
        return 0;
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
            return 0;
        }
        std::swap(G[pivot], G[c]);
        for (int r = c + 1; r < U; ++r) {
            const Cx f = G[r][c] / G[c][c];
            for (int k = c; k <= U; ++k) {
                G[r][k] -= f * G[c][k];
            }
        }
    }
    Cx beta[kMaxEdgeSymbols];
    for (int r = U - 1; r >= 0; --r) {
        Cx v = G[r][U];
        for (int k = r + 1; k < U; ++k) {
            v -= G[r][k] * beta[k];
        }
        beta[r] = v / G[r][r];
        if (!std::isfinite(beta[r].real()) || !std::isfinite(beta[r].imag())) {
            return 0;
        }
    }
    for (int i = 0; i < length; ++i) {
        Cx fitted = 0.0;
        for (int u = 0; u < U; ++u) {
            fitted += beta[u] * g[cell(u, i)];
        }
        residual[from + i].re -= fitted.real();
        residual[from + i].im -= fitted.imag();
    }
    return U;
}

} // namespace zel
