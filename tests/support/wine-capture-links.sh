#!/usr/bin/env bash
# Makes the links of the Windows capture tests on the host side of the Wine prefix, in its real data folder:
# Wine shows a Unix link to Windows calls as what it leads to (a folder link as a reparse point), while its
# own CreateSymbolicLinkW makes no usable link. Run by CTest inside tests/support/wine-session.sh.
set -euo pipefail
: "${VELKOR_WINE_PROFILE:?run the Windows tests inside tests/support/wine-session.sh}"
data="$VELKOR_WINE_PROFILE/AppData/Roaming/com.velkor.tracker.pro"
outside="$WINEPREFIX/../outside"
mkdir -p "$data/captures/folder" "$outside"
printf 'outside the prefix' >"$outside/secret.bin"
cd "$data/captures"
# The sealed files they lead to are written by the test.
ln -sfn .. link-out-folder # the data folder, where beside.bin lies
ln -sfn ../beside.bin link-out-file
ln -sfn "$(cd "$outside" && pwd)" link-out-of-prefix # the Z: drive
ln -sfn sealed.bin link-in-file
ln -sfn folder link-in-folder
ln -sfn link-loop link-loop # a link that cannot be resolved
ln -sfn captures/kept.bin ../link-to-capture
