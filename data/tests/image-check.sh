#!/usr/bin/env bash
# image-check.sh SOURCE_DIR RESOURCES_DIR: every image the program's code asks for by name is in the
# resources folder's Images folder as a PNG. The names are read from the code: the arguments of
# imageNamed("…") and setIcon("…"), the "icon_…" names it keeps in constants, and "Images/<name>.png".
set -uo pipefail
src=$1
resources=$2
mapfile -t names < <(
  grep -rhoE --include='*.cpp' --include='*.h' \
    -e '(imageNamed|setIcon)\("[A-Za-z0-9_]+"\)' -e '"icon_[A-Za-z0-9_]+"' -e 'Images/[A-Za-z0-9_]+\.png' \
    "$src/Meeting" "$src/libSrc" "$src/platform" --exclude-dir=tests |
    sed -E 's/^(imageNamed|setIcon)\("//; s/"\)$//; s/^"//; s/"$//; s/^Images\///; s/\.png$//' | sort -u
)
if ((${#names[@]} == 0)); then
  echo "FAIL: no image names found in the code under $src" >&2
  exit 1
fi
missing=0
for name in "${names[@]}"; do
  file=$resources/Images/$name.png
  if [[ ! -f $file ]]; then
    echo "FAIL: the code asks for the image \"$name\"; $file does not exist" >&2
    missing=$((missing + 1))
  elif [[ $(head -c 8 "$file" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
    echo "FAIL: $file is not a PNG" >&2
    missing=$((missing + 1))
  fi
done
((missing == 0)) || exit 1
echo "all images named in the code are in $resources/Images: ${names[*]}"
