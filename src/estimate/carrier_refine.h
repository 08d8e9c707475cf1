// Decision-directed refinement of the residual carrier's frequency and phase.
//
// After the symbols are decided, the symbols taken at their instants with the coarse carrier removed (x_k) and
// their decisions (d_k) differ by what is left of the carrier: x_k ~ d_k e^(j(alpha + beta t_k)), t_k the instants
// in samples. The products x_k conj(d_k) are summed over 16 equal segments of the symbols (edges
// floor(s count / 16), s = 0 ... 16); segment s gives z_s, centred at t_s, the mean of its instants. The angles
// arg z_s are unwrapped in segment order (each within pi of the last one kept) and a line theta = alpha + beta t
// is fitted by least squares with the weights |z_s|. The refined carrier is f + beta rate / (2 pi) Hz and
// phi + alpha rad. Working on symbols rather than samples keeps the refinement's cost to the symbol count.
//
// Segments with z_s = 0 (empty, or silent) have no angle: they take no part in the unwrapping or the fit. The
// coarse estimate is kept (refined false) when a z_s is not finite, the weights sum to 0, fewer than two distinct
// centres carry weight (a degenerate fit) or the result is not finite. The unwrapping follows a frequency error up
// to about rate / (2 segment length) Hz, the segment length in samples.
//
// Reference: U. Mengali and A. N. D'Andrea, Synchronization Techniques for Digital Receivers, Plenum, 1997
// (decision-directed carrier recovery); S. A. Tretter, "Estimating the frequency of a noisy sinusoid by linear
// regression", IEEE Trans. Information Theory 31(6), 1985 (a line fitted to the unwrapped phase).
#pragma once

#include <cstdint>

#include "dsp/types.h"
#include "estimate/carrier.h"

namespace zel {

inline constexpr int kRefinementSegments = 16;

struct CarrierRefinement {
    CarrierEstimate carrier; // the refined estimate, or the coarse one when refined is false
    bool refined;            // whether the fit was made
};

// Segment sums from count symbols taken at their instants (the carrier they were measured against removed) and
// their decisions: segment s holds symbols floor(s count / 16) ... floor((s + 1) count / 16) - 1, z_s the sum of
// symbol times conj(decision), its centre the mean of their instants (block samples; 0 for an empty segment,
// whose z_s is 0 and so takes no part).
void SymbolSegmentSums(const ComplexValue* symbols, const ComplexValue* decisions, const double* instants, int count,
                       ComplexValue (&sums)[kRefinementSegments], double (&centres)[kRefinementSegments]);

// The fit from the segment sums: coarse is the estimate the symbols were measured against (f in Hz, phi in rad at
// sample 0 of the instants); rate in Hz.
CarrierRefinement RefineCarrierFromSegments(const ComplexValue (&sums)[kRefinementSegments],
                                            const double (&centres)[kRefinementSegments], std::int64_t rate,
                                            CarrierEstimate coarse);

} // namespace zel
