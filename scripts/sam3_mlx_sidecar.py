#!/usr/bin/env python3
"""The MLX sidecar of tovarenix: SAM 3 on Apple silicon, spoken to over a pipe.

tovarenix starts this script once per run on its `mlx` backend:

    python sam3_mlx_sidecar.py --resolution N --prompt TEXT [--weights PATH]

with PYTHONPATH set to the checkout of the MLX port of SAM 3 and PYTHONUNBUFFERED=1.
Protocol, little-endian, u32 integers and f32 floats, no padding:

    handshake  b"SAM3MLX\\x02", u32 N, N bytes of UTF-8 "key=value" lines:
               mlx_version, device, weights, selection, resolution, mask_size
    request    b"FRAM", u32 width, u32 height, width*height*3 bytes RGB8, row-major
    reply      b"INST", u32 count, u32 height, u32 width (both equal to mask_size),
               count*height*width mask logits, count instance logits, 1 presence logit
           or  b"ERR!", u32 L, L bytes of UTF-8 error text (the sidecar keeps serving)
    shutdown   b"BYE!" (or the end of standard input): exit 0

Every request is read whole before its reply is written, and standard output carries
protocol bytes only: at start-up the protocol takes a private copy of descriptor 1 and
descriptor 1 is pointed at standard error, so whatever else Python or native code
prints goes to the console's standard error, where the engine leaves it.

The script has two halves:
- The protocol side (everything but MlxModel) runs anywhere with the standard library
  alone. It is tested on Linux against StubModel, selected by setting the
  environment variable TOVARENIX_MLX_STUB_MODEL.
- MlxModel is a thin adapter into the MLX port (`mlx` and the port's `sam3_mlx`
  package). MLX runs only on macOS on Apple silicon, so this adapter cannot run, and is
  not tested, on the Linux build machines; it is the one place to adjust when the
  port's interface changes.

The sidecar returns every candidate and leaves keeping and uniting instances to the
engine; it says so with the selection keyword "host" (ENGINE_SELECTION below).
"""

import argparse
import os
import struct
import sys
from array import array

# Shared with the engine (src/engine/mlx_sidecar.h); change both sides together.
MAGIC = b"SAM3MLX\x02"
ENGINE_SELECTION = "host"
PORT_CHECKOUT = "sam3-mlx"  # the default port checkout below $HOME; its .venv runs us
STUB_MODEL_VARIABLE = "TOVARENIX_MLX_STUB_MODEL"


def log(text):
    sys.stderr.write("sam3_mlx_sidecar: %s\n" % text)
    sys.stderr.flush()


def f32_bytes(values):
    """Little-endian f32 bytes of a sequence of floats."""
    data = array("f", values)
    if sys.byteorder != "little":
        data.byteswap()
    return data.tobytes()


