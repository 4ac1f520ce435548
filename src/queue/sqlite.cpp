/*
 * Wraps the sqlite3 C API in move-only owners. Connection::open checks that the path is UTF-8 and
 * opens a handle. Statement holds one prepared statement on that handle for binding, stepping and
 * typed column reads. Every failure comes back as a Result carrying either SQLite's code and
 * message, or code 0 and a text written here. execute and execute_batch are built on Statement,
 * and a Statement made by Statement::prepare must be destroyed before its Connection so that the
 * destructor's plain sqlite3_close can succeed.
 */
#include "queue/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace velkor::sqlite {

namespace {

// Turns sqlite3_column_type's result into the name used in error texts. Any other code,
// SQLITE_NULL included, reads as NULL.
const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

} // namespace

// Walks the text one sequence at a time. An ASCII byte advances by one. A lead byte fixes the
// length (2, 3 or 4) and its payload bits, and each continuation byte must match 10xxxxxx and adds
// six more bits. A stray continuation byte or an 0xF8–0xFF byte fails at once. The empty string is
// valid.
bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code_point = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code_point = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code_point = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code_point = byte & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end, such as a lone 0xE2 in the last position, fails here
        // before any byte past the view is read.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        static constexpr char32_t kMinimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
        // kMinimum is indexed by sequence length. C0 80 has length 2 and decodes to 0, below 0x80,
        // so it fails. F4 90 80 80 decodes to 0x110000 and fails the upper bound. ED A0 80 decodes
        // to 0xD800 and fails the surrogate range.
        if (code_point < kMinimum[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// --- Connection -----------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::string& utf8_path, int flags)
{
    // Failing input is reported as SQLITE_CANTOPEN even though SQLite was never called.
    if (!is_valid_utf8(utf8_path))
        return fail(Error { SQLITE_CANTOPEN, "the database path is not valid UTF-8" });
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(utf8_path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // The handle, when SQLite made one, carries the message; without one only the code is known.
        Error error { code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code) };
        // Error's message is a std::string, so the text was copied before this close frees a
        // half-made handle; closing a null handle does nothing.
        sqlite3_close(db);
        return fail(std::move(error));
    }
    return Connection(db);
}

// Leaves the source null, so its destructor's close has nothing to release.
Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
{
}

// The current handle is closed before another is taken over. The self check keeps a handle from
// being closed and then kept.
Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        sqlite3_close(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    // Every statement is finalized by its own destructor first, so a plain close succeeds.
    sqlite3_close(m_db);
}

void Connection::close()
{
    // Nulling the member makes the destructor's later close a no-op.
    sqlite3_close(std::exchange(m_db, nullptr));
}

void Connection::enable_extended_result_codes()
{
    // With this set, SQLite reports extended result codes, and Error.code carries them.
    sqlite3_extended_result_codes(m_db, 1);
}

void Connection::set_busy_timeout(int milliseconds)
{
    // While the database is locked, SQLite keeps retrying for up to this many milliseconds before
    // reporting SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, milliseconds);
}

Error Connection::last_error(int code) const
{
    // Reads the connection's current message, so it must be called before another call on this
    // connection replaces it.
    return Error { code, sqlite3_errmsg(m_db) };
}

// Prepares one statement at a time from the remaining text and steps each until Done, dropping any
// rows. The first failure stops the batch, and statements that already ran stay applied. Empty
// text succeeds without preparing anything.
Result<void> Connection::execute_batch(std::string_view sql)
{
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // The byte count is passed, so the text need not end in a NUL. The tail returned marks
        // where the next statement begins.
        int code = sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next), &raw, &tail);
        if (code != SQLITE_OK)
            return fail(last_error(code));
        next = tail;
        if (raw == nullptr) // only whitespace or a comment was left
            continue;
        // Owning the raw statement here means it is finalized on every exit, early failure returns
        // included.
        Statement statement(m_db, raw);
        for (;;) {
            auto step = statement.step();
            if (!step)
                return fail(std::move(step).error());
            if (*step == Statement::Step::Done)
                break;
        }
    }
    return {};
}

Result<void> Connection::execute(std::string_view sql, std::initializer_list<Value> values)
{
    auto statement = Statement::prepare(*this, sql);
    if (!statement)
        return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(values); !bound)
        return bound;
    auto step = statement->step();
    if (!step)
        return fail(std::move(step).error());
    // Only the first step is taken. A statement that yields a row is reported with code 0, after
    // it has already run that far.
    if (*step == Statement::Step::Row)
        return fail(Error { 0, "the statement returned a row where none was expected" });
    return {};
}

// --- Statement ------------------------------------------------------------------------------------

