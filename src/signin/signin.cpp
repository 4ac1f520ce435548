#include "signin/signin.h"

#include "signin/callback_page.h"
#include "base/json_write.h"
#include "platform/loopback_socket.h"
#include "base/utf8.h"

#include <uriparser/Uri.h>

#include <array>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace velkor {

namespace {

// The redirect URI and the address used to parse a request target both start from this origin;
// only the redirect URI also gets the port.
constexpr std::string_view kLoopbackOrigin = "http://127.0.0.1";
constexpr std::string_view kRedirectPath = "/callback";
constexpr std::string_view kAuthorizePath = "oauth/authorize";

// The linked pair is used only when a code came back without an error; see callback_page_for.
constexpr const char* kLinkedTitle = "تم ربط الحساب بنجاح";
constexpr const char* kLinkedMessage
    = "يمكنك العودة إلى Velkor Tracker الآن. سيتم إكمال الجلسة داخل التطبيق خلال لحظات.";
constexpr const char* kNotLinkedTitle = "تعذر إكمال الربط";
constexpr const char* kNotLinkedMessage = "حدث خطأ أثناء الربط. أغلق هذه النافذة وابدأ المحاولة مرة أخرى من التطبيق.";

// --- UTF-8 ------------------------------------------------------------------------------------------

// The code point at `pos` and its length in bytes; a stray byte counts as itself, one byte long.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos)
{
    auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte picks the length: below 0x80 one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF three,
    // 0xF0 and up four; a continuation byte 0x80 to 0xBF found here counts as one.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text gives the lead byte alone, so the caller still
    // moves on by one byte.
    if (pos + length > text.size())
        return { lead, 1 };
    if (length == 1)
        return { lead, 1 };
    // The mask keeps the lead's payload bits. Continuation bytes are not checked for their 10
    // prefix; only their low six bits are taken. Example: E2 80 83 gives 0x0F & 0xE2 = 2, then
    // 2<<6 = 128, then (128<<6)|3 = 0x2003.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    return { value, length };
}

// Unicode White_Space.
bool is_white_space(char32_t c)
{
    // A lone byte 0x85 or 0xA0, which code_point_at returns as itself, also matches.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    // begin is the start of the first code point that is not white space, and end is the end of
    // the last one: "  ab " gives begin 2 and end 4, so "ab"; empty or all-white text gives an
    // empty view.
    std::size_t begin = 0, end = 0;
    bool found = false;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [c, length] = code_point_at(text, pos);
        if (!is_white_space(c)) {
            if (!found)
                begin = pos;
            found = true;
            end = pos + length;
        }
        pos += length;
    }
    return found ? text.substr(begin, end - begin) : std::string_view {};
}

// The pieces of `text` between runs of white space, at most `limit` of them.
std::vector<std::string_view> split_white_space(std::string_view text, std::size_t limit)
{
    std::vector<std::string_view> pieces;
    // start is npos while inside white space and before the first piece.
    std::size_t start = std::string_view::npos;
    // Scanning stops once limit pieces are taken: with limit 2, "GET /callback?x HTTP/1.1" yields
    // "GET" and "/callback?x" at the second space, and the rest of the line is never read.
    for (std::size_t pos = 0; pos < text.size() && pieces.size() < limit;) {
        auto [c, length] = code_point_at(text, pos);
        if (is_white_space(c)) {
            if (start != std::string_view::npos)
                pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += length;
    }
    // A piece still open at the end of the text is kept, so "GET /callback" with no version still
    // gives two pieces.
    if (start != std::string_view::npos && pieces.size() < limit)
        pieces.push_back(text.substr(start));
    return pieces;
}

// --- application/x-www-form-urlencoded -----------------------------------------------------------

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char byte)
{
    out += '%';
    // High nibble first, upper case: byte 0x2F becomes %2F.
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 0xF];
}

