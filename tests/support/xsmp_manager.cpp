/*
 * An X session manager for tests, built on SMlib and ICE, that runs on a thread of its own.
 * start() initialises SMlib, listens on local transports, publishes the listeners' network ids as
 * the address and starts serve(), which polls a wake pipe, the listeners and each accepted
 * connection. SMlib callbacks fire from IceProcessMessages on that thread and keep per-client
 * flags; end_session() wakes the thread to ask every registered client to save, then waits for all
 * saves and any phase 2 before sending Die or ShutdownCancelled. The test's thread meets the
 * manager only through the mutex-guarded log, registered count and outcome, and waits on the
 * condition variable.
 */
#include "support/xsmp_manager.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <utility>

namespace velkor::testing {

// One connected client; its address is the callback data SMlib hands back, so it must not move
// while the connection lives.
struct Client {
    XsmpManager::State* state { nullptr };
    SmsConn connection { nullptr };
    IceConn ice { nullptr };
    bool registered { false };
    // The save sent at registration finishes by counting the client as registered rather than
    // feeding a shutdown decision.
    bool first_save_done { false };
    // True from a SaveYourself being sent until its SaveYourselfDone arrives; a shutdown waits on
    // every registered client whose flag is set.
    bool saving { false };
    bool wants_phase2 { false };
    // A closed client stays in the list, so pointers to it stay valid, and every loop skips it.
    bool closed { false };
};

// The fields above the thread-only block are shared with the test's thread and touched only under
// the mutex.
struct XsmpManager::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    // Counts clients whose first save has finished, not those merely registered.
    std::size_t registered { 0 };
    Outcome outcome { Outcome::Running };
    bool stopping { false };
    bool end_requested { false };

    // Only the manager's thread touches these.
    int wake[2] { -1, -1 };
    int listen_count { 0 };
    IceListenObj* listeners { nullptr };
    // A std::list, so adding a client never moves the ones whose addresses SMlib already holds.
    std::list<Client> clients;
    bool ending { false };
    bool failed_or_cancelled { false };
    // Interaction is granted one client at a time, in the order of requests.
    std::deque<Client*> waiting_to_interact;
    Client* interacting { nullptr };

    // Every log line wakes all waiters, so each wait re-checks its condition.
    void note(const std::string& line)
    {
        std::lock_guard lock(mutex);
        log.push_back(line);
        changed.notify_all();
    }
};

