#pragma once
// Bytes as valid UTF-8 text: what browsers and the service expect of every text we hand on.

#include <string>
#include <string_view>

namespace velkor {

// Invalid sequences become U+FFFD, one per maximal invalid subpart (as browsers decode them).
std::string lossy_utf8(std::string_view bytes);

} // namespace velkor
