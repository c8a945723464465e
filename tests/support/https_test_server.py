#!/usr/bin/env python3
"""A small HTTPS server for download tests, on 127.0.0.1 only.

Usage: https_test_server.py ROOT CERT KEY
Prints the port it listens on as one line, then serves until it is killed.
The first path segment picks the answer; the rest names a file below ROOT:
  /files/P      200 with Content-Length and the file's bytes (404 when missing)
  /nolength/P   200 with the file's bytes and no Content-Length (ends at close)
  /redirect/P   302 to /files/P
  /stall/P      200 announcing the whole file, sends half of it, then stalls
  /etag/P       200 with the file and an ETag; 304 when If-None-Match matches
  /echo-etag/P  200 whose body is the If-None-Match header it received
  /status/N/P   status N with an empty body
"""

import http.server
import pathlib
import ssl
import sys
import time

ROOT = pathlib.Path(sys.argv[1]).resolve()
ETAG = '"v1-test"'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def file_bytes(self, rest):
        path = (ROOT / rest).resolve()
        if ROOT not in path.parents or not path.is_file():
            return None
        return path.read_bytes()

    def answer(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        mode, rest = parts[0], parts[1] if len(parts) > 1 else ""
        if mode == "status":
            code, _, rest = rest.partition("/")
            self.answer(int(code))
            return
        if mode == "echo-etag":
            self.answer(200, self.headers.get("If-None-Match", "").encode())
            return
        if mode == "redirect":
            self.answer(302, b"moved", [("Location", "/files/" + rest)])
            return
        body = self.file_bytes(rest)
        if body is None:
            self.answer(404)
        elif mode == "files":
            self.answer(200, body)
        elif mode == "nolength":
            self.answer(200, body, length=False)
        elif mode == "etag":
            if self.headers.get("If-None-Match") == ETAG:
                self.answer(304, headers=[("ETag", ETAG)], length=False)
            else:
                self.answer(200, body, [("ETag", ETAG)])
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(120)
        else:
            self.answer(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (the stall test) is not a fault here


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