namespace {

// SmsInitialize is given no manager data, so on_new_client finds the state here; start sets it and
// the destructor clears it.
XsmpManager::State* g_state = nullptr;

// Only clients on this machine's local transports get in.
Bool local_only(char* host_name)
{
    // Network ids begin with the transport, so "local/…" and "unix/…" pass and anything else, such
    // as "tcp/…", is refused.
    const bool local = std::strncmp(host_name, "local/", 6) == 0 || std::strncmp(host_name, "unix/", 5) == 0;
    return local ? True : False;
}

Client& client_of(SmPointer data)
{
    return *static_cast<Client*>(data);
}

void grant_next_interaction(XsmpManager::State& state)
{
    // Nothing is granted while another client holds the turn; the next one is granted when it is
    // done or forgotten.
    if (state.interacting || state.waiting_to_interact.empty())
        return;
    state.interacting = state.waiting_to_interact.front();
    state.waiting_to_interact.pop_front();
    SmsInteract(state.interacting->connection);
}

// Once every client has finished its save for the shutdown: phase 2 for those that asked, then the decision.
void decide_when_saved(XsmpManager::State& state)
{
    if (!state.ending)
        return;
    // With A saving and B done, the first loop returns on A; if A asks for phase 2 instead, A
    // alone gets SaveYourselfPhase2, and its later save done (saving false, wants_phase2 false)
    // reaches the decision.
    bool phase2 = false;
    for (Client& client : state.clients) {
        if (client.closed || !client.registered)
            continue;
        if (client.saving && !client.wants_phase2)
            return;
        phase2 = phase2 || client.wants_phase2;
    }
    if (phase2) {
        for (Client& client : state.clients) {
            if (client.wants_phase2) {
                client.wants_phase2 = false;
                SmsSaveYourselfPhase2(client.connection);
            }
        }
        return;
    }
    // Cleared before any message goes out, so the decision is made and sent once per shutdown.
    state.ending = false;
    const bool cancelled = state.failed_or_cancelled;
    for (Client& client : state.clients) {
        if (client.closed || !client.registered)
            continue;
        if (cancelled)
            SmsShutdownCancelled(client.connection);
        else
            SmsDie(client.connection);
    }
    // Published under the lock so wait_for_decision sees it.
    std::lock_guard lock(state.mutex);
    state.outcome = cancelled ? XsmpManager::Outcome::Cancelled : XsmpManager::Outcome::Dying;
    state.changed.notify_all();
}

Status on_register(SmsConn connection, SmPointer data, char* previous_id)
{
    Client& client = client_of(data);
    if (previous_id) {
        // It never gave this id: the client must register anew.
        client.state->note(std::string("register refused: ") + previous_id);
        std::free(previous_id);
        return 0;
    }
    char* id = SmsGenerateClientID(connection);
    if (!id)
        return 0;
    SmsRegisterClientReply(connection, id);
    std::free(id);
    client.registered = true;
    // Marked as saving because the first SaveYourself below is in flight.
    client.saving = true;
    client.state->note("registered");
    // A new client's first save, as the protocol asks of the manager.
    SmsSaveYourself(connection, SmSaveLocal, False, SmInteractStyleNone, False);
    return 1;
}

void on_interact_request(SmsConn, SmPointer data, int dialog_type)
{
    Client& client = client_of(data);
    client.state->note(dialog_type == SmDialogError ? "interact request: error" : "interact request: normal");
    client.state->waiting_to_interact.push_back(&client);
    grant_next_interaction(*client.state);
}

void on_interact_done(SmsConn, SmPointer data, Bool cancel_shutdown)
{
    Client& client = client_of(data);
    client.state->note(cancel_shutdown ? "interact done: cancel" : "interact done");
    // A cancel from any client turns the decision into ShutdownCancelled.
    if (cancel_shutdown)
        client.state->failed_or_cancelled = true;
    // Only the client holding the turn frees it; a done from another leaves the turn as it is.
    if (client.state->interacting == &client)
        client.state->interacting = nullptr;
    grant_next_interaction(*client.state);
}

void on_save_request(SmsConn, SmPointer data, int, Bool shutdown, int, Bool, Bool)
{
    // A client's own request to end the session is not this manager's to grant.
    client_of(data).state->note(shutdown ? "save request: shutdown" : "save request");
}

void on_phase2_request(SmsConn, SmPointer data)
{
    Client& client = client_of(data);
    client.state->note("phase 2 request");
    // Its saving flag stays true, so decide_when_saved lets it pass and sends phase 2 once the
    // others are done.
    client.wants_phase2 = true;
    decide_when_saved(*client.state);
}

void on_save_done(SmsConn, SmPointer data, Bool success)
{
    Client& client = client_of(data);
    client.state->note(success ? "save done: success" : "save done: failure");
    client.saving = false;
    // The first save only counts the client in and wakes wait_for_registered; it never decides a
    // shutdown.
    if (!client.first_save_done) {
        client.first_save_done = true;
        std::lock_guard lock(client.state->mutex);
        ++client.state->registered;
        client.state->changed.notify_all();
        return;
    }
    // A failed save, like a cancel, makes the session end as ShutdownCancelled.
    if (!success)
        client.state->failed_or_cancelled = true;
    decide_when_saved(*client.state);
}

void forget(Client& client)
{
    // The client is marked rather than erased, so its address and any pointer SMlib holds stay
    // valid.
    client.closed = true;
    auto& queue = client.state->waiting_to_interact;
    std::erase(queue, &client);
    if (client.state->interacting == &client)
        client.state->interacting = nullptr;
    SmsCleanUp(client.connection);
    IceSetShutdownNegotiation(client.ice, False);
    IceCloseConnection(client.ice);
    // A closed client no longer holds the decision back, so this may complete a pending shutdown.
    decide_when_saved(*client.state);
}

void on_close(SmsConn, SmPointer data, int count, char** reasons)
{
    Client& client = client_of(data);
    // The reasons are joined after "close:", for example "close: a b"; wait_for_all_closed counts
    // these lines.
    std::string line = "close:";
    for (int i = 0; i < count; ++i)
        line += std::string(" ") + reasons[i];
    SmFreeReasons(count, reasons);
    client.state->note(line);
    forget(client);
}

// Properties are not kept: set ones are freed, deletions ignored and a get answers with none.
void on_set_properties(SmsConn, SmPointer, int count, SmProp** properties)
{
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    std::free(properties);
}

void on_delete_properties(SmsConn, SmPointer, int count, char** names)
{
    SmFreeReasons(count, names);
}

void on_get_properties(SmsConn connection, SmPointer)
{
    SmsReturnProperties(connection, 0, nullptr);
}

// Each callback receives the new client's address as its data; the mask tells SMlib which
// callbacks are filled in.
Status on_new_client(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**)
{
    XsmpManager::State& state = *g_state;
    Client& client = state.clients.emplace_back();
    client.state = &state;
    client.connection = connection;
    client.ice = SmsGetIceConnection(connection);
    std::memset(callbacks, 0, sizeof *callbacks);
    callbacks->register_client = { on_register, &client };
    callbacks->interact_request = { on_interact_request, &client };
    callbacks->interact_done = { on_interact_done, &client };
    callbacks->save_yourself_request = { on_save_request, &client };
    callbacks->save_yourself_phase2_request = { on_phase2_request, &client };
    callbacks->save_yourself_done = { on_save_done, &client };
    callbacks->close_connection = { on_close, &client };
    callbacks->set_properties = { on_set_properties, &client };
    callbacks->delete_properties = { on_delete_properties, &client };
    callbacks->get_properties = { on_get_properties, &client };
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask
        | SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask
        | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask
        | SmsGetPropertiesProcMask;
    return 1;
}

void begin_the_end(XsmpManager::State& state)
{
    state.ending = true;
    // Cleared so a cancel from an earlier shutdown does not carry over.
    state.failed_or_cancelled = false;
    for (Client& client : state.clients) {
        if (client.closed || !client.registered)
            continue;
        client.saving = true;
        SmsSaveYourself(client.connection, SmSaveBoth, True, SmInteractStyleAny, False);
    }
    // With no registered client, nothing is saving, so the session ends as Dying at once.
    decide_when_saved(state);
}

void serve(XsmpManager::State& state)
{
    // Poll slots are laid out as the wake pipe, then each listener, then each connection in this
    // vector's order; later indexing relies on that.
    std::vector<pollfd> watched;
    // Every accepted connection, from its set-up on; a client's once the protocol has started on it.
    std::vector<IceConn> connections;
    for (;;) {
        watched.clear();
        watched.push_back({ state.wake[0], POLLIN, 0 });
        for (int i = 0; i < state.listen_count; ++i)
            watched.push_back({ IceGetListenConnectionNumber(state.listeners[i]), POLLIN, 0 });
        for (IceConn connection : connections)
            watched.push_back({ IceConnectionNumber(connection), POLLIN, 0 });
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(watched.data(), watched.size(), -1) < 0)
            continue;

        if (watched[0].revents) {
            char bytes[16];
            // Drained so the pipe does not stay readable and wake every poll.
            [[maybe_unused]] auto drained = ::read(state.wake[0], bytes, sizeof bytes);
            bool end = false;
            {
                std::lock_guard lock(state.mutex);
                // A stop wins over a pending end: the thread returns without starting one.
                if (state.stopping)
                    return;
                // Taken and cleared in one step, so each request starts at most one shutdown.
                end = std::exchange(state.end_requested, false);
            }
            if (end)
                begin_the_end(state);
        }
        std::vector<IceConn> still_open;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            IceConn connection = connections[i];
            if (!watched[1 + state.listen_count + i].revents) {
                still_open.push_back(connection);
                continue;
            }
            const auto processed = IceProcessMessages(connection, nullptr, nullptr);
            // Closed while its messages were processed (a client's close): the connection is gone.
            if (processed == IceProcessMessagesConnectionClosed)
                continue;
            Client* client = nullptr;
            for (Client& each : state.clients) {
                if (each.ice == connection && !each.closed)
                    client = &each;
            }
            // A rejected connection is one whose set-up failed, for instance because local_only
            // refused its host.
            if (processed == IceProcessMessagesIOError || IceConnectionStatus(connection) == IceConnectRejected) {
                if (client) {
                    // Its connection went without a close: the client ended or was ended.
                    state.note("lost");
                    forget(*client);
                } else {
                    IceSetShutdownNegotiation(connection, False);
                    IceCloseConnection(connection);
                }
                continue;
            }
            still_open.push_back(connection);
        }
        connections = std::move(still_open);
        // Accepted after the loop above, so a new connection gets its slot in the next round's
        // poll.
        for (int i = 0; i < state.listen_count; ++i) {
            if (!watched[1 + i].revents)
                continue;
            IceAcceptStatus status;
            if (IceConn connection = IceAcceptConnection(state.listeners[i], &status); connection)
                connections.push_back(connection);
        }
    }
}

} // namespace

