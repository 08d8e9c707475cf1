#include "dsp/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/fft.h"

namespace zel {
namespace {

struct Held {
    unsigned char* data;
    std::size_t bytes;
    unsigned char pattern;
};

bool Intact(const Held& held) {
    for (std::size_t i = 0; i < held.bytes; ++i) {
        if (held.data[i] != held.pattern) {
            return false;
        }
    }
    return true;
}

// Blocks of every size class (heap, shared slabs, own huge pages) live side by side, are freed in a shuffled order
// and cut again: each keeps its alignment and its own contents whatever is allocated or freed around it.
TEST(LargeBlocks, KeepTheirContentsWhileOthersComeAndGo) {
    const std::vector<std::size_t> sizes = {1,           100,         64 << 10,      (64 << 10) + 8, 300000,
                                            1 << 20,     (2 << 20) - 64, 2 << 20,    (2 << 20) + 1,  5 << 20};
    std::mt19937 random(7);
    std::vector<Held> held;
    unsigned char next = 1;
    for (int round = 0; round < 3; ++round) {
        for (int copy = 0; copy < 4; ++copy) {
            for (const std::size_t bytes : sizes) {
                auto* data = static_cast<unsigned char*>(AllocateLargeBlock(bytes));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(data) % kFftAlignment, 0u) << bytes;
                std::memset(data, next, bytes);
                held.push_back({data, bytes, next});
                next = static_cast<unsigned char>(next % 250 + 1);
            }
        }
        std::shuffle(held.begin(), held.end(), random);
        // Free two thirds, checking every block first.
        const std::size_t keep = held.size() / 3;
        for (std::size_t i = 0; i < held.size(); ++i) {
            ASSERT_TRUE(Intact(held[i])) << "block of " << held[i].bytes << " bytes";
            if (i >= keep) {
                FreeLargeBlock(held[i].data);
            }
        }
        held.resize(keep);
    }
    for (const Held& h : held) {
        EXPECT_TRUE(Intact(h)) << "block of " << h.bytes << " bytes";
        FreeLargeBlock(h.data);
    }
    FreeLargeBlock(nullptr); // a no-op, as free is
}

} // namespace
} // namespace zel
