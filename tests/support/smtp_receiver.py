#!/ usr / bin / python3
"""A loopback mail server for the alert tests, on Debian's aiosmtpd.

It listens on 127.0.0.1:<port> and appends every message it accepts to <log>
as one JSON line (mail_from, rcpt_tos, data). With --fail N it answers the
first N messages' DATA with "451 try again later" and keeps none of them.
With --port 0 it takes a free port. It prints "ready <port>" once it listens
and stops when its standard input closes, so a test that dies never leaves
it behind. Run by /usr/bin/python3: aiosmtpd is a Debian package.
"""

import argparse
import json
import os
import socket
import sys
import threading

from aiosmtpd.controller import Controller


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--fail", type=int, default=0)
    args = parser.parse_args()

    lock = threading.Lock()
    refused = [0]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                if refused[0] < args.fail:
                    refused[0] += 1
                    return "451 try again later"
                record = {
                    "mail_from": envelope.mail_from,
                    "rcpt_tos": list(envelope.rcpt_tos),
                    "data": envelope.content.decode("utf-8", "replace"),
                }
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(record) + "\n")
                    log.flush()
                    os.fsync(log.fileno())
            return "250 OK queued"

    port = args.port
    if port == 0:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
    controller = Controller(Handler(), hostname="127.0.0.1", port=port)
    controller.start()
    print("ready", port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
