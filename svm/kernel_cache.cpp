/*
 * Lends out buffers for kernel columns and, when one must grow past the budget, frees others from
 * the front of a recency list. A caller claims a column, fills the entries from the returned valid
 * count onward, then records the new count with set_valid; without that last call the next claim
 * reports the old count. Every reordering of the samples has to pass through swap_samples, or
 * cached entries would describe the wrong pairs.
 */
#include "svm/kernel_cache.h"

#include <algorithm>
#include <utility>

KernelCache::KernelCache(std::size_t columns, std::size_t budget_bytes)
    : entries(columns),
      budget_values(std::max(budget_bytes / sizeof(CachedKernelValue), 2 * columns)) {}

void KernelCache::evict_least_recent() {
    Entry& victim = entries[recency.front()];
    recency.pop_front();
    used_values -= victim.capacity;
    victim.values.reset();
    victim.capacity = 0;
    victim.valid = 0;
    victim.cached = false;
}

CachedKernelValue* KernelCache::claim(std::size_t column, std::size_t length, std::size_t& valid) {
    Entry& entry = entries[column];
    // Off the list during the eviction loop, so the column being extended can't be chosen as its
    // own victim.
    if (entry.cached) {
        recency.erase(entry.position);
        entry.cached = false;
    }
    if (entry.capacity < length) {
        // Only the growth counts: with budget 10, used 8 and capacity 2, a length of 5 needs 11
        // and evicts.
        while (used_values + length - entry.capacity > budget_values && !recency.empty()) {
            evict_least_recent();
        }
        std::unique_ptr<CachedKernelValue[]> grown(new CachedKernelValue[length]);
        std::copy(entry.values.get(), entry.values.get() + entry.valid, grown.get());
        used_values += length - entry.capacity;
        entry.values = std::move(grown);
        entry.capacity = length;
    }
    entry.position = recency.insert(recency.end(), column);
    entry.cached = true;
    valid = entry.valid;
    return entry.values.get();
}

void KernelCache::set_valid(std::size_t column, std::size_t length) {
    entries[column].valid = length;
}

void KernelCache::swap_samples(std::size_t a, std::size_t b) {
    if (a == b) return;
    Entry& first = entries[a];
    Entry& second = entries[b];
    std::swap(first, second);
    // The list node travelled with its entry and still names the old index; eviction would
    // otherwise free the wrong column.
    if (first.cached) *first.position = a;
    if (second.cached) *second.position = b;
    const std::size_t low = std::min(a, b);
    const std::size_t high = std::max(a, b);
    for (std::size_t column : recency) {
        Entry& entry = entries[column];
        // For a = 2 and b = 5, a column with 6 valid entries swaps them, while one with 4 is cut
        // to 2.
        if (entry.valid > high) {
            std::swap(entry.values[a], entry.values[b]);
        } else if (entry.valid > low) {
            // The entry at `low` would now belong to the sample whose value
            // was never computed: keep only the prefix before it.
            entry.valid = low;
        }
    }
}
