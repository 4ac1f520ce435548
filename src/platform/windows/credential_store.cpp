#include "platform/credential_store.h"

#include "platform/windows/text.h"

#include <windows.h>
#include <wincred.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::platform {

namespace {

using windows::widen;

// "<user>.<service>": the form that finds credentials written by earlier runs.
std::wstring target_name(std::string_view service, std::string_view user)
{
    return widen(user) + L"." + widen(service);
}

std::string store_failure_text(DWORD code)
{
    switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION:
        return "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_INVALID_PARAMETER:
        return "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS:
        return "Platform secure storage failure: Windows ERROR_INVALID_FLAGS";
    case ERROR_BAD_USERNAME:
        return "Platform secure storage failure: Windows ERROR_BAD_USERNAME";
    case ERROR_NOT_FOUND:
        return "No matching entry found in secure storage";
    default:
        return "Platform secure storage failure: Windows error code " + std::to_string(code);
    }
}

// UTF-16LE bytes to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> utf8_from_utf16le(const BYTE* bytes, DWORD size)
{
    if (size % 2 != 0)
        return std::nullopt;
    std::wstring units(size / 2, L'\0');
    for (DWORD i = 0; i < size / 2; ++i)
        units[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (!units.empty()
        && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), static_cast<int>(units.size()), nullptr, 0,
               nullptr, nullptr)
            <= 0)
        return std::nullopt;
    return windows::narrow(units);
}

// The store's own calls, run on a thread of their own by run_bounded.
Result<std::optional<std::string>> read_now(const std::string& service, const std::string& user)
{
    std::wstring target = target_name(service, user);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        DWORD code = GetLastError();
        if (code == ERROR_NOT_FOUND)
            return std::optional<std::string>();
        return fail(store_failure_text(code));
    }
    auto secret = utf8_from_utf16le(credential->CredentialBlob, credential->CredentialBlobSize);
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    if (!secret)
        return fail(std::string("Password cannot be UTF-8 encoded"));
    return std::optional<std::string>(std::move(*secret));
}

Result<void> write_now(const std::string& service, const std::string& user, std::string& secret)
{
    std::wstring target = target_name(service, user);
    std::wstring user_name = widen(user);
    std::wstring secret_text = widen(secret);
    SecureZeroMemory(secret.data(), secret.size());
    std::vector<BYTE> blob;
    blob.reserve(secret_text.size() * 2);
    for (wchar_t unit : secret_text) {
        blob.push_back(static_cast<BYTE>(unit & 0xFF));
        blob.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
    }
    SecureZeroMemory(secret_text.data(), secret_text.size() * sizeof(wchar_t));
    std::wstring comment = L"Encrypts the screenshots Velkor Tracker keeps until they are uploaded";
    std::wstring alias;

    CREDENTIALW credential {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.Flags = 0;
    credential.TargetName = target.data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.data();
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = alias.data();
    credential.UserName = user_name.data();
    BOOL written = CredWriteW(&credential, 0);
    DWORD code = written ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written)
        return fail(store_failure_text(code));
    return {};
}

// A write of one credential, from its start until the store's call has returned, given up or not.
struct RunningWrite {
    std::mutex mutex;
    std::condition_variable ended;
    bool done { false };

    void finish()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
    bool finished()
    {
        std::lock_guard lock(mutex);
        return done;
    }
    // False when the write still runs at `deadline`.
    bool wait_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        return ended.wait_until(lock, deadline, [this] { return done; });
    }
};

// One writer per credential. CredWriteW replaces what is stored, and a write given up at its time limit
// runs on: were the next use to read "none" meanwhile and store a key of its own, the late write would
// land over it. So every read and write of a credential first waits for the write of it still running.
class Writers final {
public:
    // Waits until no write of `target` runs, up to `deadline`. For a write, answers the record the new
    // write marks its end in; for a read, null.
    Result<std::shared_ptr<RunningWrite>> take_turn(
        const std::wstring& target, bool writes, std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            std::shared_ptr<RunningWrite> earlier;
            {
                std::lock_guard lock(m_mutex);
                auto found = m_running.find(target);
                if (found != m_running.end() && found->second->finished()) {
                    m_running.erase(found);
                    found = m_running.end();
                }
                if (found == m_running.end()) {
                    if (!writes)
                        return std::shared_ptr<RunningWrite>();
                    auto write = std::make_shared<RunningWrite>();
                    m_running.emplace(target, write);
                    return write;
                }
                earlier = found->second;
            }
            if (!earlier->wait_until(deadline))
                return fail(std::string());
        }
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::shared_ptr<RunningWrite>> m_running;
};

Writers& writers()
{
    static Writers all;
    return all;
}

// One call and its answer, owned together by the caller and the thread that runs it: whichever lets go
// last frees it, so a call given up at its time limit finishes on its own. A write marks its end for
// the calls of the same credential that wait for it.
template<typename Body>
struct BoundedCall {
    Body body;
    std::shared_ptr<RunningWrite> write;
    std::optional<decltype(std::declval<Body&>()())> answer;
    LONG owners { 2 };

    void release()
    {
        if (InterlockedDecrement(&owners) == 0)
            delete this;
    }
};

template<typename Call>
DWORD WINAPI run_call(LPVOID argument)
{
    auto* call = static_cast<Call*>(argument);
    call->answer.emplace(call->body());
    if (call->write)
        call->write->finish();
    call->release();
    return 0;
}

// The store answers from the system's security service, which can stall: the call runs on a thread of
// its own and is given up at the options' deadline, the wait for an earlier write of the same credential
// included. `body` owns copies of everything it uses.
template<typename Body>
decltype(std::declval<Body&>()()) run_bounded(
    const std::wstring& target, bool writes, const StoreCallOptions& options, Body body)
{
    const auto deadline = options.deadline();
    auto turn = writers().take_turn(target, writes, deadline);
    if (!turn)
        return fail(credential_store_timeout_text(options.timeout));
    using Call = BoundedCall<Body>;
    auto* call = new Call { std::move(body), *turn, std::nullopt };
    HANDLE thread = CreateThread(nullptr, 0, run_call<Call>, call, 0, nullptr);
    if (!thread) {
        DWORD code = GetLastError();
        if (call->write)
            call->write->finish();
        delete call;
        return fail(store_failure_text(code));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto wait = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
    bool answered = WaitForSingleObject(thread, wait) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!answered) {
        call->release();
        return fail(credential_store_timeout_text(options.timeout));
    }
    auto answer = std::move(*call->answer);
    call->release();
    return answer;
}

} // namespace

Result<std::optional<std::string>> read_credential(
    std::string_view service, std::string_view user, const StoreCallOptions& options)
{
    return run_bounded(target_name(service, user), false, options,
        [service = std::string(service), user = std::string(user)] { return read_now(service, user); });
}

Result<void> write_credential(
    std::string_view service, std::string_view user, std::string_view secret, const StoreCallOptions& options)
{
    return run_bounded(target_name(service, user), true, options,
        [service = std::string(service), user = std::string(user), secret = std::string(secret),
            hold = options.hold_write]() mutable {
            if (hold)
                hold();
            return write_now(service, user, secret);
        });
}

} // namespace velkor::platform
