/*
 * Turns estimator state into a byte string with a checksum and reads it back. The writer puts down
 * a tag, the class name and a format version, then the fields in call order, and finish() appends
 * the checksum. The reader's constructor verifies that frame before a field can be read. Fields
 * carry no type or name, so they must be read in the order and with the types they were written.
 * Bad input ends in fail(), which throws std::invalid_argument.
 */
#include "core/state_io.h"

#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// An array without a terminating null, so sizeof gives exactly the 8 bytes written and compared.
constexpr char magic[8] = {'T', 'B', 'K', 'S', 'T', 'A', 'T', 'E'};
constexpr std::size_t checksum_bytes = 4;
// Class names are short identifiers; a longer one is damage, and quoting it
// in a message would only add noise.
constexpr std::size_t longest_class_name = 64;
// The textual form of a std::mt19937: its state words, then its position.
constexpr std::size_t engine_words = std::mt19937::state_size + 1;

// Builds the byte-wise CRC-32 table, low bit first. The subtraction from 0 yields a mask of all
// ones when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
constexpr std::array<std::uint32_t, 256> checksum_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit)
            value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
        table[byte] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = checksum_table();

// Low byte first whatever the host's byte order: 0x0102 with width 4 becomes 02 01 00 00.
void append_little_endian(std::string& bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t k = 0; k < width; ++k) {
        bytes.push_back(static_cast<char>((value >> (8 * k)) & 0xFFu));
    }
}

std::uint64_t little_endian(const char* data, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
        // Going through unsigned char matters where char is signed: a byte such as 0xFF would
        // otherwise extend its sign over the higher bytes.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[k])) << (8 * k);
    }
    return value;
}

// A class name from a state, fit to quote: printable ASCII only.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (const char ch : name) out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    return out + "\"";
}

// The words of the engine's textual form.
std::vector<std::uint64_t> engine_text_words(const std::mt19937& engine) {
    // The stream operators are the standard's only access to the engine's state, so it is printed
    // and parsed back into numbers.
    std::ostringstream text;
    text << engine;
    std::istringstream words_in(text.str());
    std::vector<std::uint64_t> words;
    std::uint64_t word = 0;
    while (words_in >> word) words.push_back(word);
    return words;
}

}  // namespace

