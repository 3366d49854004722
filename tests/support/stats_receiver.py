#!/usr/bin/env python3
"""A loopback stand-in for the statistics service, started by the tests.

It listens on 127.0.0.1:<port>, appends every request it gets to <log> as one
JSON line (method, path, headers, body) before it answers, then answers as
<mode> says, or as the request's query "answer=<mode>" says:
  200, 201, ...  that status with a short body
  silent         never answers (holds the connection until it is stopped)
  headonly       sends a 200 head promising a body that never comes
  NNN-once       status NNN to the first request, 200 to every later one
With --port 0 it takes a free port. It prints "ready <port>" once it listens
(waiting up to 30 s for a fixed port that another test run holds) and stops
when its standard input closes, so a test that dies never leaves it behind.
"""

import argparse
import errno
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    lock = threading.Lock()
    stop = threading.Event()
    answered = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length > 0 else b""
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            with lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
                log.flush()
                os.fsync(log.fileno())

            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            mode = query.get("answer", [args.mode])[0]
            if mode.endswith("-once"):
                with lock:
                    answered[0] += 1
                    mode = mode[: -len("-once")] if answered[0] == 1 else "200"
            if mode == "silent":
                stop.wait(600)
                return
            if mode == "headonly":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.flush()
                stop.wait(600)
                return
            answer = b"answer body"
            self.send_response(int(mode))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        do_GET = do_POST
        do_PUT = do_POST

        def log_message(self, *unused):
            pass

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    deadline = time.monotonic() + 30
    while True:
        try:
            server = Server(("127.0.0.1", args.port), Handler)
            break
        except OSError as err:
            if err.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print("ready", server.server_address[1], flush=True)

    sys.stdin.read()
    stop.set()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
