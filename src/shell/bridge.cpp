/*
 * The native side of the page bridge. Each window's Bridge is registered on its web channel and
 * takes calls from the page's current document. Names with the operation prefix go to
 * App::call_operation; all other names are queued through App::call_command. Answers travel back
 * through the shared AnswerRelay, addressed by bridge id, document token and call id.
 * deliver_answer and deliver_event emit the signals that the channel-world script filters by its
 * document token. Responder lets only the first answer of a call through, OperationArgs reads
 * typed arguments with uniform failure texts, and the two script builders produce the scripts that
 * join a page to the bridge over a private message port.
 */
#include "shell/bridge.h"

#include "base/json_read.h"
#include "shell/answer_relay.h"
#include "shell/app.h"
#include "shell/internal_origin.h"

#include <nlohmann/json.hpp>

#include <QJsonArray>
#include <QJsonObject>
#include <QPromise>
#include <QWebEnginePage>

#include <chrono>
#include <future>
#include <thread>

namespace velkor::shell {

namespace {

// A name such as "plugin:x" counts as a framework operation; a name without this exact prefix,
// such as "greet", goes to the commands.
constexpr std::string_view kOperationPrefix = "plugin:";

// Builds the object the channel-world script expects: {"failure": text} when the credential store
// gave no key, otherwise {"key": [...]} with one integer per byte, so the bytes 0x01 0xff become
// [1, 255].
QJsonObject session_key_answer(const SessionKey& session_key)
{
    // With no key, only the failure text is sent and no "key" member exists, so the page script
    // takes its failure branch.
    if (!session_key.key)
        return { { QStringLiteral("failure"), QString::fromStdString(session_key.failure) } };
    // Numbers, not text: the channel's world can wipe an array, never a string.
    QJsonArray bytes;
    for (const std::uint8_t byte : *session_key.key)
        bytes.append(int(byte));
    return { { QStringLiteral("key"), bytes } };
}

// A future that holds its answer already (QtFuture's own helper for this changes name across Qt 6).
QFuture<QJsonObject> ready_answer(QJsonObject answer)
{
    // Started, given its one result and finished before it is returned, so the future is already
    // complete and the channel can send the value at once.
    QPromise<QJsonObject> promise;
    promise.start();
    promise.addResult(std::move(answer));
    promise.finish();
    return promise.future();
}

} // namespace

// Copies of a Responder share one flag through the shared_ptr, so whichever copy answers first
// wins and the others stay silent.
Responder::Responder(std::shared_ptr<AnswerRelay> relay, CallAddress address)
    : m_relay(std::move(relay))
    , m_address(std::move(address))
    , m_answered(std::make_shared<std::atomic<bool>>(false))
{
}

bool Responder::claim() const
{
    // exchange returns the old value: the first caller sees false and may answer, and every later
    // caller sees true and gets false.
    return !m_answered->exchange(true);
}

// Success payloads are JSON text; a value of 42 reaches the page as "42" and is parsed there by
// JSON.parse.
void Responder::resolve(const nlohmann::json& value) const
{
    if (claim())
        m_relay->answer(m_address, true, value.dump());
}

void Responder::resolve_json_text(std::string json_text) const
{
    if (claim())
        m_relay->answer(m_address, true, std::move(json_text));
}

// A rejection carries plain text, not JSON, which the page script passes to reject unparsed.
void Responder::reject(std::string text) const
{
    if (claim())
        m_relay->answer(m_address, false, std::move(text));
}

// Addresses a stream of events to one channel id handed out by the page's channel() within one
// document of one bridge.
Channel::Channel(std::shared_ptr<AnswerRelay> relay, std::uint64_t bridge_id, QString document, std::int64_t id)
    : m_relay(std::move(relay))
    , m_bridge_id(bridge_id)
    , m_document(std::move(document))
    , m_id(id)
{
}

void Channel::send(const nlohmann::json& event) const
{
    // Each event is dumped to JSON text here; the page script drops an event whose payload fails
    // to parse.
    m_relay->send_event(m_bridge_id, m_document, m_id, event.dump());
}

const nlohmann::json* OperationArgs::find(std::string_view key) const
{
    // Arguments that are not an object, such as an array or null, have no keys, so required
    // readers report a missing key and optional readers report absence.
    if (!m_args.is_object())
        return nullptr;
    auto found = m_args.find(key);
    return found == m_args.end() ? nullptr : &*found;
}

std::string OperationArgs::failure(std::string_view key, const std::string& reason) const
{
    // For key "width" of operation "resize" the text begins "invalid args `width` for command
    // `resize`: " and the reason follows.
    return "invalid args `" + std::string(key) + "` for command `" + std::string(m_operation) + "`: " + reason;
}

Result<std::string> OperationArgs::text(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value)
        return fail(failure(key, "command " + std::string(m_operation) + " missing required key " + std::string(key)));
    auto read = json_read::read_string(*value);
    if (!read)
        return fail(failure(key, read.error()));
    return read;
}

