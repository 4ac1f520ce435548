#!/usr/bin/env bash
# Runs one command with a fresh private Wine prefix for the Windows tests, as on Arabic Windows: Wine runs
# under the Unix locale ar_SA.UTF-8, so its ANSI code page is 1256 and its system texts are Arabic, and the
# user profile folder has an Arabic name with letters that code page cannot spell, so the roaming
# application data folder and every file below it have a path that no narrow call gets right. The prefix
# and its wineserver end with the command. Run it inside tests/support/session.sh (a display).
#   tests/support/wine-session.sh <command> [args...]
set -euo pipefail

# Debian keeps the 64-bit loader and its server off PATH.
wine=/usr/lib/wine
root=$(mktemp -d "${TMPDIR:-/tmp}/velkor-wine-XXXXXX")
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() {
  "$wine/wineserver" -k 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Wine takes its code page from the locale it runs under (a registry value does not change it). The Arabic
# locale is built here from the locales package's sources, into this session's folder: no root needed.
mkdir "$root/locale"
if ! localedef -i ar_SA -f UTF-8 "$root/locale/ar_SA.UTF-8" >"$root/localedef.log" 2>&1; then
  cat "$root/localedef.log" >&2
  echo "wine-session: cannot build the ar_SA.UTF-8 locale (is the locales package installed?)" >&2
  exit 1
fi
# Given to the commands only: this shell would try to load the locale before it sees LOCPATH.
arabic=(env LOCPATH="$root/locale" LC_ALL=ar_SA.UTF-8)
# Wine names the profile folder after the Unix user. ڤ (veh) is outside code page 1256.
export USER="ڤيڤيان" LOGNAME="ڤيڤيان" USERNAME="ڤيڤيان"

"${arabic[@]}" "$wine/wine64" wineboot -i >"$root/wineboot.log" 2>&1
# The tests start once the boot's processes and its wineserver have ended.
"$wine/wineserver" -w

export VELKOR_WINE_PROFILE="$WINEPREFIX/drive_c/users/$USER"
"${arabic[@]}" "$@"
