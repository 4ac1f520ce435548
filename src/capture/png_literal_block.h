#pragma once
// The encoder's own deflate coder for strips that LZ77 would barely shorten: one block of literals under
// a Huffman code made from the strip's histogram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velkor::png_detail {

// How often each byte value occurs in `data`.
std::array<std::uint32_t, 256> byte_histogram(std::span<const std::uint8_t> data);

// One deflate block of literals only, for bytes that LZ77 would barely shorten: a dynamic Huffman code
// of at most 15 bits built from the bytes' histogram. Far faster than a deflate that searches for matches.
class LiteralBlock final {
public:
    explicit LiteralBlock(const std::array<std::uint32_t, 256>& histogram);
    // The block's size in bits, its header and end of block included.
    std::uint64_t bits() const { return m_bits; }
    // The room write needs.
    std::size_t bound() const;
    // The block of `data`, the bytes whose histogram it was built from, ending as a strip does: final and
    // padded to a byte, or not final and followed by an empty stored block (a sync flush). Returns the
    // bytes written.
    std::size_t write(std::span<const std::uint8_t> data, bool last, std::uint8_t* out) const;

private:
    std::uint32_t get_bits(unsigned from, unsigned length) const;
    std::array<std::uint8_t, 258> m_lengths {}; // the literals', the end of block's and the one distance's
    std::array<std::uint16_t, 258> m_codes {}; // bit-reversed
    std::array<std::uint32_t, 256> m_entries {}; // a literal's code, its length above
    std::array<std::uint8_t, 512> m_header {}; // HLIT to the last code length
    unsigned m_header_bits { 0 };
    std::uint64_t m_bits { 0 };
};

} // namespace velkor::png_detail