Result<std::optional<std::string>> OperationArgs::optional_text(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    // Both an absent key and an explicit null give an empty optional; any other non-string value
    // is a failure, not an absence.
    if (!value || value->is_null())
        return std::optional<std::string>();
    auto read = json_read::read_string(*value);
    if (!read)
        return fail(failure(key, read.error()));
    return std::optional<std::string>(std::move(read).value());
}

Result<bool> OperationArgs::boolean(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value)
        return fail(failure(key, "command " + std::string(m_operation) + " missing required key " + std::string(key)));
    auto read = json_read::read_bool(*value);
    if (!read)
        return fail(failure(key, read.error()));
    return read;
}

Result<std::optional<bool>> OperationArgs::optional_boolean(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value || value->is_null())
        return std::optional<bool>();
    auto read = json_read::read_bool(*value);
    if (!read)
        return fail(failure(key, read.error()));
    return std::optional<bool>(read.value());
}

Result<std::optional<std::int64_t>> OperationArgs::optional_integer(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::int64_t>();
    // Integer reading and its range rules are left to json_read::read_i64, so an out-of-range
    // value fails with that reader's text.
    auto read = json_read::read_i64(*value);
    if (!read)
        return fail(failure(key, read.error()));
    return std::optional<std::int64_t>(read.value());
}

Result<std::optional<double>> OperationArgs::optional_number(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value || value->is_null())
        return std::optional<double>();
    // Any JSON number is accepted, integer or floating; an integer 3 is read as 3.0.
    if (!value->is_number())
        return fail(failure(key, json_read::invalid_type(*value, "f64")));
    return std::optional<double>(value->get<double>());
}

Result<nlohmann::json> OperationArgs::object(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    if (!value)
        return fail(failure(key, "command " + std::string(m_operation) + " missing required key " + std::string(key)));
    // The object is returned as a copy, so the caller may change it freely.
    if (!value->is_object())
        return fail(failure(key, json_read::invalid_type(*value, "a map")));
    return *value;
}

// attach registers this bridge with the relay and yields the id that addresses its answers, events
// and resources.
Bridge::Bridge(App& app, std::string window_label, QWebEnginePage& page)
    : m_app(app)
    , m_window_label(std::move(window_label))
    , m_page(page)
    , m_relay(app.relay())
    , m_id(m_relay->attach(this))
{
}

Bridge::~Bridge()
{
    // After detaching, every resource that any document of this bridge still holds is closed, as
    // App promises for a window that goes.
    m_relay->detach(m_id);
    m_app.close_resources_of(m_id);
}

// The signal goes to every document's script; only the one whose token matches the document string
// forwards it to its page.
void Bridge::deliver_answer(const QString& document, int call_id, bool ok, const QString& payload)
{
    Q_EMIT answered(document, call_id, ok, payload);
}

void Bridge::deliver_event(const QString& document, double channel, const QString& payload)
{
    Q_EMIT channelEvent(document, channel, payload);
}