XsmpManager::XsmpManager() = default;

bool XsmpManager::start()
{
    m_state = std::make_unique<State>();
    State& state = *m_state;
    // Set before anything can arrive, since on_new_client reads it; a failure below leaves
    // m_failure set and no thread started.
    g_state = &state;
    char error[256] = "";
    if (!SmsInitialize("velkor-tests", "1.0", on_new_client, nullptr, local_only, sizeof error, error)) {
        m_failure = std::string("SmsInitialize: ") + error;
        return false;
    }
    if (!IceListenForConnections(&state.listen_count, &state.listeners, sizeof error, error)) {
        m_failure = std::string("IceListenForConnections: ") + error;
        return false;
    }
    for (int i = 0; i < state.listen_count; ++i)
        IceSetHostBasedAuthProc(state.listeners[i], local_only);
    char* ids = IceComposeNetworkIdList(state.listen_count, state.listeners);
    m_address = ids ? ids : "";
    std::free(ids);
    if (::pipe(state.wake) != 0) {
        m_failure = "pipe failed";
        return false;
    }
    // The thread holds a reference to the State, which m_state keeps at one address until the
    // destructor has joined the thread.
    m_thread = std::thread([&state] { serve(state); });
    return true;
}

XsmpManager::~XsmpManager()
{
    if (!m_state)
        return;
    // The thread is stopped and joined before the clients are touched, since they belong to it;
    // the byte in the pipe wakes its poll.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->stopping = true;
        }
        [[maybe_unused]] auto woken = ::write(m_state->wake[1], "x", 1);
        m_thread.join();
    }
    // Clients still open are cleaned up here, without a shutdown negotiation.
    for (Client& client : m_state->clients) {
        if (!client.closed) {
            SmsCleanUp(client.connection);
            IceSetShutdownNegotiation(client.ice, False);
            IceCloseConnection(client.ice);
        }
    }
    if (m_state->listeners)
        IceFreeListenObjs(m_state->listen_count, m_state->listeners);
    for (int end : m_state->wake) {
        if (end >= 0)
            ::close(end);
    }
    g_state = nullptr;
}

