#!/usr/bin/env bash
# run-check.sh SOURCE_DIR: scripts/run without a display stops at once with a message that says what
# to do, before it installs, builds or starts anything.
set -uo pipefail
src=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each case: the display variables to set (none, or an empty one, counts as no display).
cases=("" "DISPLAY=" "WAYLAND_DISPLAY=" "DISPLAY= WAYLAND_DISPLAY=")
for vars in "${cases[@]}"; do
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY $vars NV_RUN_BUILD_DIR=/nonexistent-run-build bash "$src/scripts/run" >"$out" 2>"$err"
  status=$?
  [[ $status -eq 1 ]] || fail "[$vars] exit status $status, expected 1"
  grep -q "no display" "$err" || fail "[$vars] no message about the display: $(cat "$err")"
  grep -q "xvfb-run -a scripts/run" "$err" || fail "[$vars] the message does not say how to run on a virtual display"
  [[ ! -s $out ]] || fail "[$vars] it went on: $(cat "$out")"
done
[[ ! -e /nonexistent-run-build ]] || fail "a build folder was made"

if ((failures)); then
  exit 1
fi
echo "scripts/run refuses to start without a display"