// Standard CRC-32 with initial and final inversion; an empty input gives 0.
std::uint32_t state_checksum(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc = crc_table[(crc ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

StateWriter::StateWriter(std::string_view class_name, std::uint32_t version) {
    bytes.append(magic, sizeof magic);
    write_string(class_name);
    write_u32(version);
}

void StateWriter::write_bool(bool value) {
    bytes.push_back(value ? '\1' : '\0');
}

void StateWriter::write_i32(std::int32_t value) {
    append_little_endian(bytes, static_cast<std::uint32_t>(value), 4);
}

void StateWriter::write_u32(std::uint32_t value) {
    append_little_endian(bytes, value, 4);
}

void StateWriter::write_u64(std::uint64_t value) {
    append_little_endian(bytes, value, 8);
}

void StateWriter::write_double(double value) {
    std::uint64_t pattern = 0;
    // Copying the bit pattern preserves the value exactly, including -0.0 and infinities, which a
    // decimal form could lose.
    std::memcpy(&pattern, &value, sizeof pattern);
    write_u64(pattern);
}

void StateWriter::write_string(std::string_view value) {
    write_u64(value.size());
    bytes.append(value.data(), value.size());
}

void StateWriter::write_doubles(const std::vector<double>& values) {
    write_u64(values.size());
    bytes.reserve(bytes.size() + 8 * values.size());
    for (const double value : values) write_double(value);
}

void StateWriter::write_engine(const std::mt19937& engine) {
    const std::vector<std::uint64_t> words = engine_text_words(engine);
    // Stops a state from being written that read_engine() would reject for its size.
    if (words.size() != engine_words) {
        throw std::logic_error("unexpected textual form of std::mt19937");
    }
    write_u64(words.size());
    // Each word takes 4 bytes although the count before it takes 8; read_engine() relies on that
    // element size.
    for (const std::uint64_t word : words) write_u32(static_cast<std::uint32_t>(word));
}

std::string StateWriter::finish() {
    // Computed before it is appended, so it covers everything from the tag to the last field. The
    // buffer is then moved out, so this must be the last call on the writer.
    const std::uint32_t checksum = state_checksum(bytes);
    write_u32(checksum);
    return std::move(bytes);
}

// The header is read with fields spanning the whole state, so the ordinary bounds checks already
// apply. Tag, class and version are checked before the checksum, so a state of another class is
// reported as such.
StateReader::StateReader(std::string_view state, std::string_view expected_class,
                         std::uint32_t newest_version)
    : fields(state), class_name(expected_class) {
    if (state.size() < sizeof magic || std::memcmp(state.data(), magic, sizeof magic) != 0) {
        fail("not a saved estimator state (the leading tag is missing)");
    }
    position = sizeof magic;
    const std::uint64_t name_length = read_u64();
    // Bounds the length before it is narrowed to size_t and used.
    if (name_length > longest_class_name) fail("the class name is damaged");
    const std::string_view name(take(static_cast<std::size_t>(name_length), "the class name"),
                                static_cast<std::size_t>(name_length));
    if (name != expected_class) {
        fail("the state holds a " + quoted(name) + " model, not a " + class_name);
    }
    format_version = read_u32();
    if (format_version == 0) fail("unknown format version 0");
    if (format_version > newest_version) {
        fail("format version " + std::to_string(format_version) +
             " is newer than this build reads (" + std::to_string(newest_version) + ")");
    }
    // Also guarantees that body_end is not before position, which the subtraction in take()
    // depends on.
    if (state.size() - position < checksum_bytes) fail("truncated (no checksum)");
    const std::size_t body_end = state.size() - checksum_bytes;
    const std::uint32_t stored =
        static_cast<std::uint32_t>(little_endian(state.data() + body_end, 4));
    if (stored != state_checksum(state.substr(0, body_end))) {
        fail("truncated or corrupted (checksum mismatch)");
    }
    // Drops the checksum from the readable range, so no field can run into it and finish() can
    // compare against the true end.
    fields = state.substr(0, body_end);
}

void StateReader::fail(const std::string& explanation) const {
    throw std::invalid_argument(class_name + " state: " + explanation);
}

// Position never passes the end of fields, so the difference cannot wrap. Comparing count with
// what remains also avoids the overflow that position + count could have.
const char* StateReader::take(std::size_t count, const char* what) {
    if (count > fields.size() - position) {
        fail(std::string("truncated while reading ") + what);
    }
    const char* data = fields.data() + position;
    position += count;
    return data;
}

// Dividing the remaining bytes avoids overflow for a huge count: with 20 bytes left and 8 per
// element, at most 2 pass. Callers can therefore allocate by the result without a damaged length
// asking for more than the state holds.
std::size_t StateReader::read_count(std::size_t element_bytes, const char* what) {
    const std::uint64_t count = read_u64();
    if (count > (fields.size() - position) / element_bytes) {
        fail(std::string("the length of ") + what + " exceeds the state");
    }
    return static_cast<std::size_t>(count);
}

bool StateReader::read_bool() {
    const unsigned char value = static_cast<unsigned char>(*take(1, "a flag"));
    // Accepting only 0 and 1 gives each flag a single encoding.
    if (value > 1) fail("a flag holds " + std::to_string(value) + ", neither 0 nor 1");
    return value == 1;
}

std::int32_t StateReader::read_i32() {
    return static_cast<std::int32_t>(read_u32());
}

std::uint32_t StateReader::read_u32() {
    return static_cast<std::uint32_t>(little_endian(take(4, "an integer"), 4));
}

std::uint64_t StateReader::read_u64() {
    return little_endian(take(8, "an integer"), 8);
}

double StateReader::read_double() {
    const std::uint64_t pattern = little_endian(take(8, "a number"), 8);
    double value = 0.0;
    std::memcpy(&value, &pattern, sizeof value);
    return value;
}

std::string StateReader::read_string() {
    const std::size_t length = read_count(1, "a string");
    return std::string(take(length, "a string"), length);
}

std::vector<double> StateReader::read_doubles() {
    const std::size_t count = read_count(8, "a vector");
    std::vector<double> values(count);
    for (double& value : values) value = read_double();
    return values;
}

// Checks the stored words, rebuilds the textual form and lets the engine's own stream operator
// load it.
std::mt19937 StateReader::read_engine() {
    const std::size_t count = read_count(4, "the random engine");
    if (count != engine_words) fail("the random engine state has the wrong size");
    std::ostringstream text;
    std::vector<std::uint64_t> words(count);
    for (std::size_t k = 0; k < count; ++k) {
        words[k] = read_u32();
        text << (k ? " " : "") << words[k];
    }
    // The engine trusts its position: one past the state would read outside it.
    if (words.back() > std::mt19937::state_size) fail("the random engine position is out of range");
    // The next regeneration reads the top bit of the first word and all of
    // the others; were they all zero, the engine would yield zeros for ever
    // and a rejection loop drawing from it would never end.
    bool degenerate = (words[0] & 0x80000000u) == 0;
    // Stops at the first nonzero word and leaves out the last entry, which is the position and not
    // state.
    for (std::size_t k = 1; degenerate && k < std::mt19937::state_size; ++k) {
        degenerate = words[k] == 0;
    }
    if (degenerate) fail("the random engine state is all zeros");
    std::mt19937 engine;
    std::istringstream text_in(text.str());
    text_in >> engine;
    // Printing the engine again and comparing catches words that the stream operator read but did
    // not keep as stored.
    if (!text_in || engine_text_words(engine) != words) {
        fail("the random engine state was not accepted");
    }
    return engine;
}

// Call after the last field: leftover bytes mean that the reading code and the stored layout
// disagree, even though the checksum matched.
void StateReader::finish() const {
    if (position != fields.size()) {
        fail(std::to_string(fields.size() - position) + " unexpected bytes after the last field");
    }
}
