/*
 * Exercises the saved-state format by writing fields with StateWriter and reading them back with
 * StateReader, first intact and then damaged. A state begins with TBKSTATE and ends in a four-byte
 * checksum; the fields between are read in the order they were written. Where the checksum would
 * mask the defect under test, the body is cut out, edited and sealed again, so the refusal has to
 * come from the field's own check. Only std::invalid_argument counts as a refusal.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/state_io.h"
#include "tests/native/check.h"

namespace {

// A body followed by its checksum, as StateWriter::finish ends a state.
std::string sealed(std::string body) {
    const std::uint32_t checksum = state_checksum(body);
    // The low byte goes first, whatever the byte order of the machine.
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<char>((checksum >> (8 * k)) & 0xFF));
    return body;
}

// Expects a finished state; with fewer than four characters the subtraction would wrap and substr
// would return the whole string.
std::string body_of(const std::string& state) {
    return state.substr(0, state.size() - 4);
}

// Comparing patterns is necessary because a NaN is unequal to itself and -0.0 equals 0.0.
std::uint64_t bits(double value) {
    std::uint64_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    return pattern;
}

// Whether reading one field of the state fails with std::invalid_argument.
template <class Read>
bool refused(const std::string& state, Read read) {
    try {
        StateReader reader(state, "Probe", 1);
        read(reader);
        // Inside the try block because unread trailing bytes are only noticed here.
        reader.finish();
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

}  // namespace

NATIVE_TEST(state_checksum_is_zlib_crc32) {
    CHECK(state_checksum("") == 0u);
    // The published check value of CRC-32 for these nine digits.
    CHECK(state_checksum("123456789") == 0xCBF43926u);
}

NATIVE_TEST(state_fields_round_trip_bit_for_bit) {
    const double quiet_nan_with_payload = [] {
        const std::uint64_t pattern = 0x7FF8000000000123ull;
        double value;
        std::memcpy(&value, &pattern, sizeof value);
        return value;
    }();
    std::mt19937 engine(2024);
    // Moves into the second block of 624 outputs, at position 1000 - 624 = 376, so the position
    // has to be saved as well as the words. The 2000 draws compared at the end use up that block
    // and cross into later ones.
    engine.discard(1000);
    StateWriter writer("Probe", 1);
    writer.write_bool(true);
    writer.write_i32(-7);
    writer.write_u32(0xFFFFFFFFu);
    writer.write_u64(std::numeric_limits<std::uint64_t>::max());
    writer.write_double(-0.0);
    writer.write_doubles(
        {quiet_nan_with_payload, -std::numeric_limits<double>::infinity(), 1e-310});
    // The explicit length keeps the embedded zero byte, at which a plain C string would end.
    writer.write_string(std::string("a\0b", 3));
    writer.write_engine(engine);
    const std::string state = writer.finish();
    CHECK(state.compare(0, 8, "TBKSTATE") == 0);

    StateReader reader(state, "Probe", 1);
    CHECK(reader.version() == 1);
    CHECK(reader.read_bool());
    CHECK(reader.read_i32() == -7);
    CHECK(reader.read_u32() == 0xFFFFFFFFu);
    CHECK(reader.read_u64() == std::numeric_limits<std::uint64_t>::max());
    CHECK(bits(reader.read_double()) == bits(-0.0));
    const std::vector<double> values = reader.read_doubles();
    CHECK(values.size() == 3);
    CHECK(bits(values[0]) == bits(quiet_nan_with_payload));
    CHECK(values[1] == -std::numeric_limits<double>::infinity() && values[2] == 1e-310);
    CHECK(reader.read_string() == std::string("a\0b", 3));
    std::mt19937 restored = reader.read_engine();
    reader.finish();
    // The engine continues exactly where the saved one would.
    for (int k = 0; k < 2000; ++k) CHECK(restored() == engine());
}

NATIVE_TEST(state_header_defects_are_refused) {
    const auto probe = [](std::string_view name, std::uint32_t version) {
        StateWriter writer(name, version);
        writer.write_i32(1);
        return writer.finish();
    };
    const auto read_one = [](StateReader& reader) { reader.read_i32(); };
    // The intact state must be accepted, or the refusals below would prove nothing. Each probe is
    // built before refused enters its try block, so the writer itself must not throw, even for a
    // foreign name or version.
    CHECK(!refused(probe("Probe", 1), read_one));
    CHECK(refused(probe("Other", 1), read_one));
    CHECK(refused(probe("Probe", 2), read_one));
    CHECK(refused(probe("Probe", 0), read_one));
    CHECK(refused(probe(std::string(65, 'P'), 1), read_one));
    CHECK(refused("", read_one));
    CHECK(refused("TBKSTATE", read_one));
    std::string flipped = probe("Probe", 1);
    // The last four bytes are the checksum and the four before them the integer, so this flips a
    // bit of the integer. Its value is never looked at, which leaves the checksum as the only
    // means of detection.
    flipped[flipped.size() - 6] ^= 0x10;
    CHECK(refused(flipped, read_one));
    try {
        StateReader reader(probe("Probe", 9), "Probe", 1);
        // Reached only if the constructor accepts the state: the version must be refused before
        // any field is read.
        CHECK(false);
    } catch (const std::invalid_argument& error) {
        CHECK(std::string(error.what()) ==
              "Probe state: format version 9 is newer than this build reads (1)");
    }
}

NATIVE_TEST(state_field_defects_are_refused) {
    const auto state_of = [](auto write) {
        StateWriter writer("Probe", 1);
        write(writer);
        return writer.finish();
    };
    // Trailing bytes, and a field that runs past the end.
    const std::string two_ints = state_of([](StateWriter& w) {
        w.write_i32(1);
        w.write_i32(2);
    });
    CHECK(refused(two_ints, [](StateReader& r) { r.read_i32(); }));
    // The first read takes both integers as one eight-byte value, leaving nothing for the second.
    CHECK(refused(two_ints, [](StateReader& r) { r.read_u64(), r.read_i32(); }));
    // A flag other than 0 or 1.
    CHECK(refused(state_of([](StateWriter& w) { w.write_u32(2); }), [](StateReader& r) {
        r.read_bool(), r.read_bool(), r.read_bool(), r.read_bool();
    }));
    // Counts beyond the remaining bytes fail before any allocation: a count
    // of 2^61 doubles would otherwise ask for the whole address space.
    for (const std::uint64_t count :
         {std::uint64_t{2}, std::uint64_t{1} << 61, std::numeric_limits<std::uint64_t>::max()}) {
        // Eight bytes follow the count, while two doubles need 16. For 2^61 the product with 8
        // wraps to 0 in 64 bits, so a check that multiplied first would let it through.
        const std::string state = state_of([count](StateWriter& w) {
            w.write_u64(count);
            w.write_double(1.0);
        });
        CHECK(refused(state, [](StateReader& r) { r.read_doubles(); }));
        CHECK(refused(state, [](StateReader& r) { r.read_string(); }));
    }
}

NATIVE_TEST(state_engine_defects_are_refused) {
    StateWriter writer("Probe", 1);
    writer.write_engine(std::mt19937(7));
    const std::string body = body_of(writer.finish());
    // The engine ends the body as 624 state words and then its position, four bytes each.
    const std::size_t words_at = body.size() - 4 * (std::mt19937::state_size + 1);
    const auto read_engine = [](StateReader& r) { r.read_engine(); };
    CHECK(!refused(sealed(body), read_engine));
    // A position past the state would read outside the engine.
    std::string past = body;
    // Low byte first, 0x71 and 0x02 make 0x0271 = 625, one more than state_size.
    past[past.size() - 4] = static_cast<char>(0x71);  // 625
    past[past.size() - 3] = static_cast<char>(0x02);
    CHECK(refused(sealed(past), read_engine));
    // All words zero but the low bits of the first: the engine would yield
    // zeros for ever.
    std::string zeros = body;
    // Stops before the last four bytes, so the position stays valid and only the words are at
    // fault.
    for (std::size_t k = words_at; k < zeros.size() - 4; ++k) zeros[k] = 0;
    zeros[words_at] = 0x55;
    CHECK(refused(sealed(zeros), read_engine));
    // Sets the top bit of the first word, the only bit of that word the generator's recurrence
    // uses, so the state is no longer degenerate.
    zeros[words_at + 3] = static_cast<char>(0x80);
    CHECK(!refused(sealed(zeros), read_engine));
}
