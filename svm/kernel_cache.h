#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <vector>

// Kernel values are kept in single precision, as the classic SMO solvers do:
// twice the columns fit the same budget, and the values only steer the
// gradient, whose own accumulation stays in double precision.
using CachedKernelValue = float;

// Least-recently-used store of kernel columns within a fixed budget of
// values. A column holds its leading entries only (the solver asks for the
// entries of its active samples, which it keeps first), and may later be
// extended. At least two full columns always fit, so the two columns of a
// step never push each other out.
class KernelCache {
public:
    KernelCache(std::size_t columns, std::size_t budget_bytes);

    // Storage for at least `length` entries of column `column`, now the most
    // recently used; entries [0, valid) still hold their values and the
    // caller fills [valid, length). The pointer stays usable until the next
    // call that claims a column.
    CachedKernelValue* claim(std::size_t column, std::size_t length, std::size_t& valid);
    // Marks column `column` as holding `length` valid entries (<= claimed).
    void set_valid(std::size_t column, std::size_t length);

    // Follows the exchange of samples a and b in the solver's order: their
    // columns trade places, and every cached column trades entries a and b.
    void swap_samples(std::size_t a, std::size_t b);

    std::size_t budget() const { return budget_values; }
    std::size_t used() const { return used_values; }

private:
    struct Entry {
        std::unique_ptr<CachedKernelValue[]> values;
        std::size_t capacity = 0;
        std::size_t valid = 0;
        std::list<std::size_t>::iterator position;
        bool cached = false;
    };

    void evict_least_recent();

    std::vector<Entry> entries;
    // Cached columns, least recently used first.
    std::list<std::size_t> recency;
    std::size_t budget_values;
    std::size_t used_values = 0;
};
