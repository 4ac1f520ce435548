#include "capture/png_literal_block.h"

#include <algorithm>
#include <cstring>

namespace velkor::png_detail {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;
constexpr std::size_t kLiteralSymbols = 257; // the 256 bytes and the end of the block
constexpr unsigned kEndOfBlock = 256;
// The order deflate sends the code-length code's lengths in.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1,
    15 };

// Huffman code lengths of at most `limit` bits for `counts`; unused symbols get 0. The code is always
// complete, as inflaters require: a lone symbol gets a partner of the same length.
void huffman_lengths(const std::uint32_t* counts, std::size_t symbols, unsigned limit, std::uint8_t* lengths)
{
    std::array<std::uint16_t, kLiteralSymbols> order {};
    std::size_t used = 0;
    for (std::size_t s = 0; s < symbols; ++s) {
        lengths[s] = 0;
        if (counts[s] > 0)
            order[used++] = static_cast<std::uint16_t>(s);
    }
    if (used < 2) {
        const std::size_t lone = used == 1 ? order[0] : 0;
        lengths[lone] = 1;
        lengths[lone == 0 ? 1 : 0] = 1;
        return;
    }
    std::stable_sort(
        order.begin(), order.begin() + used, [&](std::uint16_t a, std::uint16_t b) { return counts[a] < counts[b]; });

    // Two queues: the leaves in order of weight, and the inner nodes, which are made in order of weight.
    std::array<std::uint64_t, 2 * kLiteralSymbols> weight {};
    std::array<std::uint16_t, 2 * kLiteralSymbols> parent {};
    for (std::size_t i = 0; i < used; ++i)
        weight[i] = counts[order[i]];
    std::size_t leaf = 0;
    std::size_t inner = used;
    for (std::size_t node = used; node < 2 * used - 1; ++node) {
        for (int child = 0; child < 2; ++child) {
            const bool take_leaf = leaf < used && (inner == node || weight[leaf] <= weight[inner]);
            std::size_t taken = take_leaf ? leaf++ : inner++;
            weight[node] += weight[taken];
            parent[taken] = static_cast<std::uint16_t>(node);
        }
    }
    // Depths from the root down; a leaf deeper than the limit is counted at the limit for now.
    std::array<unsigned, 2 * kLiteralSymbols> depth {};
    std::array<unsigned, kMaxCodeBits + 2> per_length {};
    for (std::size_t node = 2 * used - 2; node-- > 0;) {
        depth[node] = depth[parent[node]] + 1;
        if (node < used)
            ++per_length[std::min(depth[node], limit)];
    }
    // Kraft's sum in units of 2^-limit; clamping made it too large: lengthen the deepest codes below the
    // limit until it fits, then shorten the deepest ones while it stays within.
    std::uint64_t kraft = 0;
    for (unsigned l = 1; l <= limit; ++l)
        kraft += std::uint64_t(per_length[l]) << (limit - l);
    const std::uint64_t full = std::uint64_t(1) << limit;
    while (kraft > full) {
        unsigned l = limit - 1;
        while (per_length[l] == 0)
            --l;
        --per_length[l];
        ++per_length[l + 1];
        kraft -= std::uint64_t(1) << (limit - l - 1);
    }
    while (kraft < full) {
        unsigned l = limit;
        while (per_length[l] == 0)
            --l;
        --per_length[l];
        ++per_length[l - 1];
        kraft += std::uint64_t(1) << (limit - l);
    }
    // The longest codes to the rarest symbols.
    std::size_t next = 0;
    for (unsigned l = limit; l >= 1; --l)
        for (unsigned k = 0; k < per_length[l]; ++k)
            lengths[order[next++]] = static_cast<std::uint8_t>(l);
}

