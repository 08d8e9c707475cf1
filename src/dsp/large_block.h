// Storage for the large arrays of a run (blocks, spectra, spline knots and scratch, phasors).
//
// AllocateLargeBlock returns uninitialised memory aligned to kFftAlignment, backed by transparent huge pages
// where the system grants them: a run first touches tens of megabytes (96 kHz) to a gigabyte (10 MHz) of such
// arrays, and on 4 KiB pages that costs a page fault per 4 KiB. From kHugePageBytes on, a block is aligned to and
// rounded up to whole huge pages of its own; from 64 KiB on, it is cut from shared slabs of huge pages (the waste
// is at most one slab's unused tail; a slab goes back to the system when its last block is freed); smaller blocks
// come from the heap, as do all blocks under the address sanitizer. Where the system does not grant huge pages the
// memory is ordinary; the contents and the results are the same either way. Thread-safe. Throws std::bad_alloc
// when the memory is not there. FreeLargeBlock takes any block AllocateLargeBlock returned, or null.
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
