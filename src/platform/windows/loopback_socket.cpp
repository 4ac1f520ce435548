#include "platform/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/windows/text.h"

#include <algorithm>
#include <utility>

namespace velkor::platform {

namespace {

std::string winsock_text(int code)
{
    std::string text = windows::system_message(static_cast<DWORD>(code));
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

Failure<std::string> last_error()
{
    return fail(winsock_text(WSAGetLastError()));
}

// Winsock is started once for the life of the process and never cleaned up.
Result<void> ensure_winsock()
{
    static const int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0)
        return fail(winsock_text(status));
    return {};
}

SOCKET to_socket(NativeSocket socket)
{
    return static_cast<SOCKET>(socket);
}

NativeSocket from_socket(SOCKET socket)
{
    return static_cast<NativeSocket>(socket);
}

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

SOCKET open_stream()
{
    // No handle inheritance: the browser that the opener starts must not hold the listener.
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_socket(NativeSocket& socket)
{
    if (to_socket(socket) != INVALID_SOCKET)
        closesocket(to_socket(socket));
    socket = from_socket(INVALID_SOCKET);
}

} // namespace

LoopbackConnection::~LoopbackConnection()
{
    close();
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : m_socket(std::exchange(other.m_socket, from_socket(INVALID_SOCKET)))
{
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, from_socket(INVALID_SOCKET));
    }
    return *this;
}

void LoopbackConnection::close()
{
    close_socket(m_socket);
}

Result<LoopbackConnection> LoopbackConnection::connect_to(std::uint16_t port)
{
    if (auto started = ensure_winsock(); !started)
        return fail(started.error());
    SOCKET socket = open_stream();
    if (socket == INVALID_SOCKET)
        return last_error();
    LoopbackConnection connection(from_socket(socket));
    auto address = loopback_address(port);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return last_error();
    return connection;
}

Result<bool> LoopbackConnection::wait_readable(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    auto remaining = ceil<milliseconds>(deadline - steady_clock::now()).count();
    WSAPOLLFD entry {};
    entry.fd = to_socket(m_socket);
    entry.events = POLLRDNORM;
    int ready = WSAPoll(&entry, 1, static_cast<INT>(std::clamp<long long>(remaining, 0, 1 << 30)));
    if (ready == SOCKET_ERROR)
        return last_error();
    return ready > 0; // data, a hang-up or an error: the read tells which
}

Result<std::string> LoopbackConnection::read_once(std::size_t limit)
{
    std::string buffer(limit, '\0');
    int received = recv(to_socket(m_socket), buffer.data(), static_cast<int>(std::min<std::size_t>(limit, 1 << 30)), 0);
    if (received == SOCKET_ERROR)
        return last_error();
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

Result<void> LoopbackConnection::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        int sent = send(to_socket(m_socket), bytes.data(), chunk, 0);
        if (sent == SOCKET_ERROR)
            return last_error();
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

LoopbackListener::~LoopbackListener()
{
    close();
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : m_socket(std::exchange(other.m_socket, from_socket(INVALID_SOCKET)))
    , m_port(other.m_port)
{
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, from_socket(INVALID_SOCKET));
        m_port = other.m_port;
    }
    return *this;
}

void LoopbackListener::close()
{
    close_socket(m_socket);
}

Result<LoopbackListener> LoopbackListener::create()
{
    if (auto started = ensure_winsock(); !started)
        return fail(started.error());
    SOCKET socket = open_stream();
    if (socket == INVALID_SOCKET)
        return last_error();
    LoopbackListener listener(from_socket(socket), 0);

    // Exclusive use: no other program may bind the same port and take the redirect.
    BOOL exclusive = TRUE;
    if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive)
        != 0)
        return last_error();
    auto address = loopback_address(0);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return last_error();
    if (listen(socket, 1) != 0)
        return last_error();
    u_long non_blocking = 1;
    if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0)
        return last_error();

    sockaddr_in bound {};
    int length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return last_error();
    listener.m_port = ntohs(bound.sin_port);
    return listener;
}

Result<std::optional<LoopbackConnection>> LoopbackListener::try_accept()
{
    SOCKET accepted = accept(to_socket(m_socket), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        if (WSAGetLastError() == WSAEWOULDBLOCK)
            return std::optional<LoopbackConnection> {};
        return last_error();
    }
    LoopbackConnection connection(from_socket(accepted));
    // An accepted socket inherits the listener's non-blocking mode; the exchange that follows is blocking.
    u_long blocking = 0;
    if (ioctlsocket(accepted, FIONBIO, &blocking) != 0)
        return last_error();
    return std::optional<LoopbackConnection>(std::move(connection));
}

} // namespace velkor::platform
