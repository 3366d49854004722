#!/usr/bin/env python3
"""A loopback web site for the probe tests, started by the tests themselves.

  httpd.py --log FILE [--bind ADDRESS] [--tls DIR | --cert FILE --key FILE]

It listens on a free port of 127.0.0.1 (or of ADDRESS), prints "ready <port>" once it listens,
and stops when its standard input closes, so a test that dies never leaves it
behind. Every request is appended to FILE as one JSON line before it is
answered: method, path (the request target as sent), headers, client_port
(the peer's port, which tells a reused connection from a new one) and
in_flight (the requests being served at that moment, this one included).
With --tls it serves HTTPS with a self-signed certificate for 127.0.0.1 that
it makes with openssl in DIR (no client trusts it); with --cert and --key it
serves HTTPS with that certificate.

Routes (HTTP/1.1 with keep-alive):
  /status/<code>[?reason=R]  <code> with a short body; reason=R sends the status
                             line "HTTP/1.1 <code> R", reason=- one with no reason
  /sequence/<c1>,<c2>,...    the n-th request for this target (query included)
                             is answered with code cn, every one after the
                             last code with the last code ("-" between codes
                             does as ",", which a CSV URL list must quote)
  /bytes/<n>                 200 with a body of n bytes, streamed in chunks
  /chain/<n>/<route>         302 to /chain/<n-1>/<route>; /chain/0/<route> is /<route>
  /location?to=<url>         302 with "Location: <url>" (any scheme)
  /cookie                    302 to /status/200 with a Set-Cookie header
  /hold/<ms>                 200 after <ms> milliseconds
  /sleep-head/<ms>           nothing for <ms> milliseconds, then 200
  /stall-body                a 200 head promising 100 bytes, 10 bytes, then nothing
  /cut-body                  a 200 head promising 100 bytes, 10 bytes, then the
                             connection closes
  /huge-line                 a 200 whose head has a header line of 110,000 bytes
  /huge-status               a 200 whose status line is 110,000 bytes long
  /header-flood              a 200 whose head is 400 header lines of 1,000 bytes
  /close                     the connection closes without an answer
  /reset                     the connection is reset without an answer
  any absolute-form target   (a request sent to this server as a proxy)
                             200 "proxied"
  anything else              404
"""

import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--tls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    lock = threading.Lock()
    stop = threading.Event()
    state = {"in_flight": 0}
    served = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def status_line(self, code, reason):
            line = "HTTP/1.1 %d" % code if reason is None else "HTTP/1.1 %d %s" % (code, reason)
            self.wfile.write(line.encode("latin-1") + b"\r\n")

        def answer(self, code, body=b"", headers=(), reason=""):
            if reason == "":
                reason = self.responses.get(code, ("",))[0]
            self.status_line(code, reason)
            for name, value in headers:
                self.send_header(name, value)
            if code not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if code not in (204, 304):
                self.wfile.write(body)
            self.wfile.flush()

        def route(self, path, query):
            parts = [p for p in path.split("/") if p]
            if not parts:
                return self.answer(404, b"no route")
            head = parts[0]
            if head == "status" and len(parts) == 2:
                reason = query.get("reason", [""])[0]
                return self.answer(int(parts[1]), b"status body", reason=None if reason == "-" else reason)
            if head == "sequence" and len(parts) == 2:
                codes = [int(c) for c in parts[1].replace("-", ",").split(",")]
                with lock:
                    n = served.get(self.path, 0)
                    served[self.path] = n + 1
                return self.answer(codes[min(n, len(codes) - 1)], b"sequence body")
            if head == "bytes" and len(parts) == 2:
                n = int(parts[1])
                self.status_line(200, "OK")
                self.send_header("Content-Length", str(n))
                self.end_headers()
                chunk = b"x" * 65536
                while n > 0:
                    self.wfile.write(chunk[:min(n, len(chunk))])
                    n -= min(n, len(chunk))
                return self.wfile.flush()
            if head == "chain" and len(parts) >= 3:
                n = int(parts[1])
                rest = "/".join(parts[2:])
                if n <= 0:
                    return self.route("/" + rest, query)
                return self.answer(302, b"moved", [("Location", "/chain/%d/%s" % (n - 1, rest))])
            if head == "location":
                return self.answer(302, b"moved", [("Location", query.get("to", [""])[0])])
            if head == "cookie":
                return self.answer(302, b"moved", [("Location", "/status/200"), ("Set-Cookie", "probe=1; Path=/")])
            if head == "hold" and len(parts) == 2:
                time.sleep(int(parts[1]) / 1000)
                return self.answer(200, b"held")
            if head == "sleep-head" and len(parts) == 2:
                stop.wait(int(parts[1]) / 1000)
                return self.answer(200, b"late")
            if head in ("huge-line", "huge-status", "header-flood"):
                fill = b"a" * 110000
                status = b"HTTP/1.1 200 " + (fill if head == "huge-status" else b"OK") + b"\r\n"
                lines = [b"X-Big: " + fill] if head == "huge-line" else []
                if head == "header-flood":
                    lines = [b"X-Flood-%d: %s" % (i, b"b" * 1000) for i in range(400)]
                self.wfile.write(status + b"".join(line + b"\r\n" for line in lines) + b"Content-Length: 0\r\n\r\n")
                self.wfile.flush()
                self.close_connection = True
                return None
            if head in ("close", "reset"):
                if head == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return None
            if head in ("stall-body", "cut-body"):
                self.status_line(200, "OK")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                if head == "stall-body":
                    stop.wait(600)
                self.close_connection = True
                return None
            return self.answer(404, b"no route")

        def do_GET(self):
            with lock:
                state["in_flight"] += 1
                record = {
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "client_port": self.client_address[1],
                    "in_flight": state["in_flight"],
                }
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(record) + "\n")
            try:
                if not self.path.startswith("/"):
                    return self.answer(200, b"proxied")
                url = urllib.parse.urlsplit(self.path)
                return self.route(url.path, urllib.parse.parse_qs(url.query, encoding="latin-1"))
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            finally:
                with lock:
                    state["in_flight"] -= 1

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 128

    server = Server((args.bind, 0), Handler)
    if args.tls or args.cert:
        cert, key = (args.cert, args.key) if args.cert else make_certificate(args.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
