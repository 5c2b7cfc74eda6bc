#include "tree/value_order.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace {

constexpr int digit_bits = 11;
constexpr std::size_t digit_count = std::size_t{1} << digit_bits;

template <class T>
using OrderedBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// Positive values keep their bits with the sign bit set; negative ones are
// inverted, so that unsigned order is the values' order.
template <class T>
OrderedBits<T> ordered_bits(T value) {
    using Bits = OrderedBits<T>;
    if (value == T(0)) value = T(0);
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    const Bits sign = Bits{1} << (8 * sizeof(Bits) - 1);
    return (bits & sign) != 0 ? ~bits : (bits | sign);
}

template <class Bits>
struct Keyed {
    Bits key;
    std::uint32_t row;
};

}  // namespace

template <class T>
void ascending_rows(const T* values, std::size_t count, std::vector<std::uint32_t>& rows) {
    using Bits = OrderedBits<T>;
    constexpr int passes = (8 * static_cast<int>(sizeof(Bits)) + digit_bits - 1) / digit_bits;
    std::vector<Keyed<Bits>> items, buffer;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != values[i]) continue;
        items.push_back({ordered_bits(values[i]), static_cast<std::uint32_t>(i)});
    }
    // Every pass's digit counts at once; a pass whose digit is the same for
    // every item moves nothing and is skipped.
    std::vector<std::array<std::uint32_t, digit_count>> counts(passes);
    for (auto& pass : counts) pass.fill(0);
    for (const Keyed<Bits>& item : items) {
        for (int pass = 0; pass < passes; ++pass) {
            ++counts[pass][(item.key >> (pass * digit_bits)) & (digit_count - 1)];
        }
    }
    buffer.resize(items.size());
    for (int pass = 0; pass < passes; ++pass) {
        std::array<std::uint32_t, digit_count>& starts = counts[pass];
        bool trivial = false;
        for (std::uint32_t c : starts) trivial = trivial || c == items.size();
        if (trivial) continue;
        std::uint32_t total = 0;
        for (std::uint32_t& c : starts) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (const Keyed<Bits>& item : items) {
            buffer[starts[(item.key >> (pass * digit_bits)) & (digit_count - 1)]++] = item;
        }
        items.swap(buffer);
    }
    rows.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) rows[k] = items[k].row;
}

template void ascending_rows<float>(const float*, std::size_t, std::vector<std::uint32_t>&);
template void ascending_rows<double>(const double*, std::size_t, std::vector<std::uint32_t>&);
