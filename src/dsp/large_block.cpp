#include "dsp/large_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "dsp/fft.h"

namespace zel {
namespace {

std::size_t RoundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Memory aligned to and rounded up to whole huge pages, which the system is asked to back with huge pages.
void* AllocateHugePages(std::size_t bytes) {
    void* block = std::aligned_alloc(kHugePageBytes, bytes);
    if (block != nullptr) {
        ::madvise(block, bytes, MADV_HUGEPAGE);
    }
    return block;
}

// Middle-sized blocks cut from shared huge-page slabs: a run holds dozens of arrays of a quarter to one megabyte
// (a 96 kHz or 1 MHz run's blocks, spectra and scratch), and each on 4 KiB pages would cost a fault per page on
// its first touch. A slab is cut from its start on and goes back to the system when the last block cut from it is
// freed (the newest slab is then cut again from its start), so the waste is at most one slab's unused tail.
class SlabArena {
public:
    static constexpr std::size_t kSmallest = std::size_t{64} << 10; // smaller blocks come from the heap
    static constexpr std::size_t kSlabBytes = 4 * kHugePageBytes;

    void* Allocate(std::size_t bytes) {
        bytes = RoundUp(bytes, kFftAlignment);
        std::lock_guard<std::mutex> lock(mutex_);
        if (slabs_.empty() || slabs_.back().size - slabs_.back().used < bytes) {
            void* base = AllocateHugePages(kSlabBytes);
            if (base == nullptr) {
                return nullptr;
            }
            slabs_.push_back({static_cast<char*>(base), kSlabBytes, 0, 0});
        }
        Slab& slab = slabs_.back();
        char* block = slab.base + slab.used;
        slab.used += bytes;
        ++slab.live;
        return block;
    }

    // False for a block that is not from a slab.
    bool Free(void* block) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* p = static_cast<const char*>(block);
        const auto found = std::find_if(slabs_.begin(), slabs_.end(), [p](const Slab& slab) {
            return p >= slab.base && p < slab.base + slab.size;
        });
        if (found == slabs_.end()) {
            return false;
        }
        if (--found->live == 0) {
            if (found + 1 == slabs_.end()) {
                found->used = 0;
            } else {
                std::free(found->base);
                slabs_.erase(found);
            }
        }
        return true;
    }

private:
    struct Slab {
        char* base;
        std::size_t size;
        std::size_t used;
        std::size_t live; // blocks cut from it and not yet freed
    };
    std::mutex mutex_;
    std::vector<Slab> slabs_;
};

// Never destroyed: blocks may be freed by the destructors of other static objects at exit. Under the address
// sanitizer every block comes from the heap, so that it checks each array's bounds on its own.
SlabArena* Arena() {
#if defined(__SANITIZE_ADDRESS__)
    return nullptr;
#else
    alignas(SlabArena) static unsigned char storage[sizeof(SlabArena)];
    static SlabArena* const arena = ::new (storage) SlabArena();
    return arena;
#endif
}

} // namespace

void* AllocateLargeBlock(std::size_t bytes) {
    if (bytes == 0) {
        bytes = 1;
    }
    void* block = nullptr;
    if (bytes >= kHugePageBytes) {
        block = AllocateHugePages(RoundUp(bytes, kHugePageBytes));
    } else if (bytes >= SlabArena::kSmallest && Arena() != nullptr) {
        block = Arena()->Allocate(bytes);
    } else {
        // std::aligned_alloc wants a size that is a multiple of the alignment.
        block = std::aligned_alloc(kFftAlignment, RoundUp(bytes, kFftAlignment));
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void FreeLargeBlock(void* block) noexcept {
    if (block != nullptr && (Arena() == nullptr || !Arena()->Free(block))) {
        std::free(block);
    }
}

} // namespace zel
