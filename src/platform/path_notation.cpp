#include "platform/path_notation.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace velkor::platform {

namespace {

// A path taken apart for the guard's comparison: its root (none on POSIX; on Windows a drive "c:" or a
// share "\\server\share", lower-cased), whether a separator follows that root, and its names.
struct PathParts {
    std::string root;
    bool rooted { false };
    std::vector<std::string_view> names;
};

bool is_windows_separator(char c)
{
    return c == '\\' || c == '/';
}

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

bool starts_with_drive(std::string_view text)
{
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The names of `text`; doubled separators leave no empty name.
template<typename IsSeparator>
std::vector<std::string_view> split_names(std::string_view text, IsSeparator is_separator)
{
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || is_separator(text[at])) {
            if (at > start)
                names.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return names;
}

// The length of the name at the front of `text`, up to a separator.
std::size_t first_name_length(std::string_view text)
{
    return static_cast<std::size_t>(std::find_if(text.begin(), text.end(), is_windows_separator) - text.begin());
}

// "server\share" at the front of `rest` becomes the root "\\server\share"; false when either is missing.
bool take_share(std::string_view& rest, PathParts& parts)
{
    const std::size_t server_length = first_name_length(rest);
    if (server_length == 0 || server_length == rest.size())
        return false;
    const std::string_view server = rest.substr(0, server_length);
    rest.remove_prefix(server_length + 1);
    const std::size_t share_length = first_name_length(rest);
    if (share_length == 0)
        return false;
    parts.root = "\\\\" + lower_ascii(server) + "\\" + lower_ascii(rest.substr(0, share_length));
    rest.remove_prefix(share_length);
    parts.rooted = true;
    return true;
}

// Drive letters and shares in the ordinary notation and in the extended-length one ("\\?\C:\",
// "\\?\UNC\server\share\"), which canonical resolution may add; anything else after "\\?\" or "\\.\"
// (volumes, devices) is a root of its own. nullopt when a share lacks its server or its name.
std::optional<PathParts> windows_parts(std::string_view text)
{
    PathParts parts;
    std::string_view rest = text;
    if (rest.size() >= 2 && is_windows_separator(rest[0]) && is_windows_separator(rest[1])) {
        if (rest.size() >= 4 && (rest[2] == '?' || rest[2] == '.') && is_windows_separator(rest[3])) {
            const bool extended = rest[2] == '?';
            rest.remove_prefix(4);
            if (extended && starts_with_drive(rest)) {
                parts.root = lower_ascii(rest.substr(0, 2));
                rest.remove_prefix(2);
            } else if (extended && rest.size() >= 4 && lower_ascii(rest.substr(0, 3)) == "unc"
                && is_windows_separator(rest[3])) {
                rest.remove_prefix(4);
                if (!take_share(rest, parts))
                    return std::nullopt;
            } else {
                const std::size_t length = first_name_length(rest);
                if (length == 0)
                    return std::nullopt;
                parts.root = (extended ? "\\\\?\\" : "\\\\.\\") + lower_ascii(rest.substr(0, length));
                rest.remove_prefix(length);
            }
        } else {
            rest.remove_prefix(2);
            if (!take_share(rest, parts))
                return std::nullopt;
        }
    } else if (starts_with_drive(rest)) {
        parts.root = lower_ascii(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    parts.rooted = parts.rooted || (!rest.empty() && is_windows_separator(rest[0]));
    parts.names = split_names(rest, is_windows_separator);
    // Windows trims trailing dots and spaces from names, so ". ." or ".. " may still climb.
    for (std::string_view name : parts.names) {
        if (name.find_first_not_of(". ") == std::string_view::npos)
            return std::nullopt;
    }
    return parts;
}

std::optional<PathParts> posix_parts(std::string_view text)
{
    PathParts parts;
    parts.rooted = !text.empty() && text[0] == '/';
    parts.names = split_names(text, [](char c) { return c == '/'; });
    for (std::string_view name : parts.names) {
        if (name == "." || name == "..")
            return std::nullopt;
    }
    return parts;
}

} // namespace

bool path_is_within(std::string_view path, std::string_view folder, PathNotation notation)
{
    const auto parts_of = notation == PathNotation::Windows ? windows_parts : posix_parts;
    const auto path_parts = parts_of(path);
    const auto folder_parts = parts_of(folder);
    if (!path_parts || !folder_parts)
        return false;
    if (path_parts->root != folder_parts->root || path_parts->rooted != folder_parts->rooted)
        return false;
    if (path_parts->names.size() < folder_parts->names.size())
        return false;
    return std::equal(folder_parts->names.begin(), folder_parts->names.end(), path_parts->names.begin());
}

} // namespace velkor::platform
