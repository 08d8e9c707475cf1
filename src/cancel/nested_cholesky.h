// Nested least squares by one Cholesky factorisation: for normal equations G c = h whose columns are ordered so that
// every model tried is a leading part of them (the correction filter's spans, the amplifier terms' models), one
// factorisation G = R^H R and one forward substitution R^H w = h give every model: its residual power is the
// total's minus sum |w_i|^2 over its columns, and its taps come from the back substitution R c = w over its leading
// part. The diagonal is loaded by `load` (G's upper triangle used; R upper triangular with a real positive
// diagonal).
//
// Reference: G. H. Golub and C. F. Van Loan, Matrix Computations, Johns Hopkins University Press (Cholesky
// factorisation, nested least squares).
#pragma once

#include <cmath>
#include <complex>

namespace zel {

// R from the leading `size` columns of G. False where a pivot is not above 0 or not finite (R then partial).
template <int N>
bool FactorNested(const std::complex<double> (&G)[N][N], int size, double load, std::complex<double> (&R)[N][N]) {
    for (int i = 0; i < size; ++i) {
        double diagonal = G[i][i].real() + load;
        for (int k = 0; k < i; ++k) {
            diagonal -= std::norm(R[k][i]);
        }
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
            return false;
        }
        const double root = std::sqrt(diagonal);
        R[i][i] = root;
        for (int j = i + 1; j < size; ++j) {
            std::complex<double> v = G[i][j];
            for (int k = 0; k < i; ++k) {
                v -= std::conj(R[k][i]) * R[k][j];
            }
            R[i][j] = v / root;
        }
    }
    return true;
}

// R^H w = h over `size` columns.
template <int N>
void ForwardNested(const std::complex<double> (&R)[N][N], const std::complex<double> (&h)[N], int size,
                   std::complex<double> (&w)[N]) {
    for (int i = 0; i < size; ++i) {
        std::complex<double> v = h[i];
        for (int k = 0; k < i; ++k) {
            v -= std::conj(R[k][i]) * w[k];
        }
        w[i] = v / R[i][i].real();
    }
}

// R c = w over the leading `size` columns: the taps of the model of that many columns. False where a tap is not
// finite (c then partial).
template <int N>
bool BackwardNested(const std::complex<double> (&R)[N][N], const std::complex<double> (&w)[N], int size,
                    std::complex<double> (&c)[N]) {
    for (int i = size - 1; i >= 0; --i) {
        std::complex<double> v = w[i];
        for (int k = i + 1; k < size; ++k) {
            v -= R[i][k] * c[k];
        }
        c[i] = v / R[i][i].real();
        if (!std::isfinite(c[i].real()) || !std::isfinite(c[i].imag())) {
            return false;
        }
    }
    return true;
}

} // namespace zel
