#!/usr/bin/env python3
"""A loopback stand-in for the statistics service, started by the tests.

It listens on 127.0.0.1:<port>, appends every request it gets to <log> as one
JSON line (method, path, headers, body) before it answers, then answers as
<mode> says:
  200, 201, ...  that status with a short body
  silent         never answers (holds the connection until it is stopped)
  headonly       sends a 200 head promising a body that never comes
It prints "ready" once it listens and stops when its standard input closes,
so a test that dies never leaves it behind.
"""

import argparse
import http.server
import json
import os
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    lock = threading.Lock()
    stop = threading.Event()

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

            if args.mode == "silent":
                stop.wait(600)
                return
            if args.mode == "headonly":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.flush()
                stop.wait(600)
                return
            answer = b"answer body"
            self.send_response(int(args.mode))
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

    server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print("ready", flush=True)

    sys.stdin.read()
    stop.set()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
