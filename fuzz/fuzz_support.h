#pragma once
// What the fuzz targets share: a property check that stops the run with its reason (libFuzzer then
// keeps the input as a crash), and a UTF-8 test written apart from the code under test.

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace velkor::fuzz {

[[noreturn]] inline void broken(const char* property, std::string_view detail = {})
{
    std::fprintf(stderr, "\nproperty broken: %s\n%.*s\n", property, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail = {})
{
    if (!holds)
        broken(property, detail);
}

// Well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1
            : (lead & 0xE0) == 0xC0      ? 2
            : (lead & 0xF0) == 0xE0      ? 3
            : (lead & 0xF8) == 0xF0      ? 4
                                         : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        static constexpr char32_t kSmallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code_point < kSmallest[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Whether `head` begins some well-formed sequence: tried by completing it with the boundary values of
// every continuation range, so that no table of sequences is restated here.
inline bool completable(std::string_view head)
{
    static constexpr unsigned char kTails[] = { 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF };
    // The lead byte's high bits give the sequence's length; the ranges are left to is_utf8.
    auto lead = static_cast<unsigned char>(head.front());
    std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (head.size() >= length)
        return false;
    std::size_t missing = length - head.size();
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < missing; ++k)
        combinations *= std::size(kTails);
    for (std::size_t c = 0; c < combinations; ++c) {
        std::string candidate(head);
        for (std::size_t k = 0, rest = c; k < missing; ++k, rest /= std::size(kTails))
            candidate += static_cast<char>(kTails[rest % std::size(kTails)]);
        if (is_utf8(candidate))
            return true;
    }
    return false;
}

// U+FFFD for each maximal subpart of an ill-formed sequence (the Unicode Standard's recommended practice),
// found by trial: a reference for the program's own decoder.
inline std::string reference_lossy_utf8(std::string_view bytes)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t character = 0, prefix = 0;
        for (std::size_t k = 1; k <= 4 && i + k <= bytes.size(); ++k) {
            auto head = bytes.substr(i, k);
            if (is_utf8(head)) {
                character = k;
                break;
            }
            if (!completable(head))
                break;
            prefix = k;
        }
        if (character) {
            out.append(bytes.substr(i, character));
            i += character;
        } else {
            out += "\xEF\xBF\xBD";
            i += prefix ? prefix : 1;
        }
    }
    return out;
}

inline bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

// Every byte as %XX (upper-case hex): the most an encoder can escape.
inline std::string percent_encode_all(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

} // namespace velkor::fuzz
