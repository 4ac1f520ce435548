#include "signin/signin.h"

#include "signin/callback_page.h"
#include "platform/loopback_socket.h"
#include "platform/opener.h"
#ifndef _WIN32
#include "support/stand_in_opener.h"
#endif

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor {
namespace {

using namespace std::chrono_literals;
using platform::LoopbackConnection;

const std::string kLinkedTitle = "تم ربط الحساب بنجاح";
const std::string kLinkedMessage = "يمكنك العودة إلى Velkor Tracker الآن. سيتم إكمال الجلسة داخل التطبيق خلال لحظات.";
const std::string kNotLinkedTitle = "تعذر إكمال الربط";
const std::string kDefaultMessage = "حدث خطأ أثناء الربط. أغلق هذه النافذة وابدأ المحاولة مرة أخرى من التطبيق.";
const std::string kTimeout = "انتهت مهلة الربط. أعد المحاولة ثم أكمل الدخول من المتصفح خلال ثلاث دقائق.";
const std::string kUnreadable = "تعذر قراءة طلب العودة من المتصفح.";
const std::string kUnparsable = "تعذر تحليل مسار العودة من المتصفح.";

// Long enough never to be reached when a client is there; the timeout cases pass a short one.
constexpr auto kGenerous = 20s;

BeginOAuthFlowPayload make_payload(
    std::string web_base = "https://svc.example", std::string scope = "tracker:read tracker:write")
{
    return { std::move(web_base), "desktop-app", "st4te", "chall3nge", std::move(scope) };
}

// The sign-in returns once the redirect is answered and leaves its opener running, with a copy of it.
// Whatever a test's opener touches must outlive that copy: `wrap` marks the copies, and `settle` waits
// until none is left (the sign-in's included), after which what the opener wrote can be read.
class OpenerCopies {
public:
    OpenerCopies() { renew(); }
    ~OpenerCopies() { settle(); }
    OpenerCopies(const OpenerCopies&) = delete;
    OpenerCopies& operator=(const OpenerCopies&) = delete;

    OpenUrl wrap(OpenUrl open) const
    {
        return [token = m_token, open = std::move(open)](const std::string& url) { return open(url); };
    }

    void settle()
    {
        m_token.reset();
        m_gone.wait();
        renew();
    }

private:
    struct Token {
        std::promise<void> gone;
        ~Token() { gone.set_value(); }
    };

    void renew()
    {
        m_token = std::make_shared<Token>();
        m_gone = m_token->gone.get_future();
    }

    std::shared_ptr<Token> m_token;
    std::future<void> m_gone;
};

// Stands in for the browser: records the address it is asked to open and then, like a browser
// following the redirect, connects to the listener and sends `request` (or nothing, or hangs up).
class StubBrowser {
public:
    enum class Then { StayAway, Connect, ConnectAndHangUp };

    explicit StubBrowser(Then then, std::optional<std::string> request = std::nullopt)
        : m_then(then)
        , m_request(std::move(request))
    {
    }

    OpenUrl opener()
    {
        return m_copies.wrap([this](const std::string& url) -> Result<void> {
            m_opened.push_back(url);
            if (m_then == Then::StayAway)
                return {};
            auto connected = LoopbackConnection::connect_to(redirect_port(url));
            if (!connected)
                return fail("stub browser: " + connected.error());
            connection = std::move(connected).value();
            if (m_then == Then::ConnectAndHangUp)
                connection->close();
            else if (m_request)
                return connection->write_all(*m_request);
            return {};
        });
    }

    // The addresses it was asked to open, once its opener has returned.
    const std::vector<std::string>& opened()
    {
        m_copies.settle();
        return m_opened;
    }

    // Everything the listener sent back, up to its close.
    std::string answer()
    {
        m_copies.settle();
        std::string received;
        if (!connection)
            return received;
        for (;;) {
            auto chunk = connection->read_once(4096);
            if (!chunk || chunk->empty())
                return received;
            received += *chunk;
        }
    }

    static std::uint16_t redirect_port(const std::string& url)
    {
        static const std::regex pattern("[?&]redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback&");
        std::smatch match;
        if (!std::regex_search(url, match, pattern))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    std::optional<LoopbackConnection> connection;

private:
    Then m_then;
    std::optional<std::string> m_request;
    std::vector<std::string> m_opened;
    // Last, so that it is the first to go: the opener's copies are gone before what they touch.
    OpenerCopies m_copies;
};

std::string expected_answer(const std::string& title, const std::string& message, CallbackOutcome outcome)
{
    auto page = render_callback_page(title, message, outcome);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size())
        + "\r\nConnection: close\r\n\r\n" + page;
}

// --- the authorize address ---------------------------------------------------------------------

constexpr const char* kRedirect = "http://127.0.0.1:5555/callback";
constexpr const char* kFixedQuery
    = "?client_id=desktop-app&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"
      "&response_type=code&state=st4te&code_challenge=chall3nge&code_challenge_method=S256";

TEST(AuthorizeUrl, ResolvesAgainstTheWebBaseWithTheQueryInFixedOrder)
{
    struct Case {
        std::string web_base;
        std::string scope;
        std::string expected; // the address before the query, then what follows the fixed parameters
        std::string scope_part;
    };
    const std::vector<Case> cases {
        { "https://svc.example", "tracker:read tracker:write", "https://svc.example/oauth/authorize",
            "&scope=tracker%3Aread+tracker%3Awrite" },
        { "https://svc.example/base", "x", "https://svc.example/base/oauth/authorize", "&scope=x" },
        { "https://svc.example/base///", "x", "https://svc.example/base/oauth/authorize", "&scope=x" },
        { "http://127.0.0.1:47210/base/?next=1#top", "x", "http://127.0.0.1:47210/base/oauth/authorize", "&scope=x" },
        { "https://svc.example", "   ", "https://svc.example/oauth/authorize", "" },
        { "https://svc.example", "\u3000\t tracker:read\u00A0\n", "https://svc.example/oauth/authorize",
            "&scope=tracker%3Aread" },
    };
    for (const auto& c : cases) {
        auto url = build_authorize_url(make_payload(c.web_base, c.scope), kRedirect);
        ASSERT_TRUE(url) << c.web_base << ": " << url.error();
        EXPECT_EQ(*url, c.expected + kFixedQuery + c.scope_part) << c.web_base;
    }
}

TEST(AuthorizeUrl, FormEncodesEveryValue)
{
    BeginOAuthFlowPayload payload { "https://svc.example", "a b~*-._/é", "x&y=z%", "+", "" };
    auto url = build_authorize_url(payload, kRedirect);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url,
        "https://svc.example/oauth/authorize?client_id=a+b%7E*-._%2F%C3%A9"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&response_type=code&state=x%26y%3Dz%25"
        "&code_challenge=%2B&code_challenge_method=S256");
}

TEST(AuthorizeUrl, RefusesWebBasesThatAreNotWebAddresses)
{
    struct Case {
        std::string web_base;
        std::string error;
    };
    const std::vector<Case> cases {
        { "svc.example", "relative URL without a base" },
        { "", "relative URL without a base" },
        { "http://", "empty host" },
        { "http://svc example", "invalid URL: syntax error at character 11" },
        // The system opener would hand these to a file viewer or another program.
        { "file:///etc/",
            "refusing to open the web base: its scheme is \"file\", only http and https addresses are opened" },
        { "javascript:alert(1)",
            "refusing to open the web base: its scheme is \"javascript\", only http and https addresses are opened" },
    };
    for (const auto& c : cases) {
        auto url = build_authorize_url(make_payload(c.web_base), kRedirect);
        ASSERT_FALSE(url) << c.web_base;
        EXPECT_EQ(url.error(), c.error) << c.web_base;

        // And the flow stops before any browser opens.
        StubBrowser browser(StubBrowser::Then::StayAway);
        auto result = begin_oauth_flow(make_payload(c.web_base), browser.opener(), kGenerous);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(browser.opened().empty()) << c.web_base;
    }
}

// --- the redirect over a real loopback connection -------------------------------------------

TEST(BeginOAuthFlow, AnswersTheRedirectAndReturnsItsParameters)
{
    using Opt = std::optional<std::string>;
    struct Case {
        std::string name;
        std::string request;
        Opt code, state, error, error_description;
        std::string title, message;
        CallbackOutcome outcome;
    };
    const std::vector<Case> cases {
        { "code and state", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc", "xyz", {},
            {}, kLinkedTitle, kLinkedMessage, CallbackOutcome::Linked },
        { "code and error", "GET /callback?code=abc&state=xyz&error=access_denied HTTP/1.1\r\n\r\n", "abc", "xyz",
            "access_denied", {}, kNotLinkedTitle, "access_denied", CallbackOutcome::NotLinked },
        { "description with plus",
            "GET /callback?error=bad&error_description=Not+%3Callowed%3E%26gone HTTP/1.1\r\n\r\n", {}, {}, "bad",
            "Not <allowed>&gone", kNotLinkedTitle, "Not <allowed>&gone", CallbackOutcome::NotLinked },
        { "no query", "GET /callback HTTP/1.1\r\n\r\n", {}, {}, {}, {}, kNotLinkedTitle, kDefaultMessage,
            CallbackOutcome::NotLinked },
        { "code twice", "GET /callback?code=first&state=s&code=second HTTP/1.1\r\n\r\n", "second", "s", {}, {},
            kLinkedTitle, kLinkedMessage, CallbackOutcome::Linked },
        { "empty code", "GET /callback?code=&state HTTP/1.1\r\n\r\n", "", "", {}, {}, kLinkedTitle, kLinkedMessage,
            CallbackOutcome::Linked },
        { "favicon first", "GET /favicon.ico HTTP/1.1\r\n\r\n", {}, {}, {}, {}, kNotLinkedTitle, kDefaultMessage,
            CallbackOutcome::NotLinked },
        { "raw and invalid bytes", "GET /callback?state=%FF%E2%82&error=a|b%zz{} HTTP/1.1\r\n\r\n", {}, "\uFFFD\uFFFD",
            "a|b%zz{}", {}, kNotLinkedTitle, "a|b%zz{}", CallbackOutcome::NotLinked },
        { "no line feed", "GET\t /callback?code=c", "c", {}, {}, {}, kLinkedTitle, kLinkedMessage,
            CallbackOutcome::Linked },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubBrowser browser(StubBrowser::Then::Connect, c.request);
        auto result = begin_oauth_flow(make_payload(), browser.opener(), kGenerous);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(browser.opened().size(), 1u);

        auto port = StubBrowser::redirect_port(browser.opened()[0]);
        EXPECT_EQ(result->redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/callback");
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->state, c.state);
        EXPECT_EQ(result->error, c.error);
        EXPECT_EQ(result->error_description, c.error_description);
        // Exact headers, and a Content-Length in bytes of a page that holds Arabic text.
        EXPECT_EQ(browser.answer(), expected_answer(c.title, c.message, c.outcome));
        // One request per call: the listener is gone.
        EXPECT_FALSE(LoopbackConnection::connect_to(port));
    }
}

TEST(BeginOAuthFlow, FailsWithoutAnsweringWhenNoUsableRequestArrives)
{
    struct Case {
        std::string name;
        StubBrowser::Then then;
        std::optional<std::string> request;
        std::chrono::milliseconds timeout;
        std::string error;
    };
    const std::vector<Case> cases {
        { "closed without data", StubBrowser::Then::ConnectAndHangUp, {}, kGenerous, kUnreadable },
        { "one-word request line", StubBrowser::Then::Connect, "GET\r\nHost: x\r\n\r\n", kGenerous, kUnparsable },
        { "empty first line", StubBrowser::Then::Connect, "\r\nGET /callback?code=c HTTP/1.1\r\n", kGenerous,
            kUnparsable },
        { "target that does not parse", StubBrowser::Then::Connect, "GET :port HTTP/1.1\r\n\r\n", kGenerous,
            "invalid URL: syntax error at character 22" },
        { "connected but silent", StubBrowser::Then::Connect, {}, 200ms, kTimeout },
        { "nobody comes", StubBrowser::Then::StayAway, {}, 200ms, kTimeout },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubBrowser browser(c.then, c.request);
        auto result = begin_oauth_flow(make_payload(), browser.opener(), c.timeout);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(browser.answer(), "");
    }
}

TEST(BeginOAuthFlow, WaitsForARequestThatFollowsTheConnection)
{
    StubBrowser browser(StubBrowser::Then::Connect);
    std::thread late_sender;
    OpenerCopies copies;
    auto open_then_send_later = [&](const std::string& url) -> Result<void> {
        auto opened = browser.opener()(url);
        late_sender = std::thread([&browser] {
            // The listener accepts at once and must then wait for the data, not read what is there.
            std::this_thread::sleep_for(150ms);
            (void)browser.connection->write_all("GET /callback?code=late HTTP/1.1\r\n\r\n");
        });
        return opened;
    };
    auto result = begin_oauth_flow(make_payload(), copies.wrap(open_then_send_later), kGenerous);
    copies.settle();
    late_sender.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "late");
    EXPECT_EQ(browser.answer(), expected_answer(kLinkedTitle, kLinkedMessage, CallbackOutcome::Linked));
}

