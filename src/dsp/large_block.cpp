#include "dsp/large_block.h"

#include <sys/mman.h>

#include <cstdlib>

#include "dsp/fft.h"

namespace zel {

void* AllocateLargeBlock(std::size_t bytes) {
    if (bytes == 0) {
        bytes = 1;
    }
    void* block = nullptr;
    if (bytes >= kHugePageBytes) {
        bytes = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        block = std::aligned_alloc(kHugePageBytes, bytes);
        if (block != nullptr) {
            ::madvise(block, bytes, MADV_HUGEPAGE);
        }
    } else {
        // std::aligned_alloc wants a size that is a multiple of the alignment.
        bytes = (bytes + kFftAlignment - 1) / kFftAlignment * kFftAlignment;
        block = std::aligned_alloc(kFftAlignment, bytes);
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void FreeLargeBlock(void* block) noexcept { std::free(block); }

} // namespace zel
