#!/usr/bin/env python3
"""Local web sites for the demo, all on 127.0.0.1:80, told apart by Host.

  healthy.localhost   200 with a small page
  slow.localhost      200 after 1.5 s
  missing.localhost   404 Not Found
  broken.localhost    500 Internal Server Error
  moved.localhost     three redirects, then the healthy page
  stuck.localhost     accepts the request and never answers

Runs until killed; prints "ready" once it listens.
"""

import http.server
import socketserver
import sys
import threading
import time

PAGE = b"<html><body>" + b"hello from a demo site " * 200 + b"</body></html>"
STUCK = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_page(self, code, body=PAGE, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        site = host.split(".")[0]
        if site == "healthy":
            self.send_page(200)
        elif site == "slow":
            time.sleep(1.5)
            self.send_page(200)
        elif site == "missing":
            self.send_page(404, b"not here")
        elif site == "broken":
            self.send_page(500, b"oops")
        elif site == "moved":
            hop = int(self.path.strip("/").split("/")[-1] or 0) if self.path.startswith("/hop/") else 0
            target = "http://healthy.localhost/" if hop >= 3 else "/hop/%d" % (hop + 1)
            self.send_page(302, b"", [("Location", target)])
        elif site == "stuck":
            STUCK.wait()
        else:
            self.send_page(404, b"unknown site")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    try:
        server = Server(("127.0.0.1", 80), Handler)
    except OSError as err:
        print("demo sites: cannot listen on 127.0.0.1:80: %s" % err, file=sys.stderr)
        return 1
    print("ready", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