void Bridge::call(const QString& document, int id, const QString& name, const QString& args)
{
    // The page's own call id together with the bridge id and document token lets the answer find
    // the right promise, even across documents.
    const CallAddress address { m_id, document, id };
    const std::string key = name.toStdString();
    // The transport exists only in the main frame; what shows there must be the internal origin.
    if (!is_internal_origin(m_page.url())) {
        // Refused calls are answered rather than dropped, so the page's promise settles with a
        // rejection.
        m_relay->answer(address, false, "Command " + key + " refused: the page is not on the internal origin");
        return;
    }
    // The main frame shows one document at a time: one that calls means the one before it has gone.
    m_app.document_calls(m_id, document);
    // With exceptions off, malformed text yields a discarded value instead of throwing; the page
    // sends 'null' for undefined arguments, which parses.
    nlohmann::json arguments = nlohmann::json::parse(args.toStdString(), nullptr, false);
    if (arguments.is_discarded()) {
        m_relay->answer(address, false, "invalid args for command `" + key + "`: the arguments are not JSON");
        return;
    }
    // The full name, prefix included, is passed on to both routes.
    if (std::string_view(key).starts_with(kOperationPrefix))
        m_app.call_operation(key, m_window_label, std::move(arguments), address);
    else
        m_app.call_command(key, std::move(arguments), address);
}

// Registering the future type once per process lets the channel hold the reply until the future
// completes.
QFuture<QJsonObject> Bridge::sessionKey()
{
    // The web channel sends a future's value once it is ready; it takes the future through this conversion.
    static const int registered = qRegisterMetaType<QFuture<QJsonObject>>();
    (void)registered;
    // The same origin check as call(), but answered in the shape the script expects for a key,
    // with a failure member.
    if (!is_internal_origin(m_page.url()))
        return ready_answer(
            { { QStringLiteral("failure"), QStringLiteral("the page is not on the internal origin") } });
    const std::shared_future<SessionKey>& pending = m_app.pending_session_key();
    // A zero wait only tests readiness; a key read before the page asks is answered without
    // starting a thread.
    if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return ready_answer(session_key_answer(pending.get()));
    // A locked keyring answers once a person has dealt with its prompt: a thread waits for the key, and
    // the program stays responsive (and can be ended) meanwhile. It holds nothing of this bridge's.
    QPromise<QJsonObject> promise;
    // The future is taken before the promise is moved into the thread, so the caller keeps a
    // handle to the result.
    QFuture<QJsonObject> answer = promise.future();
    promise.start();
    // The thread captures its own copy of the shared future; pending.get() blocks only that thread
    // until the credential store answers.
    std::thread([pending, promise = std::move(promise)]() mutable {
        promise.addResult(session_key_answer(pending.get()));
        promise.finish();
    }).detach();
    return answer;
}

// The web channel's client library is placed inside the function at %1, so QWebChannel stays local
// to this script and its world.
QString bridge_channel_script(const QString& channel_library)
{
    // The web channel lives in this world alone: the page's own world never sees its transport. The page
    // gets one private message port to it, posted once to its own window.
    static const char* const kTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || window.location.origin !== 'app://localhost') return;
  if (!window.qt || !window.qt.webChannelTransport) return;

