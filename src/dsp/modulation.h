// The modulation codes, one row each: everything the stages and the chains need to know of a code, so that no
// stage compares a code with a number of its own.
//
//   code  M  line phase  carrier search         decisions at the instants        staggered  learned points
//   1     2  0           M-th power line         sign of the real part            no         -
//   2     4  pi/4        M-th power line         signs of both parts              no         -
//   3     8  0 (pi/8)    notched: lines within   eight sectors                    no         -
//                        10 kHz of 0 Hz
//   4     8  pi/8        M-th power line         eight sectors                    no         -
//   5     4  pi/4        M-th power line         16-point grid (mean power 10)    no         -
//   6     4  0           M-th power line         scaled to mean power 1           no         16
//   7     4  pi/4        M-th power line         scaled to mean power 3.25        no         16
//   8     4  pi/4        M-th power line         scaled to mean power 9.625       no         32
//   9     4  pi/4        two lines of the square real rail, imaginary rail       yes        -
//                                                half a symbol later
//   any other code: the row of code 6 without learned points (scaled to mean power 1, M 4, no phase offset).
// M is the power that maps the constellation onto one line (2 for BPSK, 8 for 8PSK, else 4); the line phase is
// what the M-th power line's phase needs added (the notched search of code 3 always adds pi/8); the enhanced
// chain's window fit folds the decisions' ambiguity away with the same M. Learned points: the enhanced chain learns
// a constellation of that many points before block 0 (0: none).
#pragma once

namespace zel {

enum class DecisionRule {
    kSign,       // +-1 from the real part
    kQuadrant,   // +-1 +-1j
    kOctant,     // unit points at odd multiples of pi/8
    kGrid16,     // {-3, -1, 1, 3}^2 after scaling to mean power 10
    kUnitPower,  // scaled to mean power 1
    kPower3_25,  // scaled to mean power 3.25 (16APSK's)
    kPower9_625, // scaled to mean power 9.625 (32APSK's)
    kStaggered,  // the real rail's sign at p, the imaginary rail's half a symbol later
};

struct Modulation {
    int code = 0;               // 1 ... 9; 0 for the row of codes outside them
    const char* name = "";      // what the code decides, for titles and reports
    int powerOrder = 4;         // M
    double linePhase = 0.0;     // rad added to the M-th power line's phase / M
    bool notchedSearch = false; // the carrier's line is searched within 10 kHz of 0 Hz only
    DecisionRule decision = DecisionRule::kUnitPower;
    bool staggered = false; // two rails half a symbol apart: decided values every sps / 2, two per instant
                            // (the enhanced chain searches the carrier and timing from the squared block's
                            // two lines)
    int learnedPoints = 0;  // enhanced chain: points of the constellation learned before block 0
};

// The row of a code (any int: codes outside 1 ... 9 give the default row, whose code is 0).
const Modulation& ModulationOf(int code);

} // namespace zel
