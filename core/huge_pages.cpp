/*
 * Allocates a vector's storage ahead of use and asks Linux to back large buffers with huge pages,
 * leaving the vector's size unchanged.
 */
#include "core/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

void reserve_huge_pages(std::vector<double>& buffer, std::size_t count) {
    if (buffer.capacity() >= count) return;
    buffer.reserve(count);
    const std::size_t huge_page = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(double);
    if (bytes < 4 * huge_page) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start, so the range shrinks inward to whole pages: with
    // 4096-byte pages, a buffer at 4112 starts at 8192.
    const std::uintptr_t aligned = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + bytes) / page * page;
    // Advice only: a kernel without huge pages simply declines.
    if (end > aligned) madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
}
