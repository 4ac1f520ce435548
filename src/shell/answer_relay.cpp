#include "shell/answer_relay.h"

#include "shell/bridge.h"

#include <QThread>

namespace velkor::shell {

std::shared_ptr<AnswerRelay> AnswerRelay::create()
{
    std::shared_ptr<AnswerRelay> relay(new AnswerRelay());
    relay->m_receiver = new QObject();
    relay->m_gui_thread = QThread::currentThread();
    return relay;
}

AnswerRelay::~AnswerRelay()
{
    // The last owner may be a worker thread: the receiver must die on its own thread.
    if (m_receiver)
        m_receiver->deleteLater();
}

void AnswerRelay::answer(const CallAddress& address, bool ok, std::string payload)
{
    deliver(address.bridge_id,
        [document = address.document, id = address.call_id, ok, payload = std::move(payload)](
            Bridge& bridge) { bridge.deliver_answer(document, id, ok, QString::fromStdString(payload)); });
}

void AnswerRelay::send_event(
    std::uint64_t bridge_id, const QString& document, std::int64_t channel, std::string payload)
{
    deliver(bridge_id, [document, channel, payload = std::move(payload)](Bridge& bridge) {
        bridge.deliver_event(document, static_cast<double>(channel), QString::fromStdString(payload));
    });
}

void AnswerRelay::deliver(std::uint64_t bridge_id, std::function<void(Bridge&)> action)
{
    // On the GUI thread, the only writer of the receiver, no lock is needed and none is held while the
    // bridge answers.
    if (QThread::currentThread() == m_gui_thread) {
        if (!m_receiver)
            return;
        if (auto found = m_bridges.find(bridge_id); found != m_bridges.end())
            action(*found->second);
        return;
    }
    std::lock_guard lock(m_mutex);
    if (!m_receiver)
        return;
    // Posting under the lock keeps the receiver alive until the event is queued.
    QMetaObject::invokeMethod(
        m_receiver,
        [self = shared_from_this(), bridge_id, action = std::move(action)] {
            if (auto found = self->m_bridges.find(bridge_id); found != self->m_bridges.end())
                action(*found->second);
        },
        Qt::QueuedConnection);
}

std::uint64_t AnswerRelay::attach(Bridge* bridge)
{
    std::uint64_t id = m_next_bridge_id++;
    m_bridges.emplace(id, bridge);
    return id;
}

void AnswerRelay::detach(std::uint64_t bridge_id)
{
    m_bridges.erase(bridge_id);
}

void AnswerRelay::shut_down()
{
    std::lock_guard lock(m_mutex);
    delete m_receiver;
    m_receiver = nullptr;
    m_bridges.clear();
}

} // namespace velkor::shell