TEST(BeginOAuthFlow, ReturnsTheOpenersFailure)
{
    auto result = begin_oauth_flow(
        make_payload(), [](const std::string&) -> Result<void> { return fail(std::string("no browser here")); },
        kGenerous);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no browser here");
}

// --- what the listener exposes ---------------------------------------------------------------

#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket kNoSocket = INVALID_SOCKET;
constexpr int kRefused = WSAECONNREFUSED;
int socket_error()
{
    return WSAGetLastError();
}
void close_raw(RawSocket socket)
{
    closesocket(socket);
}
std::string error_text(int error)
{
    return "Winsock error " + std::to_string(error);
}
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
constexpr int kRefused = ECONNREFUSED;
int socket_error()
{
    return errno;
}
void close_raw(RawSocket socket)
{
    ::close(socket);
}
std::string error_text(int error)
{
    return std::strerror(error);
}
#endif

// A socket of the test's own, outside the code under test.
RawSocket raw_socket(int family)
{
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return kNoSocket;
    return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
#else
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

sockaddr_storage with_port(const sockaddr_storage& address, std::uint16_t port, socklen_t& length)
{
    sockaddr_storage target = address;
    length = sizeof(sockaddr_in);
    if (target.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in&>(target).sin_port = htons(port);
    }
    return target;
}

// The socket error of a connection attempt to `address`:`port` (0 when it connected). Local answers
// come at once; the listener's queue of one is never full when this runs.
int connect_error(const sockaddr_storage& address, std::uint16_t port)
{
    socklen_t length = 0;
    sockaddr_storage target = with_port(address, port, length);
    RawSocket socket = raw_socket(target.ss_family);
    if (socket == kNoSocket)
        return socket_error();
    int error = ::connect(socket, reinterpret_cast<const sockaddr*>(&target), length) == 0 ? 0 : socket_error();
    close_raw(socket);
    return error;
}

sockaddr_storage ipv4(const char* text)
{
    sockaddr_storage address {};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return address;
}

// Addresses of this machine that are not 127.0.0.1 itself: another loopback address, IPv6's loopback,
// and (on Linux) each interface's own addresses.
std::vector<std::pair<std::string, sockaddr_storage>> other_local_addresses()
{
    std::vector<std::pair<std::string, sockaddr_storage>> found { { "127.0.0.2", ipv4("127.0.0.2") } };
    sockaddr_storage loopback6 {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(loopback6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    found.emplace_back("::1", loopback6);
#ifndef _WIN32
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return found;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_storage address {};
        std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(address).sin_addr, text, sizeof text);
        if (std::string(text) != "127.0.0.1")
            found.emplace_back(std::string(entry->ifa_name) + " " + text, address);
    }
    freeifaddrs(interfaces);
#endif
    return found;
}

// The socket error of binding `address`:`port` as another program would, with the address reuse
// that Windows lets take over a port whose owner did not ask for exclusive use (0 when bound).
int bind_error(const sockaddr_storage& address, std::uint16_t port)
{
    socklen_t length = 0;
    sockaddr_storage target = with_port(address, port, length);
    RawSocket socket = raw_socket(target.ss_family);
    if (socket == kNoSocket)
        return socket_error();
    int reuse = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    int error = ::bind(socket, reinterpret_cast<const sockaddr*>(&target), length) == 0 ? 0 : socket_error();
    close_raw(socket);
    return error;
}

#ifdef __linux__
// The local addresses of the sockets listening on `port`, as the kernel lists them ("0100007F" is
// 127.0.0.1 in /proc/net/tcp's byte order), for IPv4 or IPv6.
std::vector<std::string> listening_addresses(const char* table, std::uint16_t port)
{
    std::vector<std::string> addresses;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the heading
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(port_hex))
            addresses.push_back(local.substr(0, local.size() - 5));
    }
    return addresses;
}
#endif

