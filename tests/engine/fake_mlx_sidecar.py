#!/usr/bin/env python3
"""A stand-in MLX sidecar for the client's tests: standard library only.

Run as `python fake_mlx_sidecar.py --resolution N --prompt PROMPT [--weights PATH]`,
like the real script. The prompt chooses the behaviour: its first word is the mode,
the other words are key=value settings (mask=288 count=3).

Modes:
  good       handshake, then per frame INST with `count` planes of `mask` square:
             plane k value i = k*mask*mask + i, instance logit k = width*10000 +
             height*10 + k, presence = sum of the frame's bytes mod 2**20
  err        like good, but every odd-numbered frame (1st, 3rd, ...) gets ERR!
  errbytes   per frame ERR! whose text holds line breaks, an escape sequence and a
             byte that is not UTF-8
  echo       per frame ERR! with the arguments and the variables the engine sets
  badmagic   eight wrong bytes, then hangs
  exit       an error on standard error, exit 3 before any handshake
  closeout   closes standard output, then hangs
  hsbig      magic and a handshake length of 2**32-1, then hangs
  hsmissing  a handshake without mask_size, then hangs
  diefirst   handshake, then exits without reading a frame
  wrongsize  INST with planes of mask+1 and count 0
  zero       INST with count 0
  tag        reply tag "ABCD"
  midreply   INST header and half the planes, then exits
  huge       INST with count 2**32-1
  hugeerr    ERR! with a length of 2**32-16
  slowbye    like good, but takes 600 s to react to BYE!
  busy       handshake, then reads one frame, says "fake sidecar: busy" on standard
             error and works on it for 600 s without replying
"""

import argparse
import json
import os
import struct
import sys
import time

MAGIC = b"SAM3MLX\x02"


def send(*parts):
    sys.stdout.buffer.write(b"".join(parts))
    sys.stdout.buffer.flush()


def handshake(resolution, mask, extra=""):
    text = ("mlx_version=fake-1\ndevice=fake-device\nweights=%s\nselection=host\n"
            "resolution=%d\nmask_size=%d\n%s" % (WEIGHTS, resolution, mask, extra)).encode()
    send(MAGIC, struct.pack("<I", len(text)), text)


def hang():
    time.sleep(600)
    sys.exit(0)


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def read_frame(inp):
    """The next request as (width, height, rgb), or None at BYE! or end of input."""
    tag = inp.read(4)
    if tag in (b"", b"BYE!"):
        return None
    if tag != b"FRAM":
        sys.stderr.write("fake sidecar: unknown request %r\n" % tag)
        sys.exit(2)
    width, height = struct.unpack("<II", inp.read(8))
    rgb = inp.read(width * height * 3)
    return width, height, rgb


def good_reply(width, height, rgb, mask, count):
    plane = mask * mask
    planes = f32([float(i) for i in range(count * plane)])
    scores = f32([float(width * 10000 + height * 10 + k) for k in range(count)])
    presence = f32([float(sum(rgb) % (1 << 20))])
    send(b"INST", struct.pack("<III", count, mask, mask), planes, scores, presence)


def main():
    global WEIGHTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolution", type=int, required=True)
    parser.add_argument("--prompt", required=True)
    parser.add_argument("--weights")
    args = parser.parse_args()
    WEIGHTS = args.weights or "none"
    words = args.prompt.split()
    mode = words[0] if words else "good"
    settings = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    mask = int(settings.get("mask", "4"))
    count = int(settings.get("count", "2"))
    inp = sys.stdin.buffer

    if mode == "exit":
        sys.stderr.write("fake sidecar: could not load the weights\n")
        sys.exit(3)
    if mode == "badmagic":
        send(b"NOTSAM3\x02")
        hang()
    if mode == "closeout":
        sys.stdout.flush()
        os.close(1)
        hang()
    if mode == "hsbig":
        send(MAGIC, struct.pack("<I", 0xFFFFFFFF))
        hang()
    if mode == "hsmissing":
        text = b"resolution=672\n"
        send(MAGIC, struct.pack("<I", len(text)), text)
        hang()

    handshake(args.resolution, mask)
    if mode == "diefirst":
        sys.exit(0)

    if mode == "busy":
        read_frame(inp)
        sys.stderr.write("fake sidecar: busy\n")
        sys.stderr.flush()
        hang()

    frames = 0
    while True:
        frame = read_frame(inp)
        if frame is None:
            if mode == "slowbye":
                time.sleep(600)
            sys.exit(0)
        frames += 1
        width, height, rgb = frame
        if mode == "good" or mode == "slowbye" or (mode == "err" and frames % 2 == 0):
            good_reply(width, height, rgb, mask, count)
        elif mode == "err":
            text = b"  model exploded\n"
            send(b"ERR!", struct.pack("<I", len(text)), text)
        elif mode == "errbytes":
            text = b" line one\r\nline \x1b[31mtwo\xff \n"
            send(b"ERR!", struct.pack("<I", len(text)), text)
        elif mode == "echo":
            seen = {
                "argv": sys.argv[1:],
                "PYTHONPATH": os.environ.get("PYTHONPATH"),
                "PYTHONUNBUFFERED": os.environ.get("PYTHONUNBUFFERED"),
            }
            text = json.dumps(seen).encode()
            send(b"ERR!", struct.pack("<I", len(text)), text)
        elif mode == "wrongsize":
            send(b"INST", struct.pack("<III", 0, mask + 1, mask + 1))
        elif mode == "zero":
            send(b"INST", struct.pack("<III", 0, mask, mask))
        elif mode == "tag":
            send(b"ABCD")
        elif mode == "midreply":
            send(b"INST", struct.pack("<III", count, mask, mask), f32([1.0] * (count * mask * mask // 2)))
            sys.exit(1)
        elif mode == "huge":
            send(b"INST", struct.pack("<III", 0xFFFFFFFF, mask, mask))
        elif mode == "hugeerr":
            send(b"ERR!", struct.pack("<I", 0xFFFFFFF0))
        else:
            sys.stderr.write("fake sidecar: unknown mode %r\n" % mode)
            sys.exit(2)


if __name__ == "__main__":
    main()