// Canonical codes for `lengths`, bit-reversed: deflate sends a code from its most significant bit.
void canonical_codes(const std::uint8_t* lengths, std::size_t symbols, std::uint16_t* codes)
{
    std::array<std::uint16_t, kMaxCodeBits + 1> per_length {};
    for (std::size_t s = 0; s < symbols; ++s)
        ++per_length[lengths[s]];
    per_length[0] = 0;
    std::array<std::uint16_t, kMaxCodeBits + 1> next {};
    for (unsigned l = 1, code = 0; l <= kMaxCodeBits; ++l) {
        code = (code + per_length[l - 1]) << 1;
        next[l] = static_cast<std::uint16_t>(code);
    }
    for (std::size_t s = 0; s < symbols; ++s) {
        unsigned code = next[lengths[s]]++;
        unsigned reversed = 0;
        for (unsigned b = 0; b < lengths[s]; ++b, code >>= 1)
            reversed = (reversed << 1) | (code & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Bits into bytes, least significant first, 64 at a time; `out` has 8 bytes of room past what is written.
struct BitWriter {
    std::uint8_t* out;
    std::uint64_t bits { 0 };
    unsigned count { 0 };

    void put(std::uint64_t value, unsigned length)
    {
        bits |= value << count;
        count += length;
        flush();
    }
    void flush()
    {
        std::memcpy(out, &bits, 8); // little-endian targets only, as everything this builds for
        out += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    }
    void align()
    {
        count = (count + 7) & ~7u;
        flush();
    }
};

// The code lengths of the literals and the distance, run-length coded: (symbol, extra bits) pairs.
struct CodeLengthRuns {
    std::array<std::uint8_t, kLiteralSymbols + 1> symbol {};
    std::array<std::uint8_t, kLiteralSymbols + 1> extra {};
    std::size_t size { 0 };
};

CodeLengthRuns run_length_code(const std::uint8_t* lengths, std::size_t count)
{
    CodeLengthRuns runs;
    auto add = [&](unsigned symbol, unsigned extra) {
        runs.symbol[runs.size] = static_cast<std::uint8_t>(symbol);
        runs.extra[runs.size++] = static_cast<std::uint8_t>(extra);
    };
    for (std::size_t i = 0; i < count;) {
        const std::uint8_t length = lengths[i];
        std::size_t run = 1;
        while (i + run < count && lengths[i + run] == length)
            ++run;
        i += run;
        if (length == 0) {
            for (; run >= 11; run -= std::min<std::size_t>(run, 138))
                add(18, static_cast<unsigned>(std::min<std::size_t>(run, 138) - 11));
            if (run >= 3) {
                add(17, static_cast<unsigned>(run - 3));
                run = 0;
            }
        } else {
            add(length, 0);
            --run;
            for (; run >= 3; run -= std::min<std::size_t>(run, 6))
                add(16, static_cast<unsigned>(std::min<std::size_t>(run, 6) - 3));
        }
        for (; run > 0; --run)
            add(length, 0);
    }
    return runs;
}

constexpr std::array<unsigned, 19> kCodeLengthExtraBits { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7 };

} // namespace

std::array<std::uint32_t, 256> byte_histogram(std::span<const std::uint8_t> data)
{
    // Four tables, so that runs of one byte do not wait on the same counter.
    std::array<std::array<std::uint32_t, 256>, 4> counts {};
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        ++counts[0][word & 0xff];
        ++counts[1][(word >> 8) & 0xff];
        ++counts[2][(word >> 16) & 0xff];
        ++counts[3][(word >> 24) & 0xff];
        ++counts[0][(word >> 32) & 0xff];
        ++counts[1][(word >> 40) & 0xff];
        ++counts[2][(word >> 48) & 0xff];
        ++counts[3][word >> 56];
    }
    for (; p < end; ++p)
        ++counts[0][*p];
    for (std::size_t b = 0; b < 256; ++b)
        counts[0][b] += counts[1][b] + counts[2][b] + counts[3][b];
    return counts[0];
}

LiteralBlock::LiteralBlock(const std::array<std::uint32_t, 256>& histogram)
{
    std::array<std::uint32_t, kLiteralSymbols> counts {};
    std::copy(histogram.begin(), histogram.end(), counts.begin());
    counts[kEndOfBlock] = 1;
    huffman_lengths(counts.data(), kLiteralSymbols, kMaxCodeBits, m_lengths.data());
    // The one distance code deflate asks for, never used.
    m_lengths[kLiteralSymbols] = 1;
    canonical_codes(m_lengths.data(), kLiteralSymbols, m_codes.data());

    auto runs = run_length_code(m_lengths.data(), m_lengths.size());
    std::array<std::uint32_t, 19> run_counts {};
    for (std::size_t i = 0; i < runs.size; ++i)
        ++run_counts[runs.symbol[i]];
    std::array<std::uint8_t, 19> run_lengths {};
    std::array<std::uint16_t, 19> run_codes {};
    huffman_lengths(run_counts.data(), run_counts.size(), kMaxCodeLengthBits, run_lengths.data());
    canonical_codes(run_lengths.data(), run_lengths.size(), run_codes.data());
    std::size_t sent = kCodeLengthOrder.size();
    while (sent > 4 && run_lengths[kCodeLengthOrder[sent - 1]] == 0)
        --sent;

    // The header after the three bits of the block's type: HLIT 257 codes, HDIST 1, HCLEN.
    auto put = [this](std::uint32_t value, unsigned length) {
        for (unsigned b = 0; b < length; ++b, value >>= 1) {
            if (m_header_bits % 8 == 0)
                m_header[m_header_bits / 8] = 0;
            m_header[m_header_bits / 8] |= static_cast<std::uint8_t>((value & 1) << (m_header_bits % 8));
            ++m_header_bits;
        }
    };
    put(0, 5);
    put(0, 5);
    put(static_cast<std::uint32_t>(sent - 4), 4);
    for (std::size_t i = 0; i < sent; ++i)
        put(run_lengths[kCodeLengthOrder[i]], 3);
    for (std::size_t i = 0; i < runs.size; ++i) {
        put(run_codes[runs.symbol[i]], run_lengths[runs.symbol[i]]);
        put(runs.extra[i], kCodeLengthExtraBits[runs.symbol[i]]);
    }

    m_bits = 3 + m_header_bits + m_lengths[kEndOfBlock];
    for (std::size_t b = 0; b < 256; ++b)
        m_bits += std::uint64_t(histogram[b]) * m_lengths[b];
    for (std::size_t b = 0; b < 256; ++b)
        m_entries[b] = m_codes[b] | std::uint32_t(m_lengths[b]) << 16;
}

std::size_t LiteralBlock::bound() const
{
    // The block, then at most an empty stored block's 3 bits and padding, its 4 bytes, and the writer's
    // 8 bytes of slack.
    return static_cast<std::size_t>(m_bits / 8) + 1 + 1 + 4 + 8;
}

std::size_t LiteralBlock::write(std::span<const std::uint8_t> data, bool last, std::uint8_t* out) const
{
    BitWriter writer { out };
    writer.put(last ? 5 : 4, 3); // BFINAL, then 2: dynamic Huffman codes
    for (unsigned i = 0; i < m_header_bits; i += 32)
        writer.put(get_bits(i, std::min(32u, m_header_bits - i)), std::min(32u, m_header_bits - i));

    // Three codes of at most 15 bits fit after the at most 7 left from the last flush.
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    std::uint64_t bits = writer.bits;
    unsigned count = writer.count;
    std::uint8_t* to = writer.out;
    for (; end - p >= 3; p += 3) {
        const std::uint32_t a = m_entries[p[0]];
        const std::uint32_t b = m_entries[p[1]];
        const std::uint32_t c = m_entries[p[2]];
        // The three joined first, so that only one shift waits on the count.
        const unsigned ab = (a >> 16) + (b >> 16);
        bits |= (std::uint64_t(a & 0xffff) | std::uint64_t(b & 0xffff) << (a >> 16) | std::uint64_t(c & 0xffff) << ab)
            << count;
        count += ab + (c >> 16);
        std::memcpy(to, &bits, 8);
        to += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    }
    writer = { to, bits, count };
    for (; p < end; ++p)
        writer.put(m_codes[*p], m_lengths[*p]);
    writer.put(m_codes[kEndOfBlock], m_lengths[kEndOfBlock]);
    if (last) {
        writer.align();
        return static_cast<std::size_t>(writer.out - out);
    }
    // An empty stored block ends the run on a byte boundary, as a sync flush does.
    writer.put(0, 3);
    writer.align();
    static constexpr std::uint8_t kStoredEmpty[4] = { 0x00, 0x00, 0xff, 0xff };
    std::memcpy(writer.out, kStoredEmpty, 4);
    return static_cast<std::size_t>(writer.out - out) + 4;
}

std::uint32_t LiteralBlock::get_bits(unsigned from, unsigned length) const
{
    std::uint32_t value = 0;
    for (unsigned b = 0; b < length; ++b)
        value |= std::uint32_t((m_header[(from + b) / 8] >> ((from + b) % 8)) & 1) << b;
    return value;
}

} // namespace velkor::png_detail