#ifndef _WIN32
// A desktop without a default browser: the system opener's failure ends the sign-in at once, instead
// of a wait for a browser that never comes.
TEST(BeginOAuthFlow, FailsAtOnceWhenTheSystemOpenerHasNoBrowser)
{
    velkor::testing::StandInXdgOpen no_browser("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
    auto result = begin_oauth_flow(
        make_payload(), [](const std::string& url) { return platform::open_url(url); }, kGenerous);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(), "xdg-open could not open the address: a required tool could not be found (exit status 3)");
}

// xdg-open keeps a browser it had to start in the foreground. The sign-in returns once the redirect is
// answered, however long the opener's answer is awaited, and the opener is still reaped when it ends.
TEST(BeginOAuthFlow, ReturnsBeforeAnOpenerThatKeepsTheBrowserInTheForegroundAndStillReapsIt)
{
    // It says who it is and what it was asked to open, then stays as a browser it started would.
    velkor::testing::StandInXdgOpen foreground("here=$(dirname \"$0\"); echo $$ > \"$here/pid.new\";"
                                               " printf '%s' \"$1\" > \"$here/address.new\";"
                                               " mv \"$here/pid.new\" \"$here/pid\";"
                                               " mv \"$here/address.new\" \"$here/address\"; exec sleep 600");
    auto signing_in = std::async(std::launch::async, [] {
        return begin_oauth_flow(
            make_payload(), [](const std::string& url) { return platform::open_url(url, 1h); }, kGenerous);
    });
    std::string address, pid_text;
    for (auto guard = std::chrono::steady_clock::now() + kGenerous;
         !std::filesystem::exists(foreground / "address") && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(5ms);
    std::getline(std::ifstream(foreground / "address"), address);
    std::getline(std::ifstream(foreground / "pid"), pid_text);
    ASSERT_FALSE(pid_text.empty()) << "the stand-in opener did not run";
    const pid_t opener = std::stoi(pid_text);

    auto connection = LoopbackConnection::connect_to(StubBrowser::redirect_port(address));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->write_all("GET /callback?code=c&state=st4te HTTP/1.1\r\n\r\n"));
    const bool returned = signing_in.wait_for(kGenerous) == std::future_status::ready;
    const bool opener_running = ::kill(opener, 0) == 0;
    ::kill(opener, SIGTERM);
    ASSERT_TRUE(returned) << "the sign-in waited for the opener's answer";
    EXPECT_TRUE(opener_running);
    auto result = signing_in.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "c");

    // A zombie still answers kill(); only once it has been reaped is it gone.
    auto guard = std::chrono::steady_clock::now() + kGenerous;
    while (::kill(opener, 0) == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::kill(opener, 0), -1) << "the opener was not reaped";
    EXPECT_EQ(errno, ESRCH);
}

