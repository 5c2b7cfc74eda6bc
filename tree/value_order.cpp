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

}  // namespace

template <class T>
void ascending_rows(const T* values, std::size_t count, std::vector<std::uint32_t>& rows) {
    using Bits = OrderedBits<T>;
    constexpr int passes = (8 * static_cast<int>(sizeof(Bits)) + digit_bits - 1) / digit_bits;
    // Only row numbers move; each pass reads its digit from the value, so
    // the sort needs two row arrays beside the values and nothing more.
    rows.clear();
    rows.reserve(count);
    std::vector<std::array<std::uint32_t, digit_count>> counts(passes);
    for (auto& pass : counts) pass.fill(0);
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != values[i]) continue;
        rows.push_back(static_cast<std::uint32_t>(i));
        const Bits key = ordered_bits(values[i]);
        for (int pass = 0; pass < passes; ++pass) {
            ++counts[pass][(key >> (pass * digit_bits)) & (digit_count - 1)];
        }
    }
    // A pass whose digit is the same for every row moves nothing.
    std::vector<std::uint32_t> buffer(rows.size());
    for (int pass = 0; pass < passes; ++pass) {
        std::array<std::uint32_t, digit_count>& starts = counts[pass];
        bool trivial = false;
        for (std::uint32_t c : starts) trivial = trivial || c == rows.size();
        if (trivial) continue;
        std::uint32_t total = 0;
        for (std::uint32_t& c : starts) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (std::uint32_t row : rows) {
            const Bits key = ordered_bits(values[row]);
            buffer[starts[(key >> (pass * digit_bits)) & (digit_count - 1)]++] = row;
        }
        rows.swap(buffer);
    }
}

template void ascending_rows<float>(const float*, std::size_t, std::vector<std::uint32_t>&);
template void ascending_rows<double>(const double*, std::size_t, std::vector<std::uint32_t>&);
