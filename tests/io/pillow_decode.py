#!/usr/bin/python3
"""Decodes every NAME.png in DIR with Pillow and compares its pixels with NAME.gray
(the raw 8-bit gray rows). Prints each mismatch; exits 1 if there was one."""
import pathlib
import sys

from PIL import Image


def main(folder):
    bad = 0
    pngs = sorted(pathlib.Path(folder).glob("*.png"))
    for png in pngs:
        want = png.with_suffix(".gray").read_bytes()
        with Image.open(png) as image:
            image.load()
            got = image.tobytes() if image.mode == "L" else b""
            if image.mode != "L" or got != want:
                print(f"{png.name}: mode {image.mode} size {image.size}, pixels differ", file=sys.stderr)
                bad += 1
    print(f"pillow {Image.__version__}: {len(pngs) - bad} of {len(pngs)} decode exactly")
    return 1 if bad or not pngs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
