// Storage for the large arrays of a run (blocks, spectra, spline knots and scratch, phasors).
//
// AllocateLargeBlock returns uninitialised memory aligned to kFftAlignment. From kHugePageBytes on, the block is
// aligned to and rounded up to whole huge pages and the system is asked to back it with transparent huge pages:
// a run first touches about a gigabyte of such arrays at 10 MHz, and on 4 KiB pages that alone costs a quarter of
// a million page faults. Where the system does not grant huge pages the memory is ordinary; the contents and the
// results are the same either way. Throws std::bad_alloc when the memory is not there.
//
// LargeVector<T> is a std::vector drawing its storage from here (value-initialised as any vector).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace zel {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20; // a transparent huge page on x86-64

void* AllocateLargeBlock(std::size_t bytes);
void FreeLargeBlock(void* block) noexcept;

template <typename T>
struct LargeBlockAllocator {
    using value_type = T;

    LargeBlockAllocator() = default;
    template <typename U>
    LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(AllocateLargeBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t /*count*/) noexcept { FreeLargeBlock(block); }

    template <typename U>
    bool operator==(const LargeBlockAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

template <typename T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

} // namespace zel
