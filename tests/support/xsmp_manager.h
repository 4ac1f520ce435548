#pragma once
// An X session manager for the tests, on libSM's manager side: clients find it through SESSION_MANAGER
// and speak the session management protocol with it as with the desktop's own. Like a real manager it
// refuses a previous client id it never gave, asks a new client for a first local save, and ends the
// session as one does: a save for the shutdown (interaction granted when asked for, a second phase when
// asked for), then Die to every client once all have saved, or ShutdownCancelled to all when one failed or
// cancelled. It accepts local connections without authentication, where a desktop's asks for a cookie.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

class XsmpManager final {
public:
    XsmpManager();
    ~XsmpManager();
    XsmpManager(const XsmpManager&) = delete;
    XsmpManager& operator=(const XsmpManager&) = delete;

    // Listens and serves on a thread of its own; false (with `failure()` saying why) when it cannot listen.
    bool start();
    const std::string& failure() const { return m_failure; }
    // The value of SESSION_MANAGER that leads a client here.
    const std::string& address() const { return m_address; }

    // Waits up to `guard` until `count` clients have registered and finished their first save.
    bool wait_for_registered(std::size_t count, std::chrono::milliseconds guard);
    // Asks every client to save itself for a shutdown, then to die.
    void end_session();

    enum class Outcome { Running, Dying, Cancelled };
    // Waits up to `guard` until the session's end was decided, and answers the decision.
    Outcome wait_for_decision(std::chrono::milliseconds guard);
    // Waits up to `guard` until every client that registered has closed its connection.
    bool wait_for_all_closed(std::chrono::milliseconds guard);
    // What the clients told it, one line each ("save done: success", "close: <reason>", ...).
    std::vector<std::string> log();

    struct State;

private:
    bool wait(std::chrono::milliseconds guard, const std::function<bool()>& done);

    std::unique_ptr<State> m_state;
    std::thread m_thread;
    std::string m_failure;
    std::string m_address;
};

} // namespace velkor::testing
