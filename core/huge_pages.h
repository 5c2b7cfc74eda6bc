#pragma once

#include <cstddef>
#include <vector>

// Reserves room for count values and, for large buffers, asks the kernel to
// back them with transparent huge pages: faulting in 2 MiB pages instead of
// 4 KiB ones makes filling a big matrix about twice as fast. Only the
// allocation changes, never the values.
void reserve_huge_pages(std::vector<double>& buffer, std::size_t count);
