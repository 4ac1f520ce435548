#pragma once
// Carries answers and channel events from any thread to the bridge of the page that asked, on the GUI
// thread. A page that has gone, or a relay that has been shut down, drops what arrives for it.

#include "shell/plugin.h"

#include <QObject>
#include <QString>

class QThread;

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velkor::shell {

class Bridge;

class AnswerRelay final : public std::enable_shared_from_this<AnswerRelay> {
public:
    // Made on the GUI thread, where everything is delivered.
    static std::shared_ptr<AnswerRelay> create();
    ~AnswerRelay();

    AnswerRelay(const AnswerRelay&) = delete;
    AnswerRelay& operator=(const AnswerRelay&) = delete;

    // Any thread. `payload` is JSON text when `ok`, else the error text.
    void answer(const CallAddress& address, bool ok, std::string payload);
    // Any thread. `payload` is JSON text.
    void send_event(std::uint64_t bridge_id, const QString& document, std::int64_t channel, std::string payload);

    // GUI thread.
    std::uint64_t attach(Bridge* bridge);
    void detach(std::uint64_t bridge_id);
    void shut_down();

private:
    AnswerRelay() = default;

    void deliver(std::uint64_t bridge_id, std::function<void(Bridge&)> action);

    std::mutex m_mutex;
    QThread* m_gui_thread { nullptr };
    QObject* m_receiver { nullptr }; // lives on the GUI thread; null once shut down
    std::unordered_map<std::uint64_t, Bridge*> m_bridges; // GUI thread only
    std::uint64_t m_next_bridge_id { 1 };
};

} // namespace velkor::shell
