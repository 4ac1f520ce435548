#pragma once
// A framework plugin: a module name and the operations that a page calls as "plugin:<module>|<operation>".
// Operations run on the GUI thread; their answers may come later and from any thread.

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell {

class App;
class AnswerRelay;

// Where one call's answer goes: the calling page's bridge, the document that called, the call's number.
struct CallAddress {
    std::uint64_t bridge_id { 0 };
    QString document;
    int call_id { 0 };
};

// Answers one call exactly once, from any thread. Later answers are ignored; an answer for a window
// that has gone is dropped.
class Responder final {
public:
    Responder(std::shared_ptr<AnswerRelay> relay, CallAddress address);

    void resolve(const nlohmann::json& value) const;
    void resolve_json_text(std::string json_text) const;
    void reject(std::string text) const;

private:
    bool claim() const;

    std::shared_ptr<AnswerRelay> m_relay;
    CallAddress m_address;
    std::shared_ptr<std::atomic<bool>> m_answered;
};

// A page's event stream for a long operation, made by `__VELKOR_SHELL__.channel(callback)` and passed to
// the operation as an argument. Sending works from any thread; events for a window that has gone are dropped.
class Channel final {
public:
    Channel(std::shared_ptr<AnswerRelay> relay, std::uint64_t bridge_id, QString document, std::int64_t id);

    void send(const nlohmann::json& event) const;

private:
    std::shared_ptr<AnswerRelay> m_relay;
    std::uint64_t m_bridge_id { 0 };
    QString m_document;
    std::int64_t m_id { 0 };
};

struct OperationCall {
    App& app;
    std::string window_label; // the calling window
    nlohmann::json args; // the call's argument object
    Responder responder;
    std::shared_ptr<AnswerRelay> relay;
    CallAddress address;

    // The calling page's channel with the id that the caller passed (for example as `onEvent`).
    Channel channel(std::int64_t id) const { return Channel(relay, address.bridge_id, address.document, id); }
};

using Operation = std::function<void(OperationCall& call)>;

struct Plugin {
    std::string name;
    std::map<std::string, Operation, std::less<>> operations;
    // Runs once as the application starts, before the setup step: for what an earlier run left behind.
    std::function<void(App& app)> start {};
};

// Reading an operation's arguments, with the texts the commands use ("invalid args `label` for command
// `show`: ...").
class OperationArgs final {
public:
    OperationArgs(const nlohmann::json& args, std::string_view operation)
        : m_args(args)
        , m_operation(operation)
    {
    }

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<nlohmann::json> object(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    std::string failure(std::string_view key, const std::string& reason) const;

    const nlohmann::json& m_args;
    std::string_view m_operation;
};

} // namespace velkor::shell