#endif

// An opener that runs the browser in the foreground answers only once the browser is done with the
// redirect, which needs the listener's answer: the wait for the browser starts while the opener runs,
// and the sign-in returns once it has answered, without the opener's answer.
TEST(BeginOAuthFlow, ServesTheBrowserAndReturnsWhileTheOpenerHasNotAnswered)
{
    StubBrowser browser(StubBrowser::Then::Connect, "GET /callback?code=c&state=st4te HTTP/1.1\r\n\r\n");
    std::promise<void> returned;
    auto returned_seen = returned.get_future();
    std::string answer;
    bool answered_after_the_return = false;
    OpenerCopies copies;
    auto foreground_browser = [&](const std::string& url) -> Result<void> {
        if (auto opened = browser.opener()(url); !opened)
            return opened;
        auto answered = browser.connection->wait_readable(std::chrono::steady_clock::now() + 10s);
        if (!answered || !*answered)
            return fail(std::string("no answer while the opener ran"));
        answer = browser.answer();
        // The browser stays open; the opener answers once the sign-in is over, or fails when it waited.
        answered_after_the_return = returned_seen.wait_for(20s) == std::future_status::ready;
        return {};
    };
    auto result = begin_oauth_flow(make_payload(), copies.wrap(foreground_browser), kGenerous);
    returned.set_value();
    copies.settle();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "c");
    EXPECT_EQ(answer, expected_answer(kLinkedTitle, kLinkedMessage, CallbackOutcome::Linked));
    EXPECT_TRUE(answered_after_the_return) << "the sign-in waited for the opener's answer";
}

