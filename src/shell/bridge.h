#pragma once
// The bridge of one page: the object that the injected global talks to over the web channel. Every call
// is checked against the internal origin; framework operations go to the app, commands to the command thread.

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class QWebEnginePage;

namespace velkor::shell {

class App;
class AnswerRelay;

class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(App& app, std::string window_label, QWebEnginePage& page);
    ~Bridge() override;

    std::uint64_t id() const { return m_id; }
    const std::string& window_label() const { return m_window_label; }

    // What the relay delivers, on the GUI thread.
    void deliver_answer(const QString& document, int call_id, bool ok, const QString& payload);
    void deliver_event(const QString& document, double channel, const QString& payload);

    // `document` is the calling document's random token, `args` the argument object as JSON text.
    Q_INVOKABLE void call(const QString& document, int id, const QString& name, const QString& args);
    // The session key's bytes as `{ key: [numbers] }`, or `{ failure: text }` when the store gave none,
    // answered once the store has (it may be waiting on a person at the keyring's prompt). Only the
    // channel's world of the main frame can ask, and only while it shows the internal origin.
    Q_INVOKABLE QFuture<QJsonObject> sessionKey();

Q_SIGNALS:
    void answered(const QString& document, int id, bool ok, const QString& payload);
    void channelEvent(const QString& document, double channel, const QString& payload);

private:
    App& m_app;
    std::string m_window_label;
    QWebEnginePage& m_page;
    std::shared_ptr<AnswerRelay> m_relay;
    std::uint64_t m_id { 0 };
};

// The two scripts that every program page runs at document creation, in its main frame only, on the
// internal origin only. The channel script runs in an isolated world, the only one with the web channel's
// transport, and hands the page one private message port. The page script runs in the page's own world and
// defines the frozen `window.__VELKOR_SHELL__` (`invoke`, `channel`, `windowLabel`, `sessionKey`) over that
// port. `sessionKey()` gives the session key as a non-extractable AES-GCM CryptoKey, or rejects with the
// credential store's text when there is none. The engine sends every page script's source to each frame's
// renderer, so the key is in neither: the channel script asks for its bytes over the channel, imports
// them in its own world and hands the page the key object alone. `channel_library` is the web channel's
// own client script.
QString bridge_channel_script(const QString& channel_library);
QString bridge_page_script(std::string_view window_label);

} // namespace velkor::shell
