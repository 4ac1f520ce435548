// Runs before every Windows test: the suite stands for Arabic Windows only while the ANSI code page is 1256
// and the roaming folder's path holds a letter that code page cannot spell (tests/support/wine-session.sh).
// Without either, the tests of wide paths and texts would pass for the wrong reason.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int main()
{
    const UINT code_page = GetACP();
    if (code_page != 1256) {
        std::fprintf(stderr,
            "the ANSI code page is %u, not 1256: run the Windows tests in tests/support/wine-session.sh\n", code_page);
        return 1;
    }
    const wchar_t* roaming = _wgetenv(L"APPDATA");
    if (!roaming) {
        std::fprintf(stderr, "no APPDATA\n");
        return 1;
    }
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, roaming, -1, nullptr, 0, nullptr, &lossy);
    if (!lossy) {
        std::fprintf(stderr, "code page 1256 spells the roaming folder's whole path: a narrow call would pass\n");
        return 1;
    }
    return 0;
}
