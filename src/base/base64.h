#pragma once
// Standard Base64 (RFC 4648, "+/" and "=" padding): the capture key's stored text and the update keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Only the canonical form: exact padding, no whitespace, the unused bits of the last character zero.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

} // namespace velkor
