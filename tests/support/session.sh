#!/usr/bin/env bash
# Runs one command inside a private desktop session: Xvfb on a free display, a private D-Bus session
# bus, gnome-keyring's secrets component (unlocked) and a notification server (dunst), whose Notify
# calls are logged to $VELKOR_TEST_NOTIFICATIONS_LOG. Everything started here is stopped by pid.
#   tests/support/session.sh <command> [args...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/velkor-session-XXXXXX")
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

# Waits up to ~60 s for a condition that the started service brings about: the end-to-end suite starts
# many sessions at once, and on a busy machine Xvfb alone has taken more than 15 s to come up.
await() {
  local what=$1
  shift
  for _ in $(seq 1 1200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "session: $what did not come up" >&2
  return 1
}

mkdir -p "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 700 "$root/run"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/run"

# Display: Xvfb picks a free display number and writes it to the given descriptor once it listens.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR 3>"$root/display" 2>"$root/xvfb.log" &
pids+=($!)
await "Xvfb" test -s "$root/display"
export DISPLAY=":$(head -n1 "$root/display")"

# Private session bus.
dbus-daemon --session --nofork --print-address=3 3>"$root/bus" 2>"$root/dbus.log" &
pids+=($!)
await "the D-Bus session bus" test -s "$root/bus"
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/bus")

name_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

# Secret Service: the login keyring is created and unlocked with a throwaway password.
printf 'velkor-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$root/keyring.out" 2>"$root/keyring.log" &
pids+=($!)
await "gnome-keyring" name_has_owner org.freedesktop.secrets

# Notifications: a real server, and a log of every Notify call for the tests to read.
export VELKOR_TEST_NOTIFICATIONS_LOG="$root/notifications.log"
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$VELKOR_TEST_NOTIFICATIONS_LOG" 2>/dev/null &
pids+=($!)
dunst >"$root/dunst.log" 2>&1 &
pids+=($!)
await "the notification server" name_has_owner org.freedesktop.Notifications

export VELKOR_TEST_SESSION="$root"
status=0
"$@" || status=$?
exit "$status"
