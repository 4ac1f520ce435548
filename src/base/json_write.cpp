#include "base/json_write.h"

#include <array>
#include <charconv>

namespace velkor {

namespace {

// "0," .. "255," precomputed: an image of megabytes is written without formatting a single number.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text {};
    std::array<std::uint8_t, 256> length {};

    constexpr ByteTexts()
    {
        for (int value = 0; value < 256; ++value) {
            auto& t = text[static_cast<std::size_t>(value)];
            std::uint8_t n = 0;
            if (value >= 100)
                t[n++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                t[n++] = static_cast<char>('0' + value / 10 % 10);
            t[n++] = static_cast<char>('0' + value % 10);
            t[n] = ',';
            length[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

constexpr ByteTexts kByteTexts;

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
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
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out += '"';
}

void JsonWriter::separate()
{
    if (m_out.empty())
        return;
    char last = m_out.back();
    if (last != '[' && last != '{' && last != ':')
        m_out += ',';
}

void JsonWriter::begin_object()
{
    separate();
    m_out += '{';
}

void JsonWriter::end_object()
{
    m_out += '}';
}

void JsonWriter::begin_array()
{
    separate();
    m_out += '[';
}

void JsonWriter::end_array()
{
    m_out += ']';
}

void JsonWriter::key(std::string_view name)
{
    separate();
    append_json_string(m_out, name);
    m_out += ':';
}

void JsonWriter::string(std::string_view text)
{
    separate();
    append_json_string(m_out, text);
}

void JsonWriter::integer(std::int64_t number)
{
    separate();
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    m_out.append(buffer, result.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t number)
{
    separate();
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    m_out.append(buffer, result.ptr);
}

void JsonWriter::boolean(bool flag)
{
    separate();
    m_out += flag ? "true" : "false";
}

void JsonWriter::null()
{
    separate();
    m_out += "null";
}

void JsonWriter::optional_string(const std::optional<std::string>& text)
{
    if (text)
        string(*text);
    else
        null();
}

void JsonWriter::optional_integer(const std::optional<std::int64_t>& number)
{
    if (number)
        integer(*number);
    else
        null();
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes)
{
    separate();
    auto start = m_out.size();
    // At most four characters per byte, plus the brackets.
    m_out.resize(start + bytes.size() * 4 + 2);
    char* out = m_out.data() + start;
    *out++ = '[';
    for (std::uint8_t byte : bytes) {
        const auto& text = kByteTexts.text[byte];
        // Copying all four bytes and advancing by the length avoids a branch per digit.
        out[0] = text[0];
        out[1] = text[1];
        out[2] = text[2];
        out[3] = text[3];
        out += kByteTexts.length[byte];
    }
    if (!bytes.empty())
        --out; // the last comma
    *out++ = ']';
    m_out.resize(static_cast<std::size_t>(out - m_out.data()));
}

} // namespace velkor
