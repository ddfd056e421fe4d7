#!/usr/bin/python3
"""A file server for the fetch scripts' tests, on 127.0.0.1 only.

Unlike `python3 -m http.server` it answers byte-range requests (so a resumed
download can be told from a fresh one), honours If-Range against the ETag and
Last-Modified it sends, logs every request, and can misbehave on chosen paths
the way a broken or hostile server does.

usage: serve_files.py ROOT PORT_FILE LOG_FILE
  Serves ROOT on a free port, written to PORT_FILE once listening. LOG_FILE gets
  one line per request: METHOD PATH RANGE ("-" when none).
  A file ROOT/.truncate holds lines "URL_PATH BYTES": the body of that path stops
  after BYTES bytes and the connection closes, though the headers promised more.
  A file ROOT/.hostile holds lines "URL_PATH MODE [ARGUMENT]", the path answered
  whether or not a file lies there:
    stall SECONDS     reads the request, then sends nothing and holds the line
                      until the client goes or SECONDS have passed
    stall-midway SECONDS
                      200, a length of 1 MiB and 100 bytes, then holds the line
    endless chunked   200 and a chunked body that does not end
    endless close     200 and a body without a length that does not end
    redirect URL      302 to URL (a path of its own makes a loop)
    trickle RATE [PERIOD]
                      200, a length of 1 GiB, then RATE*PERIOD bytes at once
                      every PERIOD seconds (default 1)
    headers COUNT     200 with COUNT header lines more than usual, then 10 bytes
  An endless body stops by itself after 256 MiB, or when the client goes; a
  trickle after 60 seconds.
  A file ROOT/.ignore-if-range makes the server send the range asked for even
  when If-Range names another version, as some servers do.
  These files are read on every request, so a test can change them while the
  server runs.
"""

import email.utils
import hashlib
import http.server
import os
import re
import select
import sys
import time
import urllib.parse

ENDLESS_LIMIT = 256 << 20
TRICKLE_SECONDS = 60


def control_lines(root, name):
    try:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            return [line.split() for line in f if line.strip()]
    except OSError:
        return []


def truncations(root):
    return {p[0]: int(p[1]) for p in control_lines(root, ".truncate") if len(p) == 2}


def hostile_modes(root):
    return {p[0]: p[1:] for p in control_lines(root, ".hostile") if len(p) >= 2}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."
    log_path = None

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def record(self):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path} {self.headers.get('Range', '-')}\n")

    def url_path(self):
        return urllib.parse.urlsplit(self.path).path

    def resolve(self):
        path = urllib.parse.unquote(self.url_path())
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return None
        if os.path.basename(full).startswith("."):
            return None
        return full

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        self.record()
        mode = hostile_modes(self.root).get(self.url_path())
        if mode:
            self.misbehave(mode)
            return
        full = self.resolve()
        if full is None:
            self.send_error(404)
            return
        stat = os.stat(full)
        size = stat.st_size
        etag = '"' + hashlib.sha256(f"{size}-{stat.st_mtime_ns}".encode()).hexdigest()[:16] + '"'
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        start, end = 0, size - 1
        status = 200
        wanted = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        # A range under a validator that no longer holds gets the whole new file,
        # unless the server is told to behave like one that ignores If-Range.
        ignores_if_range = os.path.exists(os.path.join(self.root, ".ignore-if-range"))
        if wanted and condition is not None and condition not in (etag, modified) and not ignores_if_range:
            wanted = None
        if wanted:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
            if not m or int(m.group(1)) >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), size - 1)
            status = 206
        length = end - start + 1
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if not body:
            return
        cut = truncations(self.root).get(self.url_path())
        send = length if cut is None else min(length, cut)
        with open(full, "rb") as f:
            f.seek(start)
            self.wfile.write(f.read(send))
        self.wfile.flush()

    def misbehave(self, mode):
        kind, args = mode[0], mode[1:]
        if kind == "stall":
            self.hold(float(args[0]) if args else 30.0)
        elif kind == "stall-midway":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b"{" * 100)
            self.wfile.flush()
            self.hold(float(args[0]) if args else 30.0)
        elif kind == "endless":
            self.endless(chunked=(args[:1] != ["close"]))
        elif kind == "trickle" and args:
            self.trickle(int(args[0]), float(args[1]) if len(args) > 1 else 1.0)
        elif kind == "headers" and args:
            self.send_response(200)
            for i in range(int(args[0])):
                self.send_header(f"X-Filler-{i}", "x" * 40)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"{" * 10)
        elif kind == "redirect" and args:
            self.send_response(302)
            self.send_header("Location", args[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(500, f"unknown mode {kind}")

    def hold(self, seconds):
        """Waits SECONDS; False as soon as the client goes."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.1)
            if ready and not self.connection.recv(1, 0):
                return False
        return True

    def trickle(self, rate, period):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        deadline = time.monotonic() + TRICKLE_SECONDS
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"{" * int(rate * period))
                self.wfile.flush()
                if not self.hold(period):
                    break
        except OSError:
            pass
        self.close_connection = True

    def endless(self, chunked):
        if chunked:
            self.protocol_version = "HTTP/1.1"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        block = b"{" * (64 << 10)
        framed = b"%x\r\n" % len(block) + block + b"\r\n" if chunked else block
        sent = 0
        try:
            while sent < ENDLESS_LIMIT:
                self.wfile.write(framed)
                sent += len(block)
        except OSError:
            pass
        self.close_connection = True


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    Handler.root, port_file, Handler.log_path = argv[1], argv[2], argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
