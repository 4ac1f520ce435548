#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace velkor::platform {

namespace {

std::string errno_text(int code)
{
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Failure<std::string> last_error()
{
    return fail(errno_text(errno));
}

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

void close_socket(NativeSocket& socket)
{
    if (socket >= 0)
        ::close(static_cast<int>(socket));
    socket = -1;
}

} // namespace

LoopbackConnection::~LoopbackConnection()
{
    close();
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1))
{
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, -1);
    }
    return *this;
}

void LoopbackConnection::close()
{
    close_socket(m_socket);
}

Result<LoopbackConnection> LoopbackConnection::connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return last_error();
    LoopbackConnection connection(fd);
    auto address = loopback_address(port);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR)
            return last_error();
    }
    return connection;
}

Result<bool> LoopbackConnection::wait_readable(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        auto remaining = ceil<milliseconds>(deadline - steady_clock::now()).count();
        pollfd entry { static_cast<int>(m_socket), POLLIN, 0 };
        int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(remaining, 0, 1 << 30)));
        if (ready > 0)
            return true; // data, a hang-up or an error: the read tells which
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return last_error();
    }
}

Result<std::string> LoopbackConnection::read_once(std::size_t limit)
{
    std::string buffer(limit, '\0');
    for (;;) {
        auto received = ::recv(static_cast<int>(m_socket), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            buffer.resize(static_cast<std::size_t>(received));
            return buffer;
        }
        if (errno != EINTR)
            return last_error();
    }
}

Result<void> LoopbackConnection::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a browser that has gone away must give an error, not end the process.
        auto sent = ::send(static_cast<int>(m_socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

LoopbackListener::~LoopbackListener()
{
    close();
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1))
    , m_port(other.m_port)
{
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, -1);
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
    // Close-on-exec: the browser that the opener starts next must not inherit the listener.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return last_error();
    LoopbackListener listener(fd, 0);

    auto address = loopback_address(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return last_error();
    if (::listen(fd, 1) != 0)
        return last_error();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return last_error();

    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return last_error();
    listener.m_port = ntohs(bound.sin_port);
    return listener;
}

Result<std::optional<LoopbackConnection>> LoopbackListener::try_accept()
{
    for (;;) {
        // accept4 without SOCK_NONBLOCK: the accepted stream is blocking, whatever the listener is.
        int fd = ::accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return std::optional<LoopbackConnection>(LoopbackConnection(fd));
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::optional<LoopbackConnection> {};
        if (errno != EINTR)
            return last_error();
    }
}

} // namespace velkor::platform