TEST(LoopbackListener, ListensOnIpv4LoopbackOnlyAndServesExactlyOneConnection)
{
    std::vector<std::string> listening4, listening6;
    std::vector<std::pair<std::string, int>> others;
    std::vector<std::pair<std::string, int>> binds;
    std::optional<LoopbackConnection> first, second;
    std::uint16_t port = 0;
    OpenerCopies copies;
    auto browser = [&](const std::string& url) -> Result<void> {
        port = StubBrowser::redirect_port(url);
#ifdef __linux__
        listening4 = listening_addresses("/proc/net/tcp", port);
        listening6 = listening_addresses("/proc/net/tcp6", port);
#endif
        for (const auto& [name, address] : other_local_addresses()) {
            others.emplace_back(name, connect_error(address, port));
            if (others.back().second != kRefused)
                return fail("the listener answers on " + name); // and may now hold its one connection
        }
        // No other program takes the port while the listener has it, on its address or on all of them.
        binds.emplace_back("127.0.0.1", bind_error(ipv4("127.0.0.1"), port));
        binds.emplace_back("0.0.0.0", bind_error(ipv4("0.0.0.0"), port));
        // Two browsers at once: both get through the handshake, only the first is ever answered.
        auto a = LoopbackConnection::connect_to(port);
        auto b = LoopbackConnection::connect_to(port);
        if (!a || !b)
            return fail("stub browser: " + (a ? b.error() : a.error()));
        first = std::move(a).value();
        second = std::move(b).value();
        if (auto sent = second->write_all("GET /callback?code=second HTTP/1.1\r\n\r\n"); !sent)
            return sent;
        return first->write_all("GET /callback?code=first HTTP/1.1\r\n\r\n");
    };
    auto result = begin_oauth_flow(make_payload(), copies.wrap(browser), kGenerous);
    copies.settle();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "first");

