// Cubic-spline resampler: interpolates complex samples given at knot times onto new query times.
//
// Real and imaginary parts are each interpolated by a not-a-knot cubic spline (the third derivative is
// continuous across x[1] and x[n-2]); both parts share the knots, the slope system and every real coefficient.
// Times are in recording samples. Knots x[0 ... n-1] must be strictly increasing (spacings and pivots are
// divisors and are not checked); queries are expected in non-decreasing order.
// The slopes solve a tridiagonal system (rows built by SplineBandRows, right-hand side by SplineRightHandSide)
// by elimination without pivoting; each interval is then a cubic in the offset from its left knot, evaluated by
// Horner's rule. A query at or after x[n-1] uses the last cubic, one below x[1] the first, so both ends are
// extrapolated.
// SplineResample writes out[0 ... nq-1] and returns true for n >= 4; for n <= 3 it returns false and leaves out
// untouched. Cost is linear in n + nq; scratch is allocated once per call, never per query.
//
// Reference: C. de Boor, A Practical Guide to Splines, Springer, 1978 (cubic spline interpolation with the
// not-a-knot end condition).
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "dsp/large_block.h"
#include "dsp/types.h"

namespace zel {

// One non-zero element of a square system matrix, indices counted from 1.
struct BandEntry {
    int row;            // 1-based row
    int column;         // 1-based column
    double coefficient; // the element's value
};

// A square matrix in entry form, stored diagonal by diagonal in the order of the offsets it was made with.
struct BandMatrix {
    std::vector<BandEntry> entries; // entryCount entries
    int entryCount;                 // 3n - 2 for a tridiagonal matrix of order n
    int order;                      // number of rows (= columns)
};

// Resamples y, given at the n knot times x, to the nq query times xq. False (and nothing written) when n <= 3.
bool SplineResample(const double* x, const ComplexValue* y, int n, const double* xq, ComplexValue* out, int nq);

// What a spline over fixed knots needs whatever the values: the spacings (which are also the inner rows' lower
// coefficients) and the factors the elimination forms from the rows (they depend on the matrix only). Made once for
// knots that many calls share; the resampling with it gives the same bits as SplineResample over the same knots.
struct SplineKnots {
    const double* x = nullptr; // the n knot times (not owned; must outlive the knots)
    int n = 0;                 // knot count, at least 4 when ready
    LargeVector<double> h;     // n - 1 spacings x[i+1] - x[i]
    LargeVector<double> r;     // n - 1 reduced diagonals of the elimination
    LargeVector<double> s;     // n - 1 reduced upper coefficients
    double pivot = 0.0;        // the last reduced diagonal
    double lowerLast = 0.0;    // the last row's lower coefficient, x[n-1] - x[n-3]
    bool unit = false;         // every spacing is exactly 1 (knots 0, 1, 2, ...): divisions by it are left out
    // (An inner row's lower coefficient is its spacing h[k]; the last row's is lowerLast.)
    // Set for knots that are the first n of longer knots (PrefixSplineKnots): h, r and s are then that
    // whole's arrays, of which these knots use the first rows (their own are empty).
    const SplineKnots* whole = nullptr;
    // The interval of each query of one query grid that many calls share (PrepareSplineQueries); empty when none.
    const double* queryGrid = nullptr; // the grid's times (not owned; must outlive the knots)
    int queryCount = 0;                // queries the intervals are for
    LargeVector<int> queryIntervals;   // queryCount intervals
    bool queriesOrdered = false;       // whether the intervals never decrease
};

// Per-call scratch of the resampler: divided differences and slopes. Grows to the largest knot count it serves.
struct SplineScratch {
    LargeVector<ComplexValue> d;      // divided differences, n - 1
    LargeVector<ComplexValue> slopes; // right-hand side, then slopes, n
    LargeVector<int> intervals;       // the interval of each query, nq
};

// Fills knots for x[0 ... n-1]; false (knots not usable) when n <= 3.
bool PrepareSplineKnots(const double* x, int n, SplineKnots& knots);

// Knots for the first n of the prepared knots `whole` (the same times), as PrepareSplineKnots(whole.x, n, prefix)
// makes them bit for bit without redoing the elimination: its rows and factors up to row n-2 are those of the
// whole; only the last row and the pivot differ. `prefix` refers to whole's arrays (whole must outlive it and stay
// unchanged) and has no query intervals. False (not usable) when n <= 3 or n exceeds whole.n.
bool PrefixSplineKnots(const SplineKnots& whole, int n, SplineKnots& prefix);

// Finds, once, the interval of each of the nq queries xq for knots already prepared (call after
// PrepareSplineKnots); SplineResample then skips that search for any call with the same xq array (the same
// pointer, its values unchanged) and at most nq queries: the interval of a query depends only on the queries before
// it. Needs knots.n >= 2.
void PrepareSplineQueries(SplineKnots& knots, const double* xq, int nq);

// SplineResample(knots.x, y, knots.n, xq, out, nq) with the knot work done beforehand and the scratch reused.
// Long blocks with ordered queries take both sweeps in several stretches at once (spline_lanes.h), with the same
// bits.
bool SplineResample(const SplineKnots& knots, const ComplexValue* y, const double* xq, ComplexValue* out, int nq,
                    SplineScratch& scratch);

// The right-hand side of the slope system: not-a-knot end rows, 3 (d[k-1] h[k] + d[k] h[k-1]) inside.
// h: n-1 spacings x[i+1] - x[i]; d: n-1 divided differences. Needs n >= 4.
void SplineRightHandSide(ComplexValue* rhs, int n, const double* x, const double* h, const ComplexValue* d);

// The rows of the slope system, three doubles per row (upper, diagonal, lower); B holds 3n doubles. Needs n >= 4.
void SplineBandRows(double* B, int n, const double* x, const double* h);

// Gathers the diagonals at the three offsets (column q of row q + offset, 1-based) from the rows B into entry
// form; element c of a row of B feeds the diagonal of offsets[c]. No matrix when rows != columns.
std::optional<BandMatrix> MakeBandMatrix(const double* B, const std::array<int, 3>& offsets, int rows,
                                         int columns);

// Solves the tridiagonal system A made with the offsets {-1, 0, +1} for the right-hand side X, in place.
// Each row after the first is divided through by its lower coefficient and the previous reduced row by its
// pivot; there is no pivoting and no test for a zero divisor. n >= 2 (n = 1 divides by the one diagonal
// element, n <= 0 does nothing). Always true.
bool SolveBand(const BandMatrix& A, ComplexValue* X, int n);

// Evaluates the piecewise cubic given by the values y, spacings h, divided differences d and slopes at the
// queries xq (n >= 2; n < 2 writes nothing). The interval cursor starts at 1 and only moves forward: a query smaller than an earlier one is
// evaluated on the cubic at or after the cursor.
void EvaluatePiecewiseCubic(const double* x, const ComplexValue* y, const double* h, const ComplexValue* d,
                            const ComplexValue* slopes, int n, const double* xq, ComplexValue* out, int nq);

} // namespace zel