%1

  var documentToken = Array.prototype.join.call(crypto.getRandomValues(new Uint32Array(4)), '-');
  var pipe = new MessageChannel();
  var port = pipe.port1;
  var native = null;
  var waiting = [];

  new QWebChannel(window.qt.webChannelTransport, function (webChannel) {
    native = webChannel.objects.velkor;
    // The session key's bytes come over the channel, never in a script's source, and become a key that
    // cannot be exported here: the page's world gets the key object only, and the bytes are wiped.
    native.sessionKey(function (answer) {
      function hand(message) { message.kind = 'sessionKey'; port.postMessage(message); }
      if (!answer || !Array.isArray(answer.key)) { hand({ failure: String(answer && answer.failure) }); return; }
      var raw = Uint8Array.from(answer.key);
      answer.key.fill(0);
      crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt'])
        .then(function (key) { hand({ key: key }); }, function (error) { hand({ failure: String(error) }); })
        .finally(function () { raw.fill(0); });
    });
    native.answered.connect(function (token, id, ok, payload) {
      if (token === documentToken) port.postMessage({ kind: 'answer', id: id, ok: ok, payload: payload });
    });
    native.channelEvent.connect(function (token, id, payload) {
      if (token === documentToken) port.postMessage({ kind: 'event', id: id, payload: payload });
    });
    var queued = waiting;
    waiting = null;
    queued.forEach(function (call) { native.call(documentToken, call.id, call.name, call.args); });
  });

  port.onmessage = function (event) {
    var call = event.data;
    if (waiting) waiting.push(call); else native.call(documentToken, call.id, call.name, call.args);
  };
  window.postMessage({ velkorShellPort: true }, window.location.origin, [pipe.port2]);
})();
)JS";
    // QString::arg fills the template's %1 with the library text.
    return QString::fromUtf8(kTemplate).arg(channel_library);
}

// Builds the main-world script that exposes invoke, channel, windowLabel and sessionKey as a
// frozen, non-configurable window property.
QString bridge_page_script(std::string_view window_label)
{
    // Dumping the label as JSON makes it a quoted script literal, so main becomes "main"; invalid
    // UTF-8 is replaced rather than throwing.
    const QString label = QString::fromStdString(
        nlohmann::json(std::string(window_label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    static const char* const kTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || window.location.origin !== 'app://localhost') return;

  var windowLabel = %1;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextChannel = 1;
  var port = null;
  var waiting = [];

  function receive(event) {
    var message = event.data;
    if (message.kind === 'answer') {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (!message.ok) { call.reject(message.payload); return; }
      var value;
      try { value = JSON.parse(message.payload); } catch (error) { call.reject(String(error)); return; }
      call.resolve(value);
    } else if (message.kind === 'event') {
      var callback = listeners.get(message.id);
      if (!callback) return;
      var data;
      try { data = JSON.parse(message.payload); } catch (error) { return; }
      try { callback(data); } catch (error) { console.error(error); }
    } else if (message.kind === 'sessionKey') {
      if (message.key) keyArrived.resolve(message.key); else keyArrived.reject(message.failure);
    }
  }

  // Registered before any script of the page: the port is taken here and never reaches the page.
  function takePort(event) {
    if (event.source !== window || !event.data || event.data.velkorShellPort !== true || !event.ports[0]) return;
    event.stopImmediatePropagation();
    removeEventListener('message', takePort, true);
    port = event.ports[0];
    port.onmessage = receive;
    var queued = waiting;
    waiting = null;
    queued.forEach(function (call) { port.postMessage(call); });
  }
  addEventListener('message', takePort, true);

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (error) { reject(String(error)); return; }
      if (text === undefined) text = 'null';
      var call = { id: nextCall++, name: String(name), args: text };
      pending.set(call.id, { resolve: resolve, reject: reject });
      if (waiting) waiting.push(call); else port.postMessage(call);
    });
  }

  function channel(callback) {
    var id = nextChannel++;
    listeners.set(id, callback);
    return id;
  }

  // The channel's world hands the key over the port as a key object that cannot be exported, or the
  // credential store's text when there is none.
  var keyArrived = {};
  var sessionKeyPromise = new Promise(function (resolve, reject) {
    keyArrived.resolve = resolve;
    keyArrived.reject = reject;
  });
  sessionKeyPromise.catch(function () {});

  function sessionKey() {
    return sessionKeyPromise;
  }

  Object.defineProperty(window, '__VELKOR_SHELL__', {
    value: Object.freeze({ invoke: invoke, channel: channel, windowLabel: windowLabel, sessionKey: sessionKey }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";
    // The quoted label takes the place of %1, the template's only placeholder.
    return QString::fromUtf8(kTemplate).arg(label);
}

} // namespace velkor::shell
