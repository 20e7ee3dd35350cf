#!/usr/bin/env python3
"""Draws the shell's images as PNG files (RGBA, no outside modules).

Run it from anywhere; it writes into the Images folder beside it:
  icon_nonetwork.png   89x72 grey signal arcs crossed by a red slash
"""
import math
import os
import runpy


def _subtitle_drawing():
    """The PNG writer and geometry helpers of the subtitle panel's image script."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Subtitle", "resources", "make_images.py")
    return runpy.run_path(path, run_name="subtitle_make_images")


_drawing = _subtitle_drawing()
png = _drawing["png"]
seg_dist = _drawing["seg_dist"]


def no_network(x, y):
    cx, cy = 44.5, 62.0
    r = math.hypot(x - cx, y - cy)
    angle = math.degrees(math.atan2(cy - y, x - cx))
    if seg_dist(x, y, 18, 8, 71, 66) <= 3.2:
        return (222, 74, 74, 255)
    if r <= 5.5:
        return (150, 155, 165, 255)
    if 45 <= angle <= 135 and any(abs(r - ring) <= 3.2 for ring in (20, 35, 50)):
        return (150, 155, 165, 255)
    return (0, 0, 0, 0)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Images")
    os.makedirs(folder, exist_ok=True)
    png(os.path.join(folder, "icon_nonetwork.png"), 89, 72, no_network)


if __name__ == "__main__":
    main()
