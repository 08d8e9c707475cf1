// Whether the carrier is there, symbol by symbol: a carrier sent in bursts is rebuilt only where it is on.
//
// In: the powers p_i = |s_i|^2 of the matched filter's output at a block's symbol instants (i = 0 ... n - 1, any
// one unit), and the carrier's level R in the same unit (its mean power per symbol where it is on; CarrierLevel).
// The symbols fall into segments of `segment` symbols (the last one may be shorter), each with the mean power P_k
// of its symbols. A segment is present when P_k >= R kBecomePresent (-10 dB) after an absent one, and stays present
// while P_k >= R kStayPresent (-13 dB): the hysteresis keeps a fading carrier, or a segment a burst's edge cuts,
// from flickering. The block starts in the state `startPresent` (the state the block before ended in).
// The edges of each run of present segments are then moved symbol by symbol, since a burst begins and ends
// anywhere in a segment: inward, the run's end symbols below R kSymbolPresent (-13 dB) are taken off up to the first
// one above it; outward, the absent neighbour segment's symbols above it are added up to the first one below.
// Where the carrier is on, its power per symbol scatters by a few decibels (the pulse's overlap; a 16-point
// constellation's inner ring lies 7-8 dB below its mean), where it is off the matched filter holds noise and weak
// signals, tens of decibels down on the links this chain cancels.
//
// Out: one flag per symbol (1 present), the segments and how many of them were present.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zel {

inline constexpr double kBecomePresent = 0.1;  // -10 dB of the carrier's level
inline constexpr double kStayPresent = 0.05;   // -13 dB
inline constexpr double kSymbolPresent = 0.05; // -13 dB: one symbol at an edge
inline constexpr int kPresenceSegment = 16;    // symbols per segment

struct CarrierPresence {
    std::vector<std::uint8_t> present; // per symbol: 1 where the carrier is on
    int segments = 0;                  // segments of the block
    int presentSegments = 0;           // ... present before the edges were moved
};

// n >= 0, segment >= 1, level > 0 (a level of 0 or less or not finite: every symbol present).
CarrierPresence FindCarrierPresence(const double* powers, int n, int segment, double level, bool startPresent);

// The runs of present symbols: first and last index of each, in order.
std::vector<std::pair<int, int>> PresentRuns(const CarrierPresence& found);

// The carrier's level from a block's symbol powers: the 90th percentile of its segments' mean powers (a block
// whose gaps hold fewer than a tenth of its segments gives the level of its bursts), but no lower than `floor` (the
// caller's: half the level of the block before, so a block the carrier is off in for most of its length keeps
// the level it had). 0 for an empty block.
double CarrierLevel(const double* powers, int n, int segment, double floor);

} // namespace zel
