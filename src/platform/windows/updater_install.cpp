// Windows: the package is an installer (.msi for the Windows Installer, .exe in the NSIS style). It is
// started with the install mode's switches; the caller then exits so the installer can replace the program.

#include "platform/updater_install.h"

#include "platform/windows/text.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include <windows.h>

namespace velkor::platform {

namespace {

std::string last_error(const std::string& what)
{
    DWORD code = GetLastError();
    return what + ": " + windows::system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::wstring in_quotes(const std::wstring& text)
{
    // Windows paths cannot hold a double quote, so quoting needs no escapes.
    return L"\"" + text + L"\"";
}

std::wstring lower(std::wstring text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

Result<std::wstring> system_program(const wchar_t* name)
{
    // From the system folder, never from the search path, so no planted msiexec.exe runs instead.
    std::vector<wchar_t> folder(MAX_PATH);
    UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size())
        return fail(last_error("cannot find the system folder"));
    return std::wstring(folder.data(), length) + L"\\" + name;
}

const wchar_t* msi_switch(InstallMode mode)
{
    switch (mode) {
    case InstallMode::Passive:
        return L"/passive";
    case InstallMode::BasicUi:
        return L"/qb+";
    case InstallMode::Quiet:
        return L"/quiet";
    }
    return L"/passive";
}

const wchar_t* nsis_switch(InstallMode mode)
{
    switch (mode) {
    case InstallMode::Passive:
        return L"/P";
    case InstallMode::BasicUi:
        return L"";
    case InstallMode::Quiet:
        return L"/S";
    }
    return L"/P";
}

} // namespace

Result<std::filesystem::path> running_executable()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return fail(last_error("cannot find the running program"));
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

Result<InstallOutcome> install_update(const UpdateInstall& install)
{
    std::wstring package = install.package.wstring();
    std::wstring extension = lower(install.package.extension().wstring());
    std::wstring application;
    std::wstring command_line;
    if (extension == L".msi") {
        auto msiexec = system_program(L"msiexec.exe");
        if (!msiexec)
            return fail(msiexec.error());
        application = msiexec.value();
        command_line = in_quotes(application) + L" /i " + in_quotes(package) + L" " + msi_switch(install.mode);
    } else if (extension == L".exe") {
        application = package;
        command_line = in_quotes(package);
        if (std::wstring flag = nsis_switch(install.mode); !flag.empty())
            command_line += L" " + flag;
    } else {
        return fail(std::string("the update package is neither an .msi nor an .exe installer"));
    }

    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    std::vector<wchar_t> mutable_command(command_line.begin(), command_line.end());
    mutable_command.push_back(L'\0');
    if (!CreateProcessW(application.c_str(), mutable_command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
            &startup, &process))
        return fail(last_error("cannot start the update installer"));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return InstallOutcome::InstallerStarted;
}

} // namespace velkor::platform
