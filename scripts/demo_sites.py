#!/usr/bin/env python3
"""Local web sites for the demo, on a loopback address and ports of their
own (so they run beside a web server that holds port 80), told apart by
Host over HTTP and by the TLS server name over HTTPS.

  demo_sites.py ADDRESS CERT_DIR LIFETIME_SECONDS

Over HTTP:
  healthy.demo.test   200 with a small page
  slow.demo.test      200 after 1.5 s
  missing.demo.test   404 Not Found
  broken.demo.test    500 Internal Server Error
  moved.demo.test     three redirects, then the healthy page
  stuck.demo.test     accepts the request and never answers
Over HTTPS, with certificates of a test authority written to CERT_DIR
(ca.pem; only a build with a root prefix trusts it, from <root>/etc):
  secure.demo.test    200, a certificate ending in 20 days
  expired.demo.test   200, a certificate that expired 3 days ago
  wrongname.demo.test 200, a certificate for www.example.test only
A third port is bound but never listens: a connection to it is refused.

Prints "ready HTTP_PORT HTTPS_PORT REFUSED_PORT" once it listens, then runs
until killed or for LIFETIME_SECONDS.
"""

import datetime
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DOMAIN = "demo.test"
PAGE = b"<html><body>" + b"hello from a demo site " * 200 + b"</body></html>"
STUCK = threading.Event()


def distinguished(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "rvx demo"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write_certificates(directory):
    """The authority and one certificate and key per HTTPS site, as files."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = distinguished("rvx demo authority")
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - 30 * day).not_valid_after(now + 365 * day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(directory, "ca.pem"), "wb") as out:
        out.write(ca.public_bytes(serialization.Encoding.PEM))
    sites = {
        "secure": (now - day, now + 20 * day, "secure." + DOMAIN),
        "expired": (now - 30 * day, now - 3 * day, "expired." + DOMAIN),
        "wrongname": (now - day, now + 200 * day, "www.example.test"),
    }
    files = {}
    for site, (start, end, dns_name) in sites.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(distinguished(dns_name)).issuer_name(ca_name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(dns_name)]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        cert_path = os.path.join(directory, site + ".pem")
        key_path = os.path.join(directory, site + ".key")
        with open(cert_path, "wb") as out:
            out.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        files[site] = (cert_path, key_path)
    return files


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
        if site in ("healthy", "secure", "expired", "wrongname"):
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
            port = self.server.server_address[1]
            target = "http://healthy.%s:%d/" % (DOMAIN, port) if hop >= 3 else "/hop/%d" % (hop + 1)
            self.send_page(302, b"", [("Location", target)])
        elif site == "stuck":
            STUCK.wait()
        else:
            self.send_page(404, b"unknown site")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class TlsServer(Server):
    """HTTPS: the certificate is chosen by the server name the client sends."""

    def __init__(self, address, files):
        super().__init__(address, Handler)
        self.contexts = {}
        for site, (cert, key) in files.items():
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.contexts[site + "." + DOMAIN] = context
        self.default = self.contexts["secure." + DOMAIN]
        self.default.sni_callback = self.pick

    def pick(self, connection, server_name, _context):
        connection.context = self.contexts.get(server_name or "", self.default)

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(10)
        # The handshake runs on the request's own thread, at its first read.
        return self.default.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    address, cert_dir, lifetime = argv[1], argv[2], float(argv[3])
    files = write_certificates(cert_dir)
    try:
        plain = Server((address, 0), Handler)
        secure = TlsServer((address, 0), files)
        refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        refused.bind((address, 0))  # bound, never listening: connections are refused
    except OSError as err:
        print("demo sites: cannot listen on %s: %s" % (address, err), file=sys.stderr)
        return 1
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d %d %d" % (plain.server_address[1], secure.server_address[1], refused.getsockname()[1]),
          flush=True)
    time.sleep(lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
