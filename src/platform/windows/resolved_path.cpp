#include "platform/resolved_path.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace velkor::platform {

namespace fs = std::filesystem;

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What Win32 makes of a path before opening it: the current folder applied, "." and ".." removed, trailing
// dots and spaces trimmed. An extended-length path ("\\?\") comes back as it is, as the system opens it.
std::optional<std::wstring> full_path(const std::wstring& path)
{
    std::wstring full(MAX_PATH, L'\0');
    while (true) {
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return std::nullopt;
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// The final path of what `path` opens, every link on the way followed; the system's error when it opens
// nothing. No access is asked for, so neither sharing nor the file's own permissions stand in the way.
std::optional<std::wstring> final_path(const fs::path& path, DWORD& error)
{
    Handle handle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        error = GetLastError();
        return std::nullopt;
    }
    std::wstring final(MAX_PATH, L'\0');
    while (true) {
        DWORD length = GetFinalPathNameByHandleW(
            handle.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            error = GetLastError();
            return std::nullopt;
        }
        if (length < final.size()) {
            final.resize(length);
            return final;
        }
        final.resize(length);
    }
}

// "\\?\C:\..." as "C:\...", "\\?\UNC\server\share\..." as "\\server\share\...".
std::wstring ordinary_notation(std::wstring path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

std::optional<fs::path> resolve_path(const fs::path& path)
{
    if (path.empty())
        return std::nullopt;
    auto full = full_path(path.native());
    if (!full)
        return std::nullopt;
    // From the whole path back to its longest part that opens: the same open that reading the path makes.
    fs::path existing(*full);
    std::vector<fs::path> missing; // the deepest name first
    while (true) {
        DWORD error = 0;
        if (auto final = final_path(existing, error)) {
            fs::path resolved(ordinary_notation(std::move(*final)));
            if (missing.empty())
                return resolved;
            for (auto name = missing.rbegin(); name != missing.rend(); ++name)
                resolved /= *name;
            return resolved.lexically_normal();
        }
        // A name that is there and opens nothing (a dangling link, a reparse point the system cannot follow,
        // a loop) cannot be known; nor can anything after another failure.
        if (!is_missing(error) || GetFileAttributesW(existing.c_str()) != INVALID_FILE_ATTRIBUTES)
            return std::nullopt;
        fs::path parent = existing.parent_path();
        if (parent == existing)
            return std::nullopt; // the root itself does not open
        if (!existing.filename().empty())
            missing.push_back(existing.filename());
        existing = std::move(parent);
    }
}

} // namespace velkor::platform
