#pragma once
// A small RAII layer over the sqlite3 C API: one connection, prepared statements, positional
// parameters and typed column reads. Every failure is a value carrying SQLite's own message.

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velkor::sqlite {

// A failure reported by SQLite (its extended result code and the connection's message), or found
// by this layer itself (code 0 and a short description).
struct Error {
    int code { 0 };
    std::string message;

    const std::string& display_text() const { return message; }
};

template<typename T>
using Result = velkor::Result<T, Error>;

// One bound parameter. Texts are referenced, not copied: the value must outlive the binding call.
class Value {
public:
    Value(std::nullptr_t) { }
    Value(std::int64_t number)
        : m_value(number)
    {
    }
    Value(std::string_view text)
        : m_value(text)
    {
    }
    Value(const std::string& text)
        : m_value(std::string_view(text))
    {
    }
    Value(const char* text)
        : m_value(std::string_view(text))
    {
    }
    Value(const std::optional<std::string>& text)
    {
        if (text)
            m_value = std::string_view(*text);
    }
    Value(const std::optional<std::int64_t>& number)
    {
        if (number)
            m_value = *number;
    }

    const std::variant<std::monostate, std::int64_t, std::string_view>& get() const { return m_value; }

private:
    std::variant<std::monostate, std::int64_t, std::string_view> m_value;
};

class Connection final {
public:
    // `flags` are SQLite's SQLITE_OPEN_* bits. The path must be UTF-8.
    static Result<Connection> open(const std::string& utf8_path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Closes the database now; the connection is unusable afterwards.
    void close();

    void enable_extended_result_codes();
    void set_busy_timeout(int milliseconds);

    // Runs every statement of a multi-statement text in turn, each to completion; rows are ignored.
    Result<void> execute_batch(std::string_view sql);
    // Prepares, binds and runs one statement that must not return rows.
    Result<void> execute(std::string_view sql, std::initializer_list<Value> values = {});

    // The error for the last failing call on this connection, with SQLite's message.
    Error last_error(int code) const;
    sqlite3* raw() const { return m_db; }

private:
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    sqlite3* m_db { nullptr };
};

class Statement final {
public:
    enum class Step { Row, Done };

    static Result<Statement> prepare(const Connection& connection, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds ?1, ?2, ... in order; the count must match the statement's parameters exactly.
    Result<void> bind_all(std::initializer_list<Value> values);
    Result<Step> step();
    // Makes the statement ready to run again and drops its bindings.
    void reset();

    // Column reads of the current row, each checking the value's storage class.
    int column_count() const;
    Result<std::int64_t> column_integer(int column) const;
    Result<std::string> column_text(int column) const;
    Result<std::optional<std::int64_t>> column_optional_integer(int column) const;
    Result<std::optional<std::string>> column_optional_text(int column) const;
    // An INTEGER read as a flag: anything but 0 is true.
    Result<bool> column_flag(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* statement)
        : m_db(db)
        , m_statement(statement)
    {
    }
    Error storage_class_error(int column, std::string_view expected) const;

    sqlite3* m_db { nullptr };
    sqlite3_stmt* m_statement { nullptr };
};

bool is_valid_utf8(std::string_view text);

} // namespace velkor::sqlite
