#!/usr/bin/env python3
"""Certificates for the loopback HTTPS sites of the tests.

  certs.py DIR

Writes into DIR a test authority (ca.pem) and, signed by it, a certificate
and key for each kind of site: valid.pem/valid.key (127.0.0.1, expiring a
minute short of 20 days, so it shows 19 whole days left even to a check in
the same second), expired.pem/expired.key (127.0.0.1, expired 3 days ago) and
wrongname.pem/wrongname.key (only for the name other.test), and a client
certificate client.pem/client.key (subject client-1, name
client-1.fleet.test). Prints "ready"
when done. Only the tests' probes trust the authority (a test build reads it
from its root prefix).
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "rvx test authority"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write_key(path, key):
    with open(path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))


def write_cert(path, cert):
    with open(path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))


def main():
    directory = sys.argv[1]
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    day = datetime.timedelta(days=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = name("rvx test CA")
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - 30 * day).not_valid_after(now + 365 * day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    write_cert(os.path.join(directory, "ca.pem"), ca)

    kinds = {
        "valid": (now - day, now + 20 * day - datetime.timedelta(minutes=1), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))),
        "expired": (now - 30 * day, now - 3 * day, x509.IPAddress(ipaddress.ip_address("127.0.0.1"))),
        "wrongname": (now - day, now + 20 * day, x509.DNSName("other.test")),
    }
    for kind, (start, end, alt) in kinds.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(kind + " site")).issuer_name(ca_name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([alt]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        write_cert(os.path.join(directory, kind + ".pem"), cert)
        write_key(os.path.join(directory, kind + ".key"), key)
    # A hosting server's client certificate, naming its identifier.
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name("client-1")).issuer_name(ca_name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - day).not_valid_after(now + 20 * day)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("client-1.fleet.test")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    write_cert(os.path.join(directory, "client.pem"), cert)
    write_key(os.path.join(directory, "client.key"), key)
    print("ready", flush=True)


if __name__ == "__main__":
    main()
