#!/usr/bin/env bash
# install-check.sh BUILD_DIR APP_ID: `cmake --install` into a scratch DESTDIR, then checks the desktop
# entry, the icon and the AppStream metadata as a desktop and a software centre read them.
set -uo pipefail
build=$1
id=$2
dest=$(mktemp -d /tmp/cantoradesk-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
prefix=/usr
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$dest.log" 2>&1; then
  cat "$dest.log" >&2
  rm -f "$dest.log"
  fail "cmake --install"
  exit 1
fi
rm -f "$dest.log"
root=$dest$prefix
desktop=$root/share/applications/$id.desktop
metainfo=$root/share/metainfo/$id.metainfo.xml
icon=$root/share/icons/hicolor/scalable/apps/$id.svg

# Each installed file with the check it must pass.
checks=(
  "$root/bin/cantoradesk|test -x"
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

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed desktop integration valid"
