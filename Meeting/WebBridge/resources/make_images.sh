#!/usr/bin/env bash
# Draws the main window's launch image (ImageMagick) into the Images folder beside this script:
#   icon_slogan.png   360x110, the product name and its line on a transparent ground
set -euo pipefail
cd "$(dirname "$0")/Images"
convert -size 360x110 xc:none \
  -font DejaVu-Sans-Bold -pointsize 40 -fill '#2380F5' -gravity north -annotate +0+10 'CantoraDesk' \
  -font DejaVu-Sans -pointsize 17 -fill '#5f6b7a' -gravity south -annotate +0+14 'Every word of your meetings' \
  -strip PNG32:icon_slogan.png