class StubModel:
    """A stand-in with the real model's outputs: mask_size from the resolution as the
    port has it (2/7 of it), two candidates (the frame's luma and an empty plane),
    their instance logits and one presence logit. For testing the protocol side."""

    def __init__(self, resolution, prompt, weights):
        self.mlx_version = "stub"
        self.device = "cpu (stub model)"
        self.weights = weights or "none (stub model)"
        self.mask_size = max(1, resolution * 2 // 7)
        self.prompt = prompt
        # Models print while they load, from Python and from native code alike; both
        # must land on standard error, never in the protocol.
        print("stub model loaded for %r" % prompt)
        os.write(1, b"stub model: native output\n")

    def candidates(self, width, height, rgb):
        m = self.mask_size
        luma = []
        for y in range(m):
            row = (y * height // m) * width
            for x in range(m):
                i = (row + x * width // m) * 3
                value = (rgb[i] * 77 + rgb[i + 1] * 150 + rgb[i + 2] * 29) >> 8
                luma.append((value - 128) / 16.0)
        planes = f32_bytes(luma) + f32_bytes([-8.0] * (m * m))
        return 2, planes, f32_bytes([4.0, -6.0]), 2.0


class MlxModel:
    """Thin adapter into the MLX port of SAM 3 (macOS only; see the module text)."""

    def __init__(self, resolution, prompt, weights):
        import mlx.core as mx  # noqa: only present on macOS
        import numpy as np
        from sam3_mlx import load_sam3  # the port, found through PYTHONPATH

        self._mx = mx
        self._np = np
        self._model = load_sam3(weights=weights, resolution=resolution)
        self._text = self._model.encode_text(prompt)
        self.mlx_version = getattr(mx, "__version__", "unknown")
        self.device = str(mx.default_device())
        self.weights = str(weights or getattr(self._model, "weights_name", "default"))
        self.mask_size = int(self._model.mask_size)

    def candidates(self, width, height, rgb):
        np = self._np
        image = np.frombuffer(rgb, dtype=np.uint8).reshape(height, width, 3)
        out = self._model.predict(image, self._text)  # resizes to its resolution itself
        masks = np.ascontiguousarray(np.asarray(out["mask_logits"], dtype="<f4"))
        scores = np.ascontiguousarray(np.asarray(out["instance_logits"], dtype="<f4"))
        presence = float(np.asarray(out["presence_logit"]).reshape(-1)[0])
        count = int(masks.shape[0])
        if masks.shape != (count, self.mask_size, self.mask_size) or scores.shape != (count,):
            raise ValueError("the port returned masks %s and scores %s" % (masks.shape, scores.shape))
        return count, masks.tobytes(), scores.tobytes(), presence


def load_model(args):
    model_class = StubModel if STUB_MODEL_VARIABLE in os.environ else MlxModel
    return model_class(args.resolution, args.prompt, args.weights)


class EndOfInput(Exception):
    pass


def read_exact(stream, n):
    data = stream.read(n)
    if data is None or len(data) != n:
        raise EndOfInput("%d of %d bytes" % (0 if data is None else len(data), n))
    return data


def send(out, *parts):
    out.write(b"".join(parts))
    out.flush()


def send_error(out, text):
    body = text.encode("utf-8", "replace")
    send(out, b"ERR!", struct.pack("<I", len(body)), body)


def handshake_text(model, resolution):
    lines = [
        "mlx_version=%s" % model.mlx_version,
        "device=%s" % model.device,
        "weights=%s" % model.weights,
        "selection=%s" % ENGINE_SELECTION,
        "resolution=%d" % resolution,
        "mask_size=%d" % model.mask_size,
    ]
    # One line per key: a value is a single line.
    return "".join(line.replace("\r", " ").replace("\n", " ") + "\n" for line in lines)


def serve(model, resolution, inp, out):
    """Answers requests until "BYE!" or the end of input. Returns the exit status."""
    text = handshake_text(model, resolution).encode("utf-8")
    send(out, MAGIC, struct.pack("<I", len(text)), text)
    while True:
        tag = inp.read(4)
        if not tag or tag == b"BYE!":
            return 0
        if tag != b"FRAM":
            log("unknown request %r; the stream is out of step, stopping" % tag)
            return 2
        try:
            width, height = struct.unpack("<II", read_exact(inp, 8))
            rgb = read_exact(inp, width * height * 3)
        except EndOfInput as e:
            log("input ended inside a frame (%s)" % e)
            return 1
        if width == 0 or height == 0:
            send_error(out, "the frame is empty (%dx%d)" % (width, height))
            continue
        try:
            count, planes, scores, presence = model.candidates(width, height, rgb)
        except Exception as e:  # the frame fails, the sidecar goes on
            send_error(out, "%s: %s" % (type(e).__name__, e))
            continue
        m = model.mask_size
        send(out, b"INST", struct.pack("<III", count, m, m), planes, scores, f32_bytes([presence]))


def main(argv=None):
    parser = argparse.ArgumentParser(description="SAM 3 on MLX for tovarenix (pipe protocol)")
    parser.add_argument("--resolution", type=int, required=True)
    parser.add_argument("--prompt", required=True)
    parser.add_argument("--weights", default=None)
    args = parser.parse_args(argv)
    if args.resolution <= 0:
        parser.error("--resolution must be positive")

    # The protocol gets its own descriptor; descriptor 1 becomes standard error.
    sys.stdout.flush()
    protocol_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    out = os.fdopen(protocol_fd, "wb")
    inp = sys.stdin.buffer

    try:
        model = load_model(args)
    except Exception as e:
        log("could not load the model: %s: %s" % (type(e).__name__, e))
        return 1
    try:
        return serve(model, args.resolution, inp, out)
    except BrokenPipeError:
        # The engine went away; nobody is left to tell. Point the protocol at /dev/null
        # so that the flush at exit does not complain about the broken pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
