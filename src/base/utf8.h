#pragma once
// Bytes as valid UTF-8 text, and percent-decoding into it: what browsers and the service expect of every
// text we hand on.

#include <filesystem>
#include <string>
#include <string_view>

namespace velkor {

// Invalid sequences become U+FFFD, one per maximal invalid subpart (as browsers decode them).
std::string lossy_utf8(std::string_view bytes);

enum class PlusIsSpace { No, Yes };

// Whether `text` holds a well-formed escape ("%" and two hex digits) at `pos`.
bool is_percent_escape(std::string_view text, std::size_t pos);

// Well-formed escapes decoded, a stray "%" kept, "+" a space in form encoding; then read as UTF-8.
std::string percent_decode_lossy(std::string_view text, PlusIsSpace plus = PlusIsSpace::No);

// Paths from and to UTF-8 text. A path is never made from or read as a narrow string: on Windows that
// is the ANSI code page (1256 on Arabic Windows), not UTF-8, and names outside it would be lost.
std::filesystem::path path_from_utf8(std::string_view text);
// A name that is not valid Unicode (a Windows name with an unpaired surrogate) gets U+FFFD in its place.
std::string path_to_utf8(const std::filesystem::path& path);

// UTF-16 code units (as Windows hands them out) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

} // namespace velkor
