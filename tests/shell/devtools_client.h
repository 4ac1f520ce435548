/*
 * Finds a page's WebSocket path through one HTTP request to /json/list, then holds a WebSocket
 * session to that page. After open() has done the upgrade, read_frames() runs on every readyRead
 * and sorts incoming messages into replies (keyed by id) and events. send() writes one masked
 * frame and spins the event loop until the reply with its id arrives or the socket closes.
 * evaluate() is built on send(), so open() must succeed before either is used.
 */
#pragma once
// A small client of the browser engine's DevTools protocol (HTTP target list and one WebSocket per page)
// over QTcpSocket, for driving the program's real windows in tests. Every wait spins the event loop
// until its event arrives; the guard time only stops a test that would otherwise hang.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QString>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace velkor::test {

// Thirty seconds: the longest any wait lasts when its event never arrives.
inline constexpr int kGuardMs = 30000;

// Processes events until `done()` holds; false when the guard time ran out first.
inline bool wait_until(const std::function<bool()>& done, int guard_ms = kGuardMs)
{
    // `done()` is checked before the guard, so a condition that already holds returns true even
    // with a guard of 0.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > guard_ms)
            return false;
        // WaitForMoreEvents sleeps until an event or for at most 50 ms, so the loop does not
        // busy-spin and the guard is checked at least every 50 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

struct DevToolsTarget {
    QString id;
    QString type;
    QString url;
    QString title;
    QString websocket_path;
};

// The page targets of the DevTools server on 127.0.0.1:`port`; nothing while it does not answer.
inline std::optional<std::vector<DevToolsTarget>> list_targets(quint16 port, int guard_ms = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A refused connection falls back to UnconnectedState, which ends the wait at once; only
    // ConnectedState lets the request go on.
    if (!wait_until(
            [&] {
                return socket.state() == QAbstractSocket::ConnectedState
                    || socket.state() == QAbstractSocket::UnconnectedState;
            },
            guard_ms)
        || socket.state() != QAbstractSocket::ConnectedState)
        return std::nullopt;
    // The request does not ask the server to close the connection, so the body's end is known only
    // from Content-Length; a response without that header never completes and yields nothing after
    // the guard.
    socket.write("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    qsizetype body_start = -1;
    qsizetype length = -1;
    const bool complete = wait_until(
        [&] {
            response += socket.readAll();
            if (body_start < 0) {
                // Done once: +4 skips the blank line, so headers ending with "\r\n\r\n" at index
                // 96 give a body start of 100.
                body_start = response.indexOf("\r\n\r\n");
                if (body_start < 0)
                    return false;
                body_start += 4;
                for (const QByteArray& line : response.left(body_start).split('\n')) {
                    // 15 is the length of "content-length:"; the header name is matched without
                    // regard to case.
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
            }
            return length >= 0 && response.size() - body_start >= length;
        },
        guard_ms);
    if (!complete)
        return std::nullopt;
    std::vector<DevToolsTarget> targets;
    for (const QJsonValue& entry : QJsonDocument::fromJson(response.mid(body_start, length)).array()) {
        QJsonObject object = entry.toObject();
        if (object.value("type").toString() != QLatin1String("page"))
            continue;
        const QString ws = object.value("webSocketDebuggerUrl").toString();
        targets.push_back(
            { object.value("id").toString(), object.value("type").toString(), object.value("url").toString(),
                object.value("title").toString(), ws.mid(ws.indexOf('/', QStringLiteral("ws://").size())) });
    }
    return targets;
}

// One page's DevTools session.
class DevToolsSession final {
public:
    struct Evaluation {
        // `error` holds the thrown value's text, or a fixed message when no reply came.
        bool ok { false }; // false: the expression threw, or the session failed
        QJsonValue value;
        QString error;
    };

    bool open(quint16 port, const QString& websocket_path)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!wait_until(
                [&] {
                    return m_socket.state() == QAbstractSocket::ConnectedState
                        || m_socket.state() == QAbstractSocket::UnconnectedState;
                },
                5000)
            || m_socket.state() != QAbstractSocket::ConnectedState)
            return false;
        // The handshake needs 16 random bytes sent base64-encoded; the server's accept header is
        // not checked, only the 101 status.
        QByteArray key(16, '\0');
        for (auto& byte : key)
            byte = char(QRandomGenerator::global()->bounded(256));
        m_socket.write("GET " + websocket_path.toUtf8()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: "
            + key.toBase64() + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const bool upgraded = wait_until(
            [&] {
                m_buffer += m_socket.readAll();
                return m_buffer.contains("\r\n\r\n") || m_socket.state() != QAbstractSocket::ConnectedState;
            },
            5000);
        if (!upgraded || !m_buffer.startsWith("HTTP/1.1 101"))
            return false;
        // Bytes after the headers already belong to frames. They stay in m_buffer and are parsed
        // at once, since they will not raise another readyRead.
        m_buffer.remove(0, m_buffer.indexOf("\r\n\r\n") + 4);
        // With the socket as context, the connection ends when the socket is destroyed.
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { read_frames(); });
        read_frames();
        return true;
    }

    bool is_open() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // One protocol call; the reply's "result" object, or nothing when it failed or the page went.
    std::optional<QJsonObject> send(const QString& method, const QJsonObject& params = {}, int guard_ms = kGuardMs)
    {
        // Ids start at 1 and rise with each call, so each reply can be matched to its call.
        const int id = m_next_id++;
        QJsonObject message { { "id", id }, { "method", method }, { "params", params } };
        write_frame(QJsonDocument(message).toJson(QJsonDocument::Compact));
        // The second check tells a reply apart from a socket that closed while waiting.
        if (!wait_until([&] { return m_replies.contains(id) || !is_open(); }, guard_ms) || !m_replies.contains(id))
            return std::nullopt;
        QJsonObject reply = m_replies[id];
        m_replies.erase(id);
        // A protocol-level error, such as an unknown method, yields nothing, the same as a closed
        // session.
        if (reply.contains("error"))
            return std::nullopt;
        return reply.value("result").toObject();
    }

    // The protocol's events (of the domains a test enabled) in arrival order, each with its method and params.
    const std::vector<QJsonObject>& events() const { return m_events; }
    void clear_events() { m_events.clear(); }

    // Evaluates `expression` in the page's main world, awaiting a promise, and answers its value.
    Evaluation evaluate(const QString& expression, int guard_ms = kGuardMs)
    {
        // returnByValue makes the result plain JSON; awaitPromise makes the reply wait for a
        // returned promise to settle.
        auto result = send(QStringLiteral("Runtime.evaluate"),
            { { "expression", expression }, { "awaitPromise", true }, { "returnByValue", true } }, guard_ms);
        if (!result)
            return { false, {}, QStringLiteral("the DevTools session failed") };
        // A thrown value that can be serialized (a string, say) is reported as is; otherwise the
        // engine's description is used, e.g. an Error's text.
        if (result->contains("exceptionDetails")) {
            QJsonObject details = result->value("exceptionDetails").toObject();
            QJsonObject exception = details.value("exception").toObject();
            return { false, {},
                exception.contains("value") ? exception.value("value").toVariant().toString()
                                            : exception.value("description").toString() };
        }
        return { true, result->value("result").toObject().value("value"), {} };
    }

private:
    void write_frame(const QByteArray& payload)
    {
        QByteArray frame;
        // 0x81 sets FIN and opcode 1 (text). The payload is always one unfragmented frame.
        frame.append(char(0x81)); // final text frame
        const qsizetype size = payload.size();
        // The 0x80 bit marks the frame as masked, which client frames must be. For a 300-byte
        // payload the bytes are 0xFE, 0x01, 0x2C: the 126 marker, then 300 as 16-bit big-endian.
        if (size < 126) {
            frame.append(char(0x80 | size));
        } else if (size < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char((size >> 8) & 0xff));
            frame.append(char(size & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(size) >> shift) & 0xff));
        }
        char mask[4];
        for (char& byte : mask)
            byte = char(QRandomGenerator::global()->bounded(256));
        frame.append(mask, 4);
        for (qsizetype i = 0; i < size; ++i)
            frame.append(char(payload[i] ^ mask[i % 4]));
        m_socket.write(frame);
    }

    void read_frames()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            // Parses as many whole frames as are buffered. A partial frame stays in m_buffer until
            // the next readyRead brings the rest.
            if (m_buffer.size() < 2)
                return;
            const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.constData());
            const bool final_frame = bytes[0] & 0x80;
            const int opcode = bytes[0] & 0x0f;
            // Server frames are unmasked, so the payload follows the length bytes directly.
            quint64 length = bytes[1] & 0x7f;
            qsizetype offset = 2;
            if (length == 126) {
                if (m_buffer.size() < 4)
                    return;
                length = (quint64(bytes[2]) << 8) | bytes[3];
                offset = 4;
            } else if (length == 127) {
                if (m_buffer.size() < 10)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | bytes[2 + i];
                offset = 10;
            }
            if (quint64(m_buffer.size() - offset) < length)
                return;
            QByteArray payload = m_buffer.mid(offset, qsizetype(length));
            // The frame is consumed before dispatch, so a `continue` or `return` below never sees
            // it again.
            m_buffer.remove(0, offset + qsizetype(length));
            if (opcode == 0x8) {
                // A close frame closes the socket; is_open() turns false, which ends any pending
                // send() wait.
                m_socket.close();
                return;
            }
            if (opcode == 0x9 || opcode == 0xA)
                continue; // the server does not ping its clients in practice
            // Continuation frames add to m_message until the FIN frame; only then is the whole
            // message parsed as JSON.
            m_message += payload;
            if (!final_frame)
                continue;
            QJsonObject message = QJsonDocument::fromJson(m_message).object();
            m_message.clear();
            // Replies carry the call's id; events carry a method and no id. Anything else is
            // dropped.
            if (message.contains("id"))
                m_replies[message.value("id").toInt()] = message;
            else if (message.contains("method"))
                m_events.push_back(message);
        }
    }

    QTcpSocket m_socket;
    // Raw bytes received but not yet parsed into frames.
    QByteArray m_buffer;
    QByteArray m_message;
    int m_next_id { 1 };
    // Replies wait here until send() takes the one with its id.
    std::map<int, QJsonObject> m_replies;
    std::vector<QJsonObject> m_events;
};

} // namespace velkor::test
