// Adaptive canceller: a short complex transversal filter over the rebuilt (reference) block, trained sample by
// sample by the least-mean-squares rule; its output is subtracted from the received block.
//
// For sample i: the tap vector x[j] is reference[i - j], reaching back into the history for j > i; the output is
// y = sum conj(w[j]) x[j] (each term chopped part by part); residual[i] = received[i] - y (the a-priori error,
// not chopped); then every weight moves by chop(mu * chop(x[j] conj(e))) part by part.
// After a pass the history holds the last tapCount reference values in time order: those of the block, or for a
// block shorter than tapCount the newest values of the old history followed by the whole block, so that
// splitting a stream into blocks of any sizes gives the same residuals as one call.
// Each call makes one pass plus one per unit of extraPasses, counting it down to 0; every further pass starts
// from the current weights and the history just saved, and the residual is that of the last pass.
// count <= 0 writes nothing and leaves the weights and the history as they were. No allocation (but for the copy of
// a reference that the residual overwrites and more than one pass or another tap count reads). With the chain's
// five taps, every sample runs through a loop that handles both parts of each value at once (same operations, same
// bits), its taps held in registers.
//
// Reference: B. Widrow and M. E. Hoff, "Adaptive switching circuits", IRE WESCON Convention Record, part 4, 1960
// (the LMS rule); B. Widrow, J. McCool and M. Ball, "The complex LMS algorithm", Proc. IEEE 63(4), 1975;
// S. Haykin, Adaptive Filter Theory, Prentice Hall (the complex LMS as written here: y = w^H x, w += mu x e*).
#pragma once

#include <vector>

#include "dsp/types.h"

namespace zel {

struct AdaptiveCanceller {
    int tapCount;                    // number of filter taps n
    double stepSize;                 // the adaptation step mu
    std::vector<ComplexValue> slots; // 3n values: weights w[0 ... n-1], tap vector x[0 ... n-1] (x[0] newest),
                                     // history H[0 ... n-1] (H[n-1] newest)
    int extraPasses;                 // further passes over the same block, counted down by CancelBlock
};

// The chain's canceller: 5 taps, step 0.001, weights and history 0, one pass per block.
AdaptiveCanceller MakeChainCanceller();

// Cancels one block: residual[i] = received[i] - filter output, updating weights, history and extraPasses.
// state.slots must hold 3 * state.tapCount values. residual may be reference itself (written over it): the five-tap
// pass reads each reference value before writing there; otherwise the block's reference is copied first.
void CancelBlock(AdaptiveCanceller& state, const ComplexValue* received, const ComplexValue* reference,
                 ComplexValue* residual, int count);

// sum over j of conj(a[j]) b[j]; each term is chopped part by part, the running sums are not.
ComplexValue ConjugateDot(const ComplexValue* a, const ComplexValue* b, int n);

} // namespace zel