bool XsmpManager::wait(std::chrono::milliseconds guard, const std::function<bool()>& done)
{
    std::unique_lock lock(m_state->mutex);
    // The condition is checked under the mutex; false means the guard ran out with it still false.
    return m_state->changed.wait_for(lock, guard, done);
}

bool XsmpManager::wait_for_registered(std::size_t count, std::chrono::milliseconds guard)
{
    return wait(guard, [&] { return m_state->registered >= count; });
}

void XsmpManager::end_session()
{
    {
        std::lock_guard lock(m_state->mutex);
        // The flag is set before the write, so the woken thread finds the request.
        m_state->end_requested = true;
    }
    [[maybe_unused]] auto woken = ::write(m_state->wake[1], "x", 1);
}

XsmpManager::Outcome XsmpManager::wait_for_decision(std::chrono::milliseconds guard)
{
    // When the guard runs out this returns Running.
    wait(guard, [&] { return m_state->outcome != Outcome::Running; });
    std::lock_guard lock(m_state->mutex);
    return m_state->outcome;
}

bool XsmpManager::wait_for_all_closed(std::chrono::milliseconds guard)
{
    // The clients list is the manager thread's: the log says what closed.
    return wait(guard, [&] {
        // Two registered clients with one "close:" line and one "lost" line count as all closed;
        // nothing counts until a client has registered.
        std::size_t gone = 0;
        for (const std::string& line : m_state->log)
            gone += line.starts_with("close:") || line == "lost";
        return gone >= m_state->registered && m_state->registered > 0;
    });
}

std::vector<std::string> XsmpManager::log()
{
    std::lock_guard lock(m_state->mutex);
    // A copy, taken under the lock, so the test reads it while the manager keeps logging.
    return m_state->log;
}

} // namespace velkor::testing
