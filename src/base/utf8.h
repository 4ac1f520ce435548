#pragma once
// Bytes as valid UTF-8 text, and percent-decoding into it: what browsers and the service expect of every
// text we hand on.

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

} // namespace velkor
