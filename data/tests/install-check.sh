#!/usr/bin/env bash
# install-check.sh BUILD_DIR APP_ID: `cmake --install` into a scratch DESTDIR (the prefix the build was
# configured with), then checks the desktop entry, the icon and the AppStream metadata as a desktop
# and a software centre read them, the status service and its systemd user unit, and starts the
# installed program (on this display, a session bus of its own) far enough to see that it finds its
# resources and its desktop entry in the installed tree.
set -uo pipefail
build=$1
id=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
dest=$(mktemp -d /tmp/cantoradesk-install.XXXXXX)
app=
cleanup() {
  if [[ -n $app ]] && kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app" 2>/dev/null
  fi
  # What the program's session started (the accessibility bus launcher and its bus) outlives that
  # session: everything whose environment names the scratch folder goes with it.
  local env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ $pid != "$$" ]] && grep -qzF "$dest" "$env" 2>/dev/null && kill -TERM "$pid" 2>/dev/null
  done
  rm -rf "$dest"
}
trap cleanup EXIT
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
full() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
bindir=$(full "$(cache CMAKE_INSTALL_BINDIR)")
libdir=$(full "$(cache CMAKE_INSTALL_LIBDIR)")
libexecdir=$(full "$(cache CMAKE_INSTALL_LIBEXECDIR)")
# GNUInstallDirs leaves DATADIR empty in the cache when it is the DATAROOTDIR.
datadir=$(cache CMAKE_INSTALL_DATADIR)
[[ -n $datadir ]] || datadir=$(cache CMAKE_INSTALL_DATAROOTDIR)
datadir=$(full "${datadir:-share}")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! DESTDIR="$dest" cmake --install "$build" >"$dest.log" 2>&1; then
  cat "$dest.log" >&2
  rm -f "$dest.log"
  fail "cmake --install"
  exit 1
fi
rm -f "$dest.log"
# Another prefix than the configured one is refused, with the way to get it.
if DESTDIR="$dest/other" cmake --install "$build" --prefix "$dest/elsewhere" >"$dest/other.log" 2>&1; then
  fail "an install to another prefix than the configured one went ahead"
elif ! grep -q -- "-DCMAKE_INSTALL_PREFIX=$dest/elsewhere" "$dest/other.log"; then
  fail "an install to another prefix fails without saying how to configure: $(cat "$dest/other.log")"
fi
rm -rf "$dest/other" "$dest/other.log"
root=$dest$prefix
desktop=$dest$datadir/applications/$id.desktop
metainfo=$dest$datadir/metainfo/$id.metainfo.xml
icon=$dest$datadir/icons/hicolor/scalable/apps/$id.svg
unit=$root/lib/systemd/user/cantoradesk-driver-status.service
status=$dest$libexecdir/cantoradesk/cantoradesk-driver-status

# Each installed file with the check it must pass.
checks=(
  "$dest$bindir/cantoradesk|test -x"
  "$status|test -x"
  "$unit|test -s"
  "$desktop|desktop-file-validate"
  "$metainfo|appstreamcli validate --no-net"
  "$icon|test -s"
)
for entry in "${checks[@]}"; do
  file=${entry%%|*}
  check=${entry#*|}
  if [[ ! -e $file ]]; then
    fail "not installed: ${file#"$dest"}"
    continue
  fi
  # shellcheck disable=SC2086
  if ! out=$($check "$file" 2>&1); then
    fail "$check ${file#"$dest"}: $out"
  fi
done

# What the desktop entry must say: the program with the URL it is opened with, the link scheme it
# handles, the icon installed beside it.
key() { sed -n "s/^$1=//p" "$desktop" 2>/dev/null | head -n 1; }
expect=(
  "Exec|cantoradesk %u"
  "MimeType|x-scheme-handler/cantoradesk;"
  "Icon|$id"
  "Type|Application"
)
for entry in "${expect[@]}"; do
  name=${entry%%|*}
  want=${entry#*|}
  got=$(key "$name")
  [[ $got == "$want" ]] || fail "$name=$got, expected $want"
done

# The metadata names the desktop entry it describes and the same application id.
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" 2>/dev/null ||
  fail "the metadata does not launch $id.desktop"
grep -q "<id>$id</id>" "$metainfo" 2>/dev/null || fail "the metadata's id is not $id"

grep -qx "StartupWMClass=CantoraDesk" "$desktop" 2>/dev/null || fail "the desktop entry does not name the window class CantoraDesk"

# The status service's unit starts the installed service.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" 2>/dev/null | head -n 1)
[[ $exec_start == "$libexecdir/cantoradesk/cantoradesk-driver-status" ]] ||
  fail "the unit's ExecStart=$exec_start, expected $libexecdir/cantoradesk/cantoradesk-driver-status"
[[ -x $dest$exec_start ]] || fail "the unit starts $exec_start, which is not installed"

# Every image the code names is installed.
bash "$here/image-check.sh" "$src" "$root/share/cantoradesk" || fail "images missing from the installed resources"

# The installed program, started as a desktop starts it (no resources setting), says where it finds
# its resources and its desktop entry.
if [[ -z ${DISPLAY:-} ]]; then
  fail "no display to start the installed program on"
else
  home=$dest/home
  mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  # Without the accessibility bridge: its bus launcher, on the program's own session bus, would leave
  # its address (in this scratch folder, about to go) on the display's root window, where every later
  # GTK program on the display would look for it.
  env -u CANTORADESK_RESOURCES -u DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    LD_LIBRARY_PATH="$dest$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" PULSE_SERVER="unix:$home/no-sound-server" \
    dbus-run-session -- "$dest$bindir/cantoradesk" >"$home/out" 2>&1 &
  app=$!
  line=
  for _ in $(seq 600); do
    line=$(grep -rh "AppDelegate: resources in " "$home/data/Qola/Log" 2>/dev/null | head -n 1)
    [[ -n $line ]] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $line ]]; then
    fail "the installed program did not report its resources: $(tail -n 20 "$home/out")"
  else
    found=${line#*AppDelegate: resources in }
    entry=${found#*, desktop entry }
    found=${found%%, desktop entry *}
    [[ $(realpath -m "$found") == $(realpath -m "$root/share/cantoradesk") ]] ||
      fail "the installed program looks for its resources in $found, not in the installed $root/share/cantoradesk"
    [[ $entry == "$datadir/applications/$id.desktop" && -f $dest$entry ]] ||
      fail "the installed program names the desktop entry $entry; installed is $datadir/applications/$id.desktop"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed program, resources and desktop integration valid"
