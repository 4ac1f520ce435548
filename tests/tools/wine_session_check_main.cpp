// Runs before every Windows test: the suite stands for Arabic Windows only while the ANSI code page is 1256
// and the roaming folder's path holds a letter that code page cannot spell (tests/support/wine-session.sh).
// Without either, the tests of wide paths and texts would pass for the wrong reason. It also makes the
// credential store's key (below).

#include <windows.h>
#include <wincred.h>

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
    // Wine makes its credential store's key at the store's first write. Test processes that make their first
    // writes at once in a fresh prefix each make one, and what was written under the key that lost no longer
    // reads. One write here, before the tests run in parallel, makes the key for all of them.
    wchar_t target[] = L"velkor-wine-session-check";
    wchar_t user[] = L"wine-session";
    BYTE blob[2] = { 'x', 0 };
    CREDENTIALW credential {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target;
    credential.UserName = user;
    credential.CredentialBlobSize = sizeof blob;
    credential.CredentialBlob = blob;
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0) || !CredDeleteW(target, CRED_TYPE_GENERIC, 0)) {
        std::fprintf(stderr, "the credential store cannot be written: Windows error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
