#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velkor::json_read {

namespace {

// Debug-style quoting: the text in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string quote_debug(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10)
                    out += kHex[c >> 4];
                out += kHex[c & 0xf];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace

std::string format_float(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (exponent >= 0) {
        auto integral = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integral) {
            out += digits;
            out.append(integral - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, integral);
            out += '.';
            out += digits.substr(integral);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
        return "string " + quote_debug(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    return "unit value";
}

std::string invalid_type(const Json& found, std::string_view expected)
{
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected)
{
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name)
{
    return "missing field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected)
{
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Json& value)
{
    if (!value.is_string())
        return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::int64_t> read_i64(const Json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(value, "i64"));
        return static_cast<std::int64_t>(number);
    }
    return fail(invalid_type(value, "i64"));
}

Result<bool> read_bool(const Json& value)
{
    if (!value.is_boolean())
        return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::optional<std::string>> read_optional_string(const Json& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    auto text = read_string(value);
    if (!text)
        return fail(std::move(text).error());
    return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<std::int64_t>> read_optional_i64(const Json& value)
{
    if (value.is_null())
        return std::optional<std::int64_t> {};
    auto number = read_i64(value);
    if (!number)
        return fail(std::move(number).error());
    return std::optional<std::int64_t>(number.value());
}

} // namespace velkor::json_read
