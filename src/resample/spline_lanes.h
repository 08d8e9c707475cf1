// The spline's sweeps in lanes: SplineResample over prepared knots and ordered queries with several stretches of
// each sweep run side by side, bit for bit the sequential result.
//
// Both sweeps of the slope system are first-order recurrences whose steps wait for a division (forward:
// w[k] = rhs[k] - w[k-1] / r[k-1]; back: X[k] = (w[k] - X[k+1] s[k]) / r[k]), so one sweep keeps the divider
// waiting, not busy. Each recurrence forgets where it started: a change of w[k-1] reaches w[k] divided by r[k-1]
// (about 3.7 on the grids of the chain, at least 2 wherever a row is diagonally dominant), so after a few dozen
// rows two runs of it from different starts round to the same double, and from there on they are equal (the
// same operations on the same operands). A group of kLanes stretches of the rows is therefore run at once, each
// stretch from a guess (0) kWarmRows rows before its start; afterwards each stretch's first row is formed again
// from the true value before it (the stretch below it, or the rows before the group) and compared bit for bit
// with the stretch's own. Where they are equal the stretch is the sequential sweep from that row on; where not,
// the rows are formed one by one from the true values until they meet the stretch's (a fix-up). The result is
// the sequential sweep's whatever the data: on smooth data every stretch meets at its first row; only data whose
// magnitude falls away by many orders within a stretch's warm-up (a block of exact zeros after large values)
// needs fix-ups, and where a back fix-up would need more rows than were kept (kKeptRows), the lanes give up and
// the caller resamples sequentially.
//
// The values at the queries are then formed per group, while its slopes are in the cache, without branches (one
// query per vector lane). For knots at 0, 1, 2, ... (every spacing exactly 1) the divisions and multiplications
// by a spacing of 1 are left out: they do not change a bit.
//
// Internal to the resampler (spline.cpp): SplineResample takes this path by itself where it applies.
#pragma once

#include <cstdint>

#include "dsp/types.h"
#include "resample/spline.h"

namespace zel::spline_lanes {

inline constexpr int kLanes = 4;           // stretches of a sweep run side by side
inline constexpr int kWarmRows = 48;       // rows a stretch runs from its guess before its own rows
inline constexpr int kKeptRows = 64;       // rows of w kept per stretch for a back fix-up
inline constexpr int kMostStretchRows = 2048; // a group's stretches stay about this long (cache)
inline constexpr int kFewestStretchRows = 4 * kWarmRows;

// The rows of the slope system as the prepared knots hold them (the whole knots' arrays for a prefix).
struct LaneRows {
    const double* h = nullptr;     // spacings
    const double* r = nullptr;     // reduced diagonals
    const double* s = nullptr;     // reduced upper coefficients
    bool unit = false;             // every spacing is exactly 1 (then every inner lower coefficient and s is 1)
};

// One group: rows group ... group + kLanes * stretch - 1, stretch i starting at group + i * stretch.
struct LaneGroup {
    std::int64_t first = 0;
    std::int64_t stretch = 0;
};

// Kernels, one per instruction set (SSE2: one complex value per register; AVX: two). The forward kernel writes
// w into X for each stretch's own rows; the back kernel reads w from X (for the top stretch's warm-up rows, from
// wAbove: w of rows first + kLanes * stretch ... + kWarmRows - 1) and writes the stretches' slopes over it; the
// evaluation writes out[q] for the queries first ... last - 1 from the final slopes.
struct LaneKernels {
    void (*forward)(const LaneRows& rows, const ComplexValue* y, ComplexValue* X, LaneGroup group);
    void (*back)(const LaneRows& rows, ComplexValue* X, const ComplexValue* wAbove, LaneGroup group);
    void (*evaluate)(const LaneRows& rows, const double* x, const ComplexValue* y, const ComplexValue* X,
                     const double* xq, const int* intervals, int first, int last, ComplexValue* out);
};
LaneKernels Sse2Kernels(bool unit);
// Null members where the build or the processor has no AVX. AvxLaneKernels (spline_lanes_avx.cpp, compiled for AVX)
// is called by AvxKernels only once the processor is known to have it.
LaneKernels AvxKernels(bool unit);
LaneKernels AvxLaneKernels(bool unit);

// SplineResample(knots, y, xq, out, nq, ...) for queries whose intervals (ascending) are given, into out, with X
// (knots.n values) as the slopes' scratch. False, with X and out in any state, where the lanes do not apply (too
// few knots) or give up (see above); the caller then resamples sequentially.
// Rows a call formed again one by one (fix-ups), for tests and measurements.
struct LaneFixUps {
    std::int64_t forward = 0;
    std::int64_t back = 0;
};
bool ResampleInLanes(const SplineKnots& knots, const ComplexValue* y, const double* xq, const int* intervals, int nq,
                     ComplexValue* out, ComplexValue* X, LaneFixUps* fixUps = nullptr);

// Which kernels ResampleInLanes uses (for tests): the processor's best unless told otherwise.
enum class LaneInstructions { kBest, kSse2 };
void UseLaneInstructions(LaneInstructions which);

} // namespace zel::spline_lanes
