// Carrier presence per segment: a carrier that goes on, one that is off, burst edges anywhere in a segment, the
// hysteresis of a fading carrier, and the level.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decide/carrier_presence.h"

namespace zel {
namespace {

struct PresenceCase {
    const char* why;
    std::vector<double> powers;
    double level;
    bool startPresent;
    std::vector<std::uint8_t> expected;
    int presentSegments;
};

// n symbols of power `off`, with [from, to) set to `on`.
std::vector<double> Powers(int n, double off, int from, int to, double on) {
    std::vector<double> p(static_cast<std::size_t>(n), off);
    for (int i = from; i < to; ++i) {
        p[static_cast<std::size_t>(i)] = on;
    }
    return p;
}

std::vector<std::uint8_t> Flags(int n, int from, int to) {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(n), 0);
    for (int i = from; i < to; ++i) {
        f[static_cast<std::size_t>(i)] = 1;
    }
    return f;
}

std::vector<PresenceCase> Cases() {
    std::vector<PresenceCase> cases = {
        {"a carrier that goes on: every symbol", Powers(100, 1.0, 0, 0, 1.0), 1.0, true, Flags(100, 0, 100), 7},
        {"no carrier, after none", Powers(100, 1e-4, 0, 0, 1.0), 1.0, false, Flags(100, 0, 0), 0},
        {"no carrier, after a carrier: it ends at the block's start", Powers(100, 1e-4, 0, 0, 1.0), 1.0, true,
         Flags(100, 0, 0), 0},
        // The segment the burst starts in holds 11 of its 16 symbols: present before the edge is moved.
        {"a burst starting within a segment", Powers(100, 1e-4, 37, 100, 1.0), 1.0, false, Flags(100, 37, 100), 5},
        {"a burst starting on a segment's first symbol", Powers(100, 1e-4, 48, 100, 1.0), 1.0, false,
         Flags(100, 48, 100), 4},
        {"a burst starting a symbol into the block", Powers(100, 1e-4, 1, 100, 1.0), 1.0, false, Flags(100, 1, 100), 7},
        {"a burst ending within a segment", Powers(100, 1e-4, 0, 50, 1.0), 1.0, true, Flags(100, 0, 50), 4},
        {"a burst ending a symbol before a segment's end", Powers(100, 1e-4, 0, 47, 1.0), 1.0, true, Flags(100, 0, 47),
         3},
        {"no level: every symbol", Powers(100, 1e-4, 0, 0, 1.0), 0.0, false, Flags(100, 0, 100), 7},
    };
    {
        // A gap inside the block, its edges within segments.
        std::vector<double> p = Powers(120, 1.0, 40, 85, 1e-4);
        std::vector<std::uint8_t> f = Flags(120, 0, 40);
        for (int i = 85; i < 120; ++i) {
            f[static_cast<std::size_t>(i)] = 1;
        }
        cases.push_back({"a gap inside the block", p, 1.0, true, f, 6});
    }
    {
        // A carrier faded to -11 dB for a segment stays present (above -13 dB once present) ...
        std::vector<double> p = Powers(64, 1.0, 16, 32, 0.08);
        cases.push_back({"a fade of 11 dB within a burst", p, 1.0, true, Flags(64, 0, 64), 4});
        // ... but does not start a burst as a segment (below -10 dB after an absent one): its symbols join the burst
        // only as the edge moved symbol by symbol from the next, full segment (above -13 dB each) ...
        std::vector<double> q = Powers(64, 1e-4, 16, 32, 0.08);
        for (int i = 32; i < 64; ++i) {
            q[static_cast<std::size_t>(i)] = 1.0;
        }
        cases.push_back({"a burst whose first segment is at -11 dB", q, 1.0, false, Flags(64, 16, 64), 2});
        // ... and never on its own.
        const std::vector<double> r = Powers(64, 1e-4, 16, 64, 0.08);
        cases.push_back({"a carrier at -11 dB after none", r, 1.0, false, Flags(64, 0, 0), 0});
    }
    {
        // A weak symbol inside a run stays (edges move only at the run's ends); a half-power edge symbol counts.
        std::vector<double> p = Powers(64, 1e-4, 20, 64, 1.0);
        p[30] = 1e-3;
        p[19] = 0.3;
        cases.push_back(
            {"a weak symbol inside a run, a half-power one at its edge", p, 1.0, false, Flags(64, 19, 64), 3});
    }
    return cases;
}

TEST(CarrierPresence, SymbolsWhereTheCarrierIsOn) {
    for (const PresenceCase& c : Cases()) {
        SCOPED_TRACE(c.why);
        const CarrierPresence found = FindCarrierPresence(c.powers.data(), static_cast<int>(c.powers.size()),
                                                          kPresenceSegment, c.level, c.startPresent);
        ASSERT_EQ(found.present.size(), c.expected.size());
        EXPECT_EQ(found.present, c.expected);
        EXPECT_EQ(found.segments, static_cast<int>((c.powers.size() + kPresenceSegment - 1) / kPresenceSegment));
        EXPECT_EQ(found.presentSegments, c.presentSegments);
    }
}

TEST(CarrierPresence, AnEmptyBlock) {
    const CarrierPresence found = FindCarrierPresence(nullptr, 0, kPresenceSegment, 1.0, true);
    EXPECT_TRUE(found.present.empty());
    EXPECT_EQ(found.segments, 0);
    EXPECT_EQ(CarrierLevel(nullptr, 0, kPresenceSegment, 1.0), 0.0);
}

TEST(PresentRuns, FirstAndLastOfEachRun) {
    struct Case {
        std::vector<std::uint8_t> present;
        std::vector<std::pair<int, int>> runs;
    };
    const Case cases[] = {
        {{}, {}},
        {{0, 0, 0}, {}},
        {{1, 1, 1}, {{0, 2}}},
        {{1, 0, 1, 1, 0}, {{0, 0}, {2, 3}}},
        {{0, 1, 1, 0, 0, 1}, {{1, 2}, {5, 5}}},
    };
    for (const Case& c : cases) {
        CarrierPresence found;
        found.present = c.present;
        EXPECT_EQ(PresentRuns(found), c.runs);
    }
}

TEST(CarrierLevel, TheBurstsLevelUnlessTheBlockBeforesIsHigher) {
    // 10 segments: 8 at power 2, two gaps at 1e-4 (segment means, powers per symbol alike within a segment).
    std::vector<double> p = Powers(160, 2.0, 32, 64, 1e-4);
    EXPECT_EQ(CarrierLevel(p.data(), 160, kPresenceSegment, 0.0), 2.0);
    EXPECT_EQ(CarrierLevel(p.data(), 160, kPresenceSegment, 3.0), 3.0);
    // A block the carrier is off in throughout keeps the floor it is given.
    const std::vector<double> off = Powers(160, 1e-4, 0, 0, 1.0);
    EXPECT_EQ(CarrierLevel(off.data(), 160, kPresenceSegment, 0.5), 0.5);
    // The 90th percentile of the segments' means: 9 of 10 segments at 1, one at 100.
    std::vector<double> q = Powers(160, 1.0, 0, 16, 100.0);
    EXPECT_EQ(CarrierLevel(q.data(), 160, kPresenceSegment, 0.0), 1.0);
}

} // namespace
} // namespace zel
