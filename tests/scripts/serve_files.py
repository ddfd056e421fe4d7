#!/usr/bin/python3
"""A file server for the fetch scripts' tests, on 127.0.0.1 only.

Unlike `python3 -m http.server` it answers byte-range requests (so a resumed
download can be told from a fresh one), logs every request, and can cut the
transfer of chosen files short to stand in for a dropped connection.

usage: serve_files.py ROOT PORT_FILE LOG_FILE
  Serves ROOT on a free port, written to PORT_FILE once listening. LOG_FILE gets
  one line per request: METHOD PATH RANGE ("-" when none).
  A file ROOT/.truncate holds lines "URL_PATH BYTES": the body of that path stops
  after BYTES bytes and the connection closes, though the headers promised more.
  It is read on every request, so a test can change it while the server runs.
"""

import http.server
import os
import re
import sys
import urllib.parse


def truncations(root):
    cuts = {}
    try:
        with open(os.path.join(root, ".truncate"), encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    cuts[parts[0]] = int(parts[1])
    except OSError:
        pass
    return cuts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."
    log_path = None

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def record(self):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(f"{self.command} {self.path} {self.headers.get('Range', '-')}\n")

    def resolve(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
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
        full = self.resolve()
        if full is None:
            self.send_error(404)
            return
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        wanted = self.headers.get("Range")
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
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if not body:
            return
        cut = truncations(self.root).get(urllib.parse.urlsplit(self.path).path)
        send = length if cut is None else min(length, cut)
        with open(full, "rb") as f:
            f.seek(start)
            self.wfile.write(f.read(send))
        self.wfile.flush()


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
