#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Saved estimator states: a byte string that holds everything an estimator
// needs to answer exactly as it did when saved, and nothing that could make
// a reader allocate more than the bytes it was given or read outside them.
//
// Layout of a state:
//
//   magic       8 bytes  "TBKSTATE"
//   class name  string   the Python class name, e.g. "RidgeRegression"
//   version     u32      the format version of that class's fields (now 1)
//   fields      ...      the class's configuration, then its fitted model,
//                        in the order its save_state writes them
//   checksum    u32      CRC-32 (the one zlib.crc32 computes) of every byte
//                        before it
//
// The magic, the class name, the version and the trailing checksum keep this
// place in every version, so a reader can always name the class and the
// version of a state it cannot read.
//
// Encodings, little-endian whatever the host:
//
//   bool        one byte, 0 or 1 (any other value is rejected)
//   i32, u32    four bytes, two's complement for i32
//   u64         eight bytes
//   double      the eight bytes of its IEEE-754 bit pattern, so NaN payloads,
//               infinities and the sign of zero survive
//   string      u64 byte count, then the bytes
//   doubles     u64 element count, then the doubles
//   engine      a std::mt19937: u64 word count (625), then the 624 state
//               words and the position in the state (at most 624), each as
//               a u32; the words and position of the library's textual form
//   nested      the complete state of another estimator (its own header and
//               checksum), written as a string
//
// Every count is checked against the bytes that remain before anything is
// allocated, so a truncated or forged count fails at once.

// Builds a state: the header at construction, the checksum at finish.
class StateWriter {
public:
    StateWriter(std::string_view class_name, std::uint32_t version);

    void write_bool(bool value);
    void write_i32(std::int32_t value);
    void write_u32(std::uint32_t value);
    void write_u64(std::uint64_t value);
    void write_double(double value);
    void write_string(std::string_view value);
    void write_doubles(const std::vector<double>& values);
    void write_engine(const std::mt19937& engine);

    // The finished state, checksum appended; the writer is empty afterwards.
    std::string finish();

private:
    std::string bytes;
};

// Reads a state written by StateWriter. Every failure is a
// std::invalid_argument whose message starts with "<class name> state: ".
class StateReader {
public:
    // Checks the magic, the class name, the version (1 ... newest_version)
    // and the checksum before any field is read.
    StateReader(std::string_view state, std::string_view class_name, std::uint32_t newest_version);

    std::uint32_t version() const { return format_version; }

    bool read_bool();
    std::int32_t read_i32();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    double read_double();
    std::string read_string();
    std::vector<double> read_doubles();
    std::mt19937 read_engine();
    // A u64 count of elements that take at least element_bytes each,
    // checked against the bytes that remain.
    std::size_t read_count(std::size_t element_bytes, const char* what);

    // Throws unless every field byte has been read.
    void finish() const;

    // Throws the reader's std::invalid_argument with this explanation; for
    // the checks an estimator makes on the values it has read.
    [[noreturn]] void fail(const std::string& explanation) const;

private:
    const char* take(std::size_t count, const char* what);

    std::string_view fields;
    std::size_t position = 0;
    std::string class_name;
    std::uint32_t format_version = 0;
};

// CRC-32 with the reflected polynomial 0xEDB88320, as zlib computes it.
std::uint32_t state_checksum(std::string_view bytes);
