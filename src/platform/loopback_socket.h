#pragma once
// TCP on the IPv4 loopback address only: a listener on 127.0.0.1 with a system-chosen port and the
// connections it accepts. Enough for a one-shot local HTTP exchange; no other address is ever bound.

#include "platform/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

// A socket handle of the OS (a file descriptor, or a SOCKET on Windows); -1 when there is none.
using NativeSocket = std::intptr_t;

// One accepted (or connected) stream, blocking, closed on destruction.
class LoopbackConnection final {
public:
    LoopbackConnection() = default;
    ~LoopbackConnection();
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // A client connection to 127.0.0.1:port.
    static Result<LoopbackConnection> connect_to(std::uint16_t port);

    // True once data can be read or the peer has closed; false when the deadline passed first.
    // A deadline already past still reports data that is there.
    Result<bool> wait_readable(std::chrono::steady_clock::time_point deadline);
    // One receive of at most `limit` bytes; empty when the peer closed without sending.
    Result<std::string> read_once(std::size_t limit);
    Result<void> write_all(std::string_view bytes);
    void close();

private:
    explicit LoopbackConnection(NativeSocket socket)
        : m_socket(socket)
    {
    }
    friend class LoopbackListener;

    NativeSocket m_socket { -1 };
};

// A non-blocking listener bound to 127.0.0.1, closed on destruction.
class LoopbackListener final {
public:
    ~LoopbackListener();
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds 127.0.0.1 with port 0 (the system picks a free one) and switches to non-blocking mode.
    static Result<LoopbackListener> create();

    std::uint16_t port() const { return m_port; }

    // One waiting connection, or nothing when none is waiting. Connections come back blocking.
    Result<std::optional<LoopbackConnection>> try_accept();
    void close();

private:
    LoopbackListener(NativeSocket socket, std::uint16_t port)
        : m_socket(socket)
        , m_port(port)
    {
    }

    NativeSocket m_socket { -1 };
    std::uint16_t m_port { 0 };
};

} // namespace velkor::platform
