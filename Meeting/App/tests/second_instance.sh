#!/usr/bin/env bash
# A second start with a cantoradesk: URI hands it to the running instance, which logs the query's
# names and never its values. Runs the program on its own session bus with its own user folders.
# Usage: second_instance.sh PROGRAM
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

exec dbus-run-session -- bash -c '
  set -u
  program=$1
  wait_for() {  # wait_for TEXT: up to 30 s for the text in the log
    for _ in $(seq 300); do
      grep -rqsF -- "$1" "$HOME" && return 0
      sleep 0.1
    done
    return 1
  }
  "$program" & first=$!
  status=0
  if ! wait_for "========applicationDidFinishLaunching========"; then echo "the first instance never started"; status=1; fi
  if [ $status = 0 ]; then
    timeout 30 "$program" "cantoradesk://x?a=1&b=secretvalue" || { echo "the second instance failed"; status=1; }
  fi
  if [ $status = 0 ] && ! wait_for "applicationOpenUrl----{a, b}"; then echo "the first instance did not log the URI"; status=1; fi
  if grep -rqsF "secretvalue" "$HOME"; then echo "a query value was logged"; status=1; fi
  kill -0 $first 2>/dev/null || { echo "the first instance is gone"; status=1; }
  kill $first 2>/dev/null; wait $first 2>/dev/null
  exit $status
' _ "$program"
