// The sign-in listener's reading of what the browser sends: any bytes give the redirect's parameters
// or a failure text, every text read is UTF-8, parameters survive any escaping a browser may use, and
// the answer page shows the service's texts escaped.

#include "fuzz_support.h"

#include "signin/callback_page.h"
#include "signin/signin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using velkor::fuzz::require;

namespace {

// The form a browser may give a parameter: "+" for spaces, lower-case escapes, unreserved bytes raw.
std::string form_encode_lower(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string unescape_html(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("&amp;")) {
            out += '&';
            i += 4;
        } else if (rest.starts_with("&lt;")) {
            out += '<';
            i += 3;
        } else if (rest.starts_with("&gt;")) {
            out += '>';
            i += 3;
        } else if (rest.starts_with("&quot;")) {
            out += '"';
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

void check_page_text(const std::string& text)
{
    auto escaped = velkor::escape_html(text);
    require(escaped.find_first_of("<>\"") == std::string::npos, "escaped text holds no markup", escaped);
    require(unescape_html(escaped) == text, "escaping loses nothing", text);
    auto page = velkor::render_callback_page("title", text, velkor::CallbackOutcome::NotLinked);
    require(page.find(escaped) != std::string::npos, "the page shows the escaped text", text);
}

void check_read(std::string_view bytes)
{
    auto read = velkor::parse_callback_request(bytes);
    if (!read) {
        const auto& error = read.error();
        require(error == velkor::kEmptyCallbackText || error == velkor::kBadCallbackLineText
                || error.starts_with("invalid URL"),
            "a failure is one of the listener's texts", error);
        return;
    }
    for (const auto* text : { &read->code, &read->state, &read->error, &read->error_description }) {
        if (*text) {
            require(velkor::fuzz::is_utf8(**text), "parameters are UTF-8", **text);
            check_page_text(**text);
        }
    }
}

// A UTF-8 value sent under two escapings reads back as itself under both.
void check_round_trip(std::string_view value)
{
    if (!velkor::fuzz::is_utf8(value))
        return;
    std::string request = "GET /callback?state=" + velkor::fuzz::percent_encode_all(value)
        + "&code=" + form_encode_lower(value) + "&extra=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto read = velkor::parse_callback_request(request);
    require(read.ok(), "a well-formed redirect is read", request);
    require(read->state == std::string(value), "state survives full escaping", request);
    require(read->code == std::string(value), "code survives form escaping", request);
    require(!read->error && !read->error_description, "absent parameters stay absent", request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The listener reads at most this much; longer requests never reach the parser.
    if (size > velkor::CALLBACK_READ_LIMIT)
        return -1;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_read(bytes);
    check_round_trip(bytes);
    return 0;
}
