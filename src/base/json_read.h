#pragma once
// Typed reading of JSON values with the exact failure texts the web interface sees
// ("invalid type: floating point `60.0`, expected i64"). Shared by the command arguments and records.

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::json_read {

using Json = nlohmann::json;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// A float as the reader's descriptions write it: positional, shortest round trip, ".0" when integral.
std::string format_float(double value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

Result<std::string> read_string(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::optional<std::string>> read_optional_string(const Json& value);
Result<std::optional<std::int64_t>> read_optional_i64(const Json& value);

// Records read from an object (by exact key) or from an array (by position). A field is required
// unless its member is a std::optional.
template<typename R>
using FieldMember = std::variant<std::string R::*, std::int64_t R::*, bool R::*, std::optional<std::string> R::*,
    std::optional<std::int64_t> R::*>;

template<typename R>
struct Field {
    std::string_view name;
    FieldMember<R> member;
};

template<typename R, std::size_t N>
struct RecordSpec {
    std::string_view struct_name; // "EnqueueSegmentInput"
    std::array<Field<R>, N> fields;
};

namespace detail {

template<typename R>
bool is_required(const Field<R>& field)
{
    return field.member.index() <= 2;
}

template<typename R>
Result<void> read_field(const Json& value, const Field<R>& field, R& record)
{
    return std::visit(
        [&](auto member) -> Result<void> {
            using Member = std::remove_reference_t<decltype(record.*member)>;
            Result<Member> read = [&] {
                if constexpr (std::is_same_v<Member, std::string>)
                    return read_string(value);
                else if constexpr (std::is_same_v<Member, std::int64_t>)
                    return read_i64(value);
                else if constexpr (std::is_same_v<Member, bool>)
                    return read_bool(value);
                else if constexpr (std::is_same_v<Member, std::optional<std::string>>)
                    return read_optional_string(value);
                else
                    return read_optional_i64(value);
            }();
            if (!read)
                return fail(std::move(read).error());
            record.*member = std::move(read).value();
            return {};
        },
        field.member);
}

} // namespace detail

template<typename R, std::size_t N>
Result<R> read_record_object(const Json& object, const RecordSpec<R, N>& spec)
{
    R record {};
    std::array<bool, N> seen {};
    // nlohmann keeps object members sorted by key bytes, which is the visiting order we want.
    for (auto it = object.begin(); it != object.end(); ++it) {
        for (std::size_t k = 0; k < N; ++k) {
            if (spec.fields[k].name != it.key())
                continue;
            if (auto read = detail::read_field(it.value(), spec.fields[k], record); !read)
                return fail(std::move(read).error());
            seen[k] = true;
            break;
        }
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k] && detail::is_required(spec.fields[k]))
            return fail(missing_field(spec.fields[k].name));
    }
    return record;
}

template<typename R, std::size_t N>
Result<R> read_record_array(const Json& array, const RecordSpec<R, N>& spec)
{
    R record {};
    for (std::size_t k = 0; k < N; ++k) {
        if (k >= array.size()) {
            return fail(invalid_length(
                k, "struct " + std::string(spec.struct_name) + " with " + std::to_string(N) + " elements"));
        }
        if (auto read = detail::read_field(array[k], spec.fields[k], record); !read)
            return fail(std::move(read).error());
    }
    if (array.size() > N)
        return fail(invalid_length(array.size(), "fewer elements in array"));
    return record;
}

// An object goes to the object reader, an array to the array reader; any other kind is refused
// with the record itself as the expectation.
template<typename R, std::size_t N>
Result<R> read_record(const Json& value, const RecordSpec<R, N>& spec)
{
    if (value.is_object())
        return read_record_object(value, spec);
    if (value.is_array())
        return read_record_array(value, spec);
    return fail(invalid_type(value, "struct " + std::string(spec.struct_name)));
}

} // namespace velkor::json_read
