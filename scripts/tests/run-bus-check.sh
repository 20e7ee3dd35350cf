#!/usr/bin/env bash
# run-bus-check.sh SOURCE_DIR BUILD_DIR: scripts/run on a machine without a session bus (the programs
# of BUILD_DIR, no build) starts the application, which starts services through D-Bus (the
# accessibility bus, the keyring); after the application has ended and the script with it, no process
# of the run is left.
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d /tmp/cantoradesk-runbus.XXXXXX)
mark=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
run=
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# The processes carrying this check's mark in their environment, one "pid command" a line.
of_the_run() {
  local f p
  while read -r f; do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$p" != "$$" ] || continue
    echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
  done < <(grep -lzx "NV_RUN_CHECK=$mark" /proc/[0-9]*/environ 2>/dev/null)
}
cleanup() {
  [ -z "$run" ] || kill -TERM "$run" 2>/dev/null
  # Whatever this check started and is still there.
  local pid rest
  while read -r pid rest; do kill -KILL "$pid" 2>/dev/null; done < <(of_the_run)
  rm -rf "$tmp"
}
trap cleanup EXIT

if [[ -z ${DISPLAY:-} ]]; then
  echo "FAIL: needs a display" >&2
  exit 1
fi
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u CANTORADESK_RESOURCES -u NV_RUN_OWN_BUS \
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/runtime" NV_RUN_CHECK="$mark" NV_RUN_NO_BUILD=1 NV_RUN_BUILD_DIR="$build" \
  bash "$src/scripts/run" --canned >"$tmp/out" 2>"$tmp/err" &
run=$!

app=
for _ in $(seq 1200); do
  app=$(sed -n 's/^application: process \([0-9]*\)$/\1/p' "$tmp/out" | head -n 1)
  [[ -n $app ]] && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $app ]]; then
  echo "FAIL: the application did not start: $(cat "$tmp/out" "$tmp/err")" >&2
  exit 1
fi
grep -q "session bus: none found" "$tmp/out" || fail "the run did not say it made a session bus of its own"

# The application is up (it has said where its resources are) and has started the keyring through
# the bus: the services a first run leaves behind.
started=
for _ in $(seq 600); do
  if grep -rqs "AppDelegate: resources in " "$tmp/data/Qola/Log" && of_the_run | grep -q "gnome-keyring-daemon"; then
    started=1
    break
  fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[[ -n $started ]] || fail "the application never started the keyring through its bus: $(of_the_run)"
echo "processes of the run while the application runs:"
of_the_run

# The application ends (as on a session's end); the script ends after it.
kill -TERM "$app"
ended=
for _ in $(seq 600); do
  kill -0 "$run" 2>/dev/null || {
    ended=1
    break
  }
  sleep 0.1
done
[[ -n $ended ]] || fail "scripts/run did not end within 60 s of the application's end"
wait "$run" 2>/dev/null
run=
left=$(of_the_run)
[[ -z $left ]] || fail "still running after the run: $left"

if ((failures)); then
  echo "--- output ---" >&2
  cat "$tmp/out" "$tmp/err" >&2
  exit 1
fi
echo "nothing of the run outlives it"
