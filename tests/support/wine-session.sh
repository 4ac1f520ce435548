#!/usr/bin/env bash
# Runs one command with a fresh private Wine prefix for the Windows tests: its ANSI code page is 1256
# (Arabic Windows) while the Unix locale stays UTF-8, and its user profile folder is named in Arabic
# letters, so the roaming application data folder and every file below it have a non-ASCII path. The
# prefix and its wineserver end with the command. Run it inside tests/support/session.sh (a display).
#   tests/support/wine-session.sh <command> [args...]
set -euo pipefail

# Debian keeps the 64-bit loader and its server off PATH.
wine=/usr/lib/wine
root=$(mktemp -d "${TMPDIR:-/tmp}/velkor-wine-XXXXXX")
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export LC_ALL=C.UTF-8
# Wine names the profile folder after the Unix user.
export USER="سارة" LOGNAME="سارة" USERNAME="سارة"
cleanup() {
  "$wine/wineserver" -k 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

"$wine/wine64" wineboot -i >"$root/wineboot.log" 2>&1
"$wine/wine64" reg add 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v ACP /t REG_SZ /d 1256 /f \
  >>"$root/wineboot.log" 2>&1
# The code page is read when a process starts: a new wineserver for the tests.
"$wine/wineserver" -w

export VELKOR_WINE_PROFILE="$WINEPREFIX/drive_c/users/$USER"
"$@"
