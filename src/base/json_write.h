#pragma once
// A small JSON text writer for command results: no whitespace, members in the order written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor {

class JsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t number);
    void unsigned_integer(std::uint64_t number);
    void boolean(bool flag);
    void null();
    void optional_string(const std::optional<std::string>& text);
    void optional_integer(const std::optional<std::int64_t>& number);
    // Bytes as an array of numbers, 0 to 255: the form in which images cross the bridge.
    void byte_array(std::span<const std::uint8_t> bytes);

    void reserve(std::size_t bytes) { m_out.reserve(bytes); }
    const std::string& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void separate();
    std::string m_out;
};

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

} // namespace velkor
