#pragma once
// The native half of the browser sign-in: a one-shot listener on 127.0.0.1 receives the browser's
// redirect from the service's authorize page and hands its parameters back. The web interface owns
// the state, the PKCE verifier and the token exchange; nothing here judges the result.

#include "base/json_read.h"
#include "base/open_url.h"
#include "platform/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

struct BeginOAuthFlowPayload {
    std::string web_base;
    std::string client_id;
    std::string state;
    std::string code_challenge;
    std::string scope;
};

inline constexpr json_read::RecordSpec<BeginOAuthFlowPayload, 5> kBeginOAuthFlowPayloadSpec {
    "BeginOAuthFlowPayload",
    { {
        { "webBase", &BeginOAuthFlowPayload::web_base },
        { "clientId", &BeginOAuthFlowPayload::client_id },
        { "state", &BeginOAuthFlowPayload::state },
        { "codeChallenge", &BeginOAuthFlowPayload::code_challenge },
        { "scope", &BeginOAuthFlowPayload::scope },
    } },
};

// The `payload` argument, as an object or as an array of the five texts in field order.
Result<BeginOAuthFlowPayload> read_begin_oauth_flow_payload(const nlohmann::json& value);

// What the redirect carried; a parameter that was absent is empty, one present with no value is "".
struct OAuthCallbackResult {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    std::string redirect_uri;
};

// The parameters of the redirect's query that the sign-in reads; the rest are ignored.
struct CallbackParameters {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};

// The browser's request as received (one read of at most CALLBACK_READ_LIMIT bytes): the request line's
// target, parsed against the loopback origin; its path is not looked at. Any bytes give the parameters or
// a failure text: kEmptyCallbackText, kBadCallbackLineText or the address parser's "invalid URL…".
Result<CallbackParameters> parse_callback_request(std::string_view bytes);

// {"code":…,"state":…,"error":…,"error_description":…,"redirect_uri":…}
std::string write_oauth_callback_result(const OAuthCallbackResult& result);

inline constexpr std::chrono::seconds CALLBACK_TIMEOUT { 180 };
inline constexpr std::chrono::milliseconds ACCEPT_POLL_INTERVAL { 120 };
inline constexpr std::size_t CALLBACK_READ_LIMIT = 8192;

inline constexpr const char* kSignInTimeoutText
    = "انتهت مهلة الربط. أعد المحاولة ثم أكمل الدخول من المتصفح خلال ثلاث دقائق.";
inline constexpr const char* kEmptyCallbackText = "تعذر قراءة طلب العودة من المتصفح.";
inline constexpr const char* kBadCallbackLineText = "تعذر تحليل مسار العودة من المتصفح.";

// Opens `open_url` on the service's authorize address and waits up to `timeout` (from the moment the
// opener was started) for one redirect to http://127.0.0.1:<port>/callback, answers it with the
// callback page and returns its parameters. The opener's failure ends the wait at once. Blocks the
// calling thread; every failure is a text. The opener runs on a thread of its own with a copy of
// `open_url`, which may outlive the call: it must not refer to anything that ends with the call.
Result<OAuthCallbackResult> begin_oauth_flow(const BeginOAuthFlowPayload& payload, const OpenUrl& open_url,
    std::chrono::milliseconds timeout = CALLBACK_TIMEOUT);

// "<webBase>/oauth/authorize?client_id=…&redirect_uri=…&response_type=code&state=…&code_challenge=…
// &code_challenge_method=S256[&scope=…]". Refuses a web base that is not an http or https address:
// whatever it names is what the system opener is asked to open.
Result<std::string> build_authorize_url(const BeginOAuthFlowPayload& payload, std::string_view redirect_uri);

} // namespace velkor