bool is_ascii_alphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and * - . _ stay as they are, and a space becomes +. Every other byte is
// percent-escaped, each byte of a multi-byte UTF-8 sequence included: "a:b" gives "a%3Ab".
void append_form_encoded(std::string& out, std::string_view text)
{
    for (unsigned char c : text) {
        if (is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            append_percent(out, c);
    }
}

// --- URLs on uriparser ---------------------------------------------------------------------------

// A parsed URI; its ranges point into the text it was parsed from, which must outlive it.
struct UriHolder {
    UriUriA uri {};
    // Set only after a successful parse or resolve, so the destructor frees uriparser's members
    // only when they were filled.
    bool owned { false };

    UriHolder() = default;
    UriHolder(const UriHolder&) = delete;
    UriHolder& operator=(const UriHolder&) = delete;
    ~UriHolder()
    {
        if (owned)
            uriFreeUriMembersA(&uri);
    }
};

std::string_view range_text(const UriTextRangeA& range)
{
    // An absent component has a null first pointer and reads as empty, which is how a missing
    // scheme or host is detected.
    if (!range.first)
        return {};
    return { range.first, static_cast<std::size_t>(range.afterLast - range.first) };
}

std::string uri_error_text(int code, const char* text, const char* error_position)
{
    // The position is 1-based, so an error at the first character reports character 1; called
    // without text, as after resolving, only the code is reported.
    if (code == URI_ERROR_SYNTAX && error_position)
        return "invalid URL: syntax error at character " + std::to_string(error_position - text + 1);
    if (code == URI_ERROR_MALLOC)
        return "invalid URL: out of memory";
    return "invalid URL (error " + std::to_string(code) + ")";
}

// Parses `text` into `holder`; an error text when it is not a URI reference.
std::optional<std::string> parse_uri(UriHolder& holder, const std::string& text)
{
    const char* error_position = nullptr;
    int code = uriParseSingleUriA(&holder.uri, text.c_str(), &error_position);
    if (code != URI_SUCCESS)
        return uri_error_text(code, text.c_str(), error_position);
    holder.owned = true;
    return std::nullopt;
}
// Deleting the rvalue overload keeps a temporary string from being parsed, since its buffer would
// die while the holder's ranges still point into it.
std::optional<std::string> parse_uri(UriHolder& holder, std::string&& text) = delete;

Result<std::string> uri_to_string(const UriUriA& uri)
{
    int length = 0;
    if (uriToStringCharsRequiredA(&uri, &length) != URI_SUCCESS)
        return fail(std::string("invalid URL: cannot be written"));
    // uriparser's count leaves out the terminator, so the buffer is one larger for the write and
    // cut back afterwards.
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    if (uriToStringA(out.data(), &uri, length + 1, nullptr) != URI_SUCCESS)
        return fail(std::string("invalid URL: cannot be written"));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded, which is all that comparing a scheme with http or https
        // needs.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Browsers send some characters raw that RFC 3986 does not allow ("|", "{", "^", a stray "%", a
// second "#"). Escaping them first gives the same decoded parameters as a browser's own parser.
std::string escape_for_parser(std::string_view target)
{
    // These characters and ASCII letters and digits stay as they are, and a % stays only when
    // is_percent_escape accepts it at i. Everything else, space and any byte 0x80 and up included,
    // is escaped: "/callback?code=a|b" becomes "/callback?code=a%7Cb".
    static constexpr std::string_view kAllowed = "-._~:/?@!$&'()*+,;=";
    std::string out;
    out.reserve(target.size());
    bool fragment = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        if (is_ascii_alphanumeric(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos
            || (c == '%' && is_percent_escape(target, i))) {
            out += static_cast<char>(c);
        } else if (c == '#' && !fragment) {
            fragment = true;
            out += '#';
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

// --- the redirect ----------------------------------------------------------------------------------

CallbackParameters read_query(std::string_view query)
{
    CallbackParameters parameters;
    // Pairs are split on &, and empty ones are skipped. A name without = gets an empty value.
    // Names and values are decoded with PlusIsSpace::Yes. Unknown names are dropped, and a later
    // duplicate overwrites an earlier one: state=a&state=b leaves b.
    while (!query.empty()) {
        auto end = query.find('&');
        auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        auto name = percent_decode_lossy(pair.substr(0, equals), PlusIsSpace::Yes);
        auto value = equals == std::string_view::npos ? std::string {}
                                                      : percent_decode_lossy(pair.substr(equals + 1), PlusIsSpace::Yes);
        if (name == "code")
            parameters.code = std::move(value);
        else if (name == "state")
            parameters.state = std::move(value);
        else if (name == "error")
            parameters.error = std::move(value);
        else if (name == "error_description")
            parameters.error_description = std::move(value);
    }
    return parameters;
}

} // namespace

Result<CallbackParameters> parse_callback_request(std::string_view bytes)
{
    auto text = lossy_utf8(bytes);
    if (text.empty())
        return fail(std::string(kEmptyCallbackText));
    // Only the first line is read; a CR before its LF is dropped, and a request with no LF is
    // taken whole as the line.
    std::string_view line = text;
    if (auto feed = line.find('\n'); feed != std::string_view::npos) {
        line = line.substr(0, feed);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    // The target is the second piece: "GET /callback?code=x&state=y HTTP/1.1" gives
    // "/callback?code=x&state=y"; the method is not checked.
    auto pieces = split_white_space(line, 2);
    if (pieces.size() < 2)
        return fail(std::string(kBadCallbackLineText));

    // Prefixing the origin turns the origin-form target into an absolute URI that uriparser can
    // take.
    auto address = std::string(kLoopbackOrigin) + escape_for_parser(pieces[1]);
    UriHolder target;
    if (auto error = parse_uri(target, address))
        return fail(std::move(*error));
    // A target without ? gives all four parameters absent rather than an error.
    if (!target.uri.query.first)
        return CallbackParameters {};
    return read_query(range_text(target.uri.query));
}

namespace {

std::string http_answer(const std::string& page)
{
    // Content-Length counts the page's bytes, which is what std::string::size gives for UTF-8
    // text.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    answer += std::to_string(page.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += page;
    return answer;
}

std::string callback_page_for(const CallbackParameters& parameters)
{
    // The page reads as linked only when a code is present and no error is. Otherwise it shows
    // error_description, else error, else the generic message, each escaped by
    // render_callback_page.
    if (parameters.code && !parameters.error)
        return render_callback_page(kLinkedTitle, kLinkedMessage, CallbackOutcome::Linked);
    const std::string message = parameters.error_description ? *parameters.error_description
        : parameters.error                                   ? *parameters.error
                                                             : std::string(kNotLinkedMessage);
    return render_callback_page(kNotLinkedTitle, message, CallbackOutcome::NotLinked);
}

} // namespace

Result<BeginOAuthFlowPayload> read_begin_oauth_flow_payload(const nlohmann::json& value)
{
    return json_read::read_record(value, kBeginOAuthFlowPayloadSpec);
}

std::string write_oauth_callback_result(const OAuthCallbackResult& result)
{
    // The keys come in this fixed order; the four optional fields go through optional_string, and
    // redirect_uri is always written as a string.
    JsonWriter writer;
    writer.begin_object();
    writer.key("code");
    writer.optional_string(result.code);
    writer.key("state");
    writer.optional_string(result.state);
    writer.key("error");
    writer.optional_string(result.error);
    writer.key("error_description");
    writer.optional_string(result.error_description);
    writer.key("redirect_uri");
    writer.string(result.redirect_uri);
    writer.end_object();
    return writer.take();
}

Result<std::string> build_authorize_url(const BeginOAuthFlowPayload& payload, std::string_view redirect_uri)
{
    std::string base_text = payload.web_base;
    // Trailing slashes are cut and one is put back, so the base ends in exactly one /. A base path
    // /app// becomes /app/, and oauth/authorize then resolves to /app/oauth/authorize; without the
    // slash, app would be replaced.
    while (!base_text.empty() && base_text.back() == '/')
        base_text.pop_back();
    base_text += '/';

    UriHolder base;
    if (auto error = parse_uri(base, base_text))
        return fail(std::move(*error));
    auto scheme = range_text(base.uri.scheme);
    if (scheme.empty())
        return fail(std::string("relative URL without a base"));
    // The opener hands this address to whatever the system associates with its scheme: only the web.
    if (!equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https")) {
        return fail("refusing to open the web base: its scheme is \"" + std::string(scheme)
            + "\", only http and https addresses are opened");
    }
    if (range_text(base.uri.hostText).empty())
        return fail(std::string("empty host"));

    const std::string reference_text(kAuthorizePath);
    UriHolder reference;
    if (auto error = parse_uri(reference, reference_text))
        return fail(std::move(*error));
    UriHolder resolved;
    if (int code = uriAddBaseUriA(&resolved.uri, &reference.uri, &base.uri); code != URI_SUCCESS)
        return fail(uri_error_text(code, nullptr, nullptr));
    resolved.owned = true;
    auto address = uri_to_string(resolved.uri);
    if (!address)
        return address;

    std::string url = std::move(address).value();
    // Resolving a path reference drops any query or fragment of the base, so the first parameter
    // always opens the query with ?.
    bool first = true;
    auto append = [&url, &first](std::string_view name, std::string_view value) {
        url += first ? '?' : '&';
        first = false;
        url += name;
        url += '=';
        append_form_encoded(url, value);
    };
    // The order is fixed. Values are form-encoded, so the redirect URI's : and / become %3A and
    // %2F; names are appended as they are.
    append("client_id", payload.client_id);
    append("redirect_uri", redirect_uri);
    append("response_type", "code");
    append("state", payload.state);
    append("code_challenge", payload.code_challenge);
    append("code_challenge_method", "S256");
    // The scope is sent only when something other than white space is left after trimming; spaces
    // inside it become +.
    if (auto scope = trim_white_space(payload.scope); !scope.empty())
        append("scope", scope);
    return url;
}

Result<OAuthCallbackResult> begin_oauth_flow(
    const BeginOAuthFlowPayload& payload, const OpenUrl& open_url, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;

    auto listener = platform::LoopbackListener::create();
    if (!listener)
        return fail(listener.error());
    auto redirect_uri
        = std::string(kLoopbackOrigin) + ":" + std::to_string(listener->port()) + std::string(kRedirectPath);

    auto authorize_url = build_authorize_url(payload, redirect_uri);
    if (!authorize_url)
        return fail(authorize_url.error());
    if (!open_url)
        return fail(std::string("no browser opener is available"));
    // The opener may take a while to answer (xdg-open can run the browser itself until it ends), and
    // the browser may come back before it does: the listener waits meanwhile, and the opener's failure
    // ends the wait at once. Its answer is not awaited once the redirect has been answered: the opener
    // runs on with its own copies, and an answer that comes later is dropped.
    std::promise<Result<void>> answer;
    auto opening = answer.get_future();
    // The thread takes copies of the opener and the URL and owns the promise, so it can outlive
    // this call; once the future is gone, set_value still succeeds and the answer is dropped.
    std::thread([open = open_url, url = *authorize_url, answer = std::move(answer)]() mutable {
        answer.set_value(open(url));
    }).detach();

    // Exactly one connection is taken; the listener is closed when this returns.
    const auto deadline = Clock::now() + timeout;
    std::optional<platform::LoopbackConnection> connection;
    for (;;) {
        // The deadline is checked at the top of each round, so the wait can pass timeout by about
        // one poll interval.
        if (Clock::now() >= deadline)
            return fail(std::string(kSignInTimeoutText));
        auto accepted = listener->try_accept();
        if (!accepted)
            return fail(accepted.error());
        if (*accepted) {
            connection = std::move(**accepted);
            break;
        }
        // While the opener has not answered, its answer ends the pause early.
        if (!opening.valid()) {
            std::this_thread::sleep_for(ACCEPT_POLL_INTERVAL);
        } else if (opening.wait_for(ACCEPT_POLL_INTERVAL) == std::future_status::ready) {
            if (auto opened = opening.get(); !opened)
                return fail(opened.error());
        }
    }

    // The same deadline bounds the wait for the request's bytes, so a browser that connects but
    // sends nothing still times out.
    auto readable = connection->wait_readable(deadline);
    if (!readable)
        return fail(readable.error());
    if (!*readable)
        return fail(std::string(kSignInTimeoutText));
    // Only one read is made and only its bytes are parsed, so the request line must arrive within
    // it.
    auto request = connection->read_once(CALLBACK_READ_LIMIT);
    if (!request)
        return fail(request.error());

    // A request that cannot be read gets no answer: the connection is just closed.
    auto parameters = parse_callback_request(*request);
    if (!parameters)
        return fail(parameters.error());

    // The page is written before returning, so the browser sees it even when the parameters carry
    // an error.
    if (auto written = connection->write_all(http_answer(callback_page_for(*parameters))); !written)
        return fail(written.error());
    connection->close();
    listener->close();

    auto& taken = parameters.value();
    // The parameters are returned as received; state is not compared with payload.state here.
    return OAuthCallbackResult { std::move(taken.code), std::move(taken.state), std::move(taken.error),
        std::move(taken.error_description), std::move(redirect_uri) };
}

} // namespace velkor
