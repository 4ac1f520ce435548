// Stands in for an update installer on Windows: writes the command line it was started with, in UTF-8,
// to a file named after itself with ".ran" added, then exits.

#include <windows.h>

#include <string>

int main()
{
    const wchar_t* command_line = GetCommandLineW();
    int length = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, command_line, -1, text.data(), length, nullptr, nullptr);

    std::wstring own(MAX_PATH, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    // Written beside and renamed into place, so the test never reads half a line.
    std::wstring marker = own + L".ran";
    std::wstring partial = marker + L".part";
    HANDLE file
        = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 1;
    return 0;
}
