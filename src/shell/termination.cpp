#include "shell/termination.h"

#include <QCoreApplication>

#ifdef Q_OS_LINUX
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QString>
#include <QThread>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#endif

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <utility>

#include <windows.h>
#endif

namespace velkor::shell {

#ifdef Q_OS_LINUX

namespace {

constexpr std::array kTerminationSignals { SIGTERM, SIGINT, SIGHUP };
constexpr std::int64_t kNoSignalYet = -1;
int g_wake_write_end = -1;
struct sigaction g_default_action { };
// The monotonic time of the first signal, in nanoseconds.
std::atomic<std::int64_t> g_first_signal_at { kNoSignalYet };
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_nanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Only async-signal-safe calls. The first signal wakes the GUI thread with one byte on the pipe, which
// does the rest; one within the grace adds nothing. A later one raises itself again with the default
// action, which ends the process once this handler returns (the signal is blocked until then). Two
// signals may be handled at the same moment on two threads: only one of them is the first.
void on_termination_signal(int number)
{
    const int saved_errno = errno;
    const std::int64_t now = monotonic_nanoseconds();
    std::int64_t first = kNoSignalYet;
    if (g_first_signal_at.compare_exchange_strong(first, now)) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_wake_write_end, &byte, 1);
    } else if (now - first >= std::chrono::nanoseconds(kSameRequestGrace).count()) {
        ::sigaction(number, &g_default_action, nullptr);
        ::raise(number);
    }
    errno = saved_errno;
}

// Qt's X11 platform ends the process with exit(1) as soon as it finds its connection to the display
// broken, at the next events it would read, and says so in a warning first, on the GUI thread. Nothing is
// written out then: the page's latest stored values and the queue's journal are left behind. That warning
// is the last moment at which the program can still end in order; the shutdown that follows reads no
// display events, and the broken connection's requests are dropped.
std::function<void(int)> g_end_now;
QtMessageHandler g_earlier_message_handler = nullptr;
bool g_display_lost = false;

bool display_connection_broken()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_earlier_message_handler)
        g_earlier_message_handler(type, context, message);
    // Xlib's own report of the same loss comes from inside Xlib, which may hold the display's lock there:
    // only Qt's report from its event processing is acted on.
    if (type != QtWarningMsg || g_display_lost || !message.startsWith(QLatin1String("The X11 connection broke (")))
        return;
    if (QThread::currentThread() != QCoreApplication::instance()->thread() || !display_connection_broken())
        return;
    g_display_lost = true;
    g_end_now(1);
}

} // namespace

void watch_termination(std::function<void()> quit, std::function<void(int)> end_now)
{
    g_end_now = std::move(end_now);
    g_earlier_message_handler = qInstallMessageHandler(on_message);

    int ends[2] = { -1, -1 };
    // Without the pipe the signals keep their default action; nothing else depends on it.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_wake_write_end = ends[1];
    auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(
        notifier, &QSocketNotifier::activated, notifier, [notifier, read_end = ends[0], quit = std::move(quit)] {
            char bytes[16];
            while (::read(read_end, bytes, sizeof bytes) > 0) { }
            notifier->setEnabled(false);
            quit();
        });

    g_default_action.sa_handler = SIG_DFL;
    sigemptyset(&g_default_action.sa_mask);
    struct sigaction action { };
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (const int number : kTerminationSignals)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (const int number : kTerminationSignals)
        ::sigaction(number, &action, nullptr);
}

#elif defined(Q_OS_WIN)

namespace {

// Qt answers WM_QUERYENDSESSION itself (yes: nothing here cancels a log-off). WM_ENDSESSION then says
// whether the session really ends; once it is answered the process may be ended at any moment, and
// Qt's own quit() in it has no time to take effect. So the program ends inside that message.
class SessionEndFilter final : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void(int)> end_now)
        : m_end_now(std::move(end_now))
    {
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "windows_generic_MSG" && type != "windows_dispatcher_MSG")
            return false;
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_ENDSESSION || msg->wParam == FALSE || !m_end_now)
            return false;
        // Every top-level window gets the message, and the shutdown pumps messages: the first one acts.
        auto end_now = std::exchange(m_end_now, nullptr);
        QCoreApplication::instance()->removeNativeEventFilter(this);
        end_now(0);
        return false;
    }

private:
    std::function<void(int)> m_end_now;
};

} // namespace

void watch_termination(std::function<void()>, std::function<void(int)> end_now)
{
    // Lives as long as the process: the program ends without unwinding.
    static auto* filter = new SessionEndFilter(std::move(end_now));
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

#else

void watch_termination(std::function<void()>, std::function<void(int)>)
{
}

#endif

} // namespace velkor::shell