#ifdef __linux__
    EXPECT_EQ(listening4, std::vector<std::string> { "0100007F" });
    EXPECT_TRUE(listening6.empty());
#endif
    ASSERT_GE(others.size(), 2u);
    for (const auto& [name, error] : others)
        EXPECT_EQ(error, kRefused) << name << ": " << error_text(error);
    for (const auto& [name, error] : binds)
        EXPECT_NE(error, 0) << "another socket bound " << name << " on the listener's port";

    // The second browser is dropped unanswered: its read ends (or is reset) without a byte.
    auto dropped = second->read_once(4096);
    EXPECT_TRUE(!dropped || dropped->empty()) << *dropped;
#ifdef __linux__
    EXPECT_TRUE(listening_addresses("/proc/net/tcp", port).empty());
#endif
    EXPECT_EQ(connect_error(ipv4("127.0.0.1"), port), kRefused);
}

#ifdef _WIN32
// Without exclusive use, Windows lets a second socket with address reuse bind the port of a listener;
// where the system at hand does so, the listener's refusal above is its exclusive use at work.
TEST(LoopbackListener, AListenerWithoutExclusiveUseCanBeTakenOverWhereTheSystemAllowsIt)
{
    RawSocket plain = raw_socket(AF_INET);
    ASSERT_NE(plain, kNoSocket);
    socklen_t length = 0;
    auto address = with_port(ipv4("127.0.0.1"), 0, length);
    ASSERT_EQ(::bind(plain, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(plain, 1), 0);
    sockaddr_in bound {};
    int bound_length = sizeof bound;
    ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    int error = bind_error(ipv4("127.0.0.1"), ntohs(bound.sin_port));
    close_raw(plain);
    if (error != 0)
        GTEST_SKIP() << "this system refuses the takeover even without exclusive use (" << error_text(error)
                     << "): the check above cannot tell exclusive use here";
}
#endif

// --- JSON in and out -------------------------------------------------------------------------

TEST(OAuthCallbackResultJson, WritesTheFiveKeysInOrderWithNulls)
{
    OAuthCallbackResult result { "c\"1", std::nullopt, std::nullopt, "", "http://127.0.0.1:1/callback" };
    EXPECT_EQ(write_oauth_callback_result(result),
        R"({"code":"c\"1","state":null,"error":null,"error_description":"",)"
        R"("redirect_uri":"http://127.0.0.1:1/callback"})");
}

TEST(BeginOAuthFlowPayloadJson, ReadsTheObjectAndArrayFormsWithExactFailureTexts)
{
    using Json = nlohmann::json;
    auto object = Json::parse(R"({"webBase":"w","clientId":"c","state":"s","codeChallenge":"h","scope":"p","x":1})");
    auto array = Json::parse(R"(["w","c","s","h","p"])");
    for (const auto& form : { object, array }) {
        auto read = read_begin_oauth_flow_payload(form);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->web_base, "w");
        EXPECT_EQ(read->client_id, "c");
        EXPECT_EQ(read->state, "s");
        EXPECT_EQ(read->code_challenge, "h");
        EXPECT_EQ(read->scope, "p");
    }

    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> cases {
        { R"({"scope":"p","state":"s"})", "missing field `webBase`" },
        { R"({"webBase":"w","WebBase":"x"})", "missing field `clientId`" },
        { R"({"webBase":"w","clientId":5,"state":"s","codeChallenge":"h","scope":"p"})",
            "invalid type: integer `5`, expected a string" },
        { R"(["w","c","s","h"])", "invalid length 4, expected struct BeginOAuthFlowPayload with 5 elements" },
        { R"(["w","c","s","h","p","q"])", "invalid length 6, expected fewer elements in array" },
        { R"("w")", "invalid type: string \"w\", expected struct BeginOAuthFlowPayload" },
    };
    for (const auto& c : cases) {
        auto read = read_begin_oauth_flow_payload(Json::parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

} // namespace
} // namespace velkor
