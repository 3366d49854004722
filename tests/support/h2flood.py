#!/usr/bin/env python3
"""A hostile HTTPS site that speaks HTTP/2 alone, for the probe tests.

  h2flood.py --cert FILE --key FILE --lines N --size BYTES

It listens on a free port of 127.0.0.1, prints "ready <port>" once it
listens, and stops when its standard input closes. Every request is answered
with a 200 head of N header lines (each of its own name, so none is sent as
a reference to an earlier one) with values of BYTES bytes, and no body; the
connection stays open until the client closes it.
"""

import argparse
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def serve(sock, lines, size):
    config = h2.config.H2Configuration(client_side=False, validate_outbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    try:
        sock.sendall(conn.data_to_send())
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    head = [(b":status", b"200")] + [(b"x-flood-%d" % i, b"a" * size) for i in range(lines)]
                    conn.send_headers(event.stream_id, head, end_stream=True)
            sock.sendall(conn.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lines", type=int, required=True)
    parser.add_argument("--size", type=int, required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept():
        while True:
            client, _ = listener.accept()
            try:
                tls = context.wrap_socket(client, server_side=True)
            except OSError:
                client.close()
                continue
            threading.Thread(target=serve, args=(tls, args.lines, args.size), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("ready %d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