Result<Statement> Statement::prepare(const Connection& connection, std::string_view sql)
{
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Only the first statement is compiled, and tail points just past it.
    int code = sqlite3_prepare_v2(connection.raw(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (code != SQLITE_OK)
        return fail(connection.last_error(code));
    // The handle is null when the text is empty or holds only whitespace or comments.
    if (raw == nullptr)
        return fail(Error { 0, "the statement text holds no statement" });
    // The statement is wrapped before the trailing check, so returning that failure still
    // finalizes it.
    Statement statement(connection.raw(), raw);
    // Only spaces, tabs, CR, LF and semicolons may follow. "SELECT 1; " passes, while "SELECT 1;
    // SELECT 2" fails, and so does a trailing SQL comment.
    for (const char* rest = tail; rest < sql.data() + sql.size(); ++rest) {
        if (*rest != ' ' && *rest != '\n' && *rest != '\t' && *rest != '\r' && *rest != ';')
            return fail(Error { 0, "the statement text holds more than one statement" });
    }
    return statement;
}

// The connection handle is only borrowed, for messages, so it is copied; the statement handle is
// taken.
Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db)
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_db = other.m_db;
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

// Checks the count before binding anything. A statement with ?1 and ?2 given three values fails
// with code 0. Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the text at bind
// time, so the views held in Value only need to live through this call.
Result<void> Statement::bind_all(std::initializer_list<Value> values)
{
    int expected = sqlite3_bind_parameter_count(m_statement);
    if (static_cast<std::size_t>(expected) != values.size()) {
        return fail(Error { 0,
            "the statement takes " + std::to_string(expected) + " parameters but " + std::to_string(values.size())
                + " were given" });
    }
    int index = 1;
    for (const Value& value : values) {
        int code = std::visit(
            [&](const auto& held) {
                using Held = std::decay_t<decltype(held)>;
                // NULL for an empty Value, a 64-bit integer for a number, and UTF-8 text for a
                // string view.
                if constexpr (std::is_same_v<Held, std::monostate>)
                    return sqlite3_bind_null(m_statement, index);
                else if constexpr (std::is_same_v<Held, std::int64_t>)
                    return sqlite3_bind_int64(m_statement, index, held);
                else
                    return sqlite3_bind_text64(
                        m_statement, index, held.data(), held.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            value.get());
        if (code != SQLITE_OK)
            return fail(Error { code, sqlite3_errmsg(m_db) });
        ++index;
    }
    return {};
}

Result<Statement::Step> Statement::step()
{
    // Any code other than ROW or DONE is a failure, reported with the connection's message.
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return Step::Row;
    if (code == SQLITE_DONE)
        return Step::Done;
    return fail(Error { code, sqlite3_errmsg(m_db) });
}

void Statement::reset()
{
    // Resetting rewinds the statement, and clearing sets every parameter back to NULL, so the next
    // run must bind again.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int Statement::column_count() const
{
    return sqlite3_column_count(m_statement);
}

// Builds a text such as "column 2 (name) holds TEXT where INTEGER was expected". A missing column
// name shows as "?".
Error Statement::storage_class_error(int column, std::string_view expected) const
{
    const char* name = sqlite3_column_name(m_statement, column);
    return Error { 0,
        "column " + std::to_string(column) + " (" + (name ? name : "?") + ") holds "
            + storage_class_name(sqlite3_column_type(m_statement, column)) + " where " + std::string(expected)
            + " was expected" };
}

Result<std::int64_t> Statement::column_integer(int column) const
{
    // The storage class must be INTEGER. REAL, or TEXT that holds digits, fails instead of being
    // converted.
    if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER)
        return fail(storage_class_error(column, "INTEGER"));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

Result<std::string> Statement::column_text(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT)
        return fail(storage_class_error(column, "TEXT"));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    // The byte count is read after the text, so it measures the UTF-8 form. It keeps any embedded
    // NUL bytes. A null pointer for empty text becomes "".
    std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    // SQLite does not enforce UTF-8 in stored text, so each read is checked.
    if (!is_valid_utf8(text)) {
        const char* name = sqlite3_column_name(m_statement, column);
        return fail(Error { 0,
            "column " + std::to_string(column) + " (" + (name ? name : "?") + ") holds text that is not valid UTF-8" });
    }
    return text;
}

Result<std::optional<std::int64_t>> Statement::column_optional_integer(int column) const
{
    // NULL gives an empty optional. Any other class that is not INTEGER still fails through
    // column_integer.
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::optional<std::int64_t>();
    auto value = column_integer(column);
    if (!value)
        return fail(std::move(value).error());
    return std::optional<std::int64_t>(*value);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const
{
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::optional<std::string>();
    auto value = column_text(column);
    if (!value)
        return fail(std::move(value).error());
    return std::optional<std::string>(std::move(value).value());
}

// Goes through column_integer, so NULL or TEXT fails. A stored 2 gives true and 0 gives false.
Result<bool> Statement::column_flag(int column) const
{
    auto value = column_integer(column);
    if (!value)
        return fail(std::move(value).error());
    return *value != 0;
}

} // namespace velkor::sqlite
