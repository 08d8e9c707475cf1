// Decision-directed refinement of the residual carrier's frequency and phase.
//
// After the symbols are decided and rebuilt, the received block with the coarse carrier removed (Yd) and the
// rebuilt signal r at the same times differ by what is left of the carrier: Yd[n] ~ r[n] e^(j(alpha + beta n)).
// The products q[n] = Yd[n] conj(r[n]), n < count, are summed over 16 equal segments (edges floor(s count / 16),
// s = 0 ... 16); segment s gives z_s, centred at t_s = (a + b - 1) / 2 for its edges a, b. The angles arg z_s are
// unwrapped in segment order (each within pi of the last one kept) and a line theta = alpha + beta t is fitted by
// least squares with the weights |z_s|. The refined carrier is f + beta rate / (2 pi) Hz and phi + alpha rad.
//
// Segments with z_s = 0 (empty, or silent) have no angle: they take no part in the unwrapping or the fit. The
// coarse estimate is kept (refined false) when a z_s is not finite, the weights sum to 0, fewer than two distinct
// centres carry weight (a degenerate fit) or the result is not finite. The unwrapping follows a frequency error up
// to about rate / (2 count / 16) Hz, far beyond the coarse estimators' quantisation.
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

// received: Yd[0 ... count - 1]; rebuilt: r[0 ... count - 1]; coarse: the estimate Yd was made with (f in Hz,
// phi in rad at sample 0); rate in Hz.
CarrierRefinement RefineCarrier(const ComplexValue* received, const ComplexValue* rebuilt, int count,
                                std::int64_t rate, CarrierEstimate coarse);

// The fit alone, from segment sums made elsewhere (for instance from symbols: z_s the sum over segment s of the
// symbols taken at their instants times the conjugate decisions, t_s the mean instant in samples): the same
// unwrapping, weights, line and refusals as above.
CarrierRefinement RefineCarrierFromSegments(const ComplexValue (&sums)[kRefinementSegments],
                                            const double (&centres)[kRefinementSegments], std::int64_t rate,
                                            CarrierEstimate coarse);

// Segment sums from count symbols taken at their instants (the carrier they were measured against removed) and
// their decisions: segment s holds symbols floor(s count / 16) ... floor((s + 1) count / 16) - 1, z_s the sum of
// symbol times conj(decision), its centre the mean of their instants (block samples; 0 for an empty segment,
// whose z_s is 0 and so takes no part). Working on symbols rather than samples keeps the refinement's cost to the
// symbol count.
void SymbolSegmentSums(const ComplexValue* symbols, const ComplexValue* decisions, const double* instants, int count,
                       ComplexValue (&sums)[kRefinementSegments], double (&centres)[kRefinementSegments]);

// The 16 segment sums z_s and their centres t_s (in samples of the block) that the refinement fits, for fits over
// several blocks.
void CarrierSegmentSums(const ComplexValue* received, const ComplexValue* rebuilt, int count,
                        ComplexValue (&sums)[kRefinementSegments], double (&centres)[kRefinementSegments]);

} // namespace zel
