#!/usr/bin/python3
# Web servers for the check tests, on loopback only, with a test CA made
# here. Usage: check_targets.py FOLDER
#
# Writes FOLDER/ca.pem (the test CA, to trust through check_ca_file), then
# serves one plain HTTP listener and five HTTPS listeners whose certificates
# differ: "good" (a year left), "soon" (5 days left), "expired" (7 days ago),
# "untrusted" (from a CA nobody trusts) and "wrongname" (for another name).
# Their ports go to FOLDER/ports.json once all listen. Every request's path
# and User-Agent are appended to FOLDER/requests.log.
#
# Paths: /status/N answers N; /redirect 301 to /ok; /loop 302 to itself;
# /elsewhere/P 302 to /ok on port P of 127.0.0.1; /hang never answers; /big 2 MiB of "x" then "needle";
# /endless "needle" then "x" without end (until the client goes); /utf8 a UTF-8 page holding "héllo";
# anything else 200 with the body "all is well: needle".
#
# Debian's python3 has the certificates' library from python3-cryptography.
import datetime
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

FOLDER = sys.argv[1]
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_ca(label):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(label)).issuer_name(name(label))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - 30 * DAY).not_valid_after(NOW + 3650 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, host, not_before, not_after, label):
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName(host)]
    if host == "localhost":
        names.append(x509.IPAddress(ipaddress.ip_address("127.0.0.1")))
    cert = (x509.CertificateBuilder().subject_name(name(host)).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(FOLDER, label + ".pem")
    key_path = os.path.join(FOLDER, label + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Target(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as f:
            f.write(self.path + "\t" + self.headers.get("User-Agent", "") + "\n")
        if self.path.startswith("/status/"):
            self.answer(int(self.path[len("/status/"):]), b"status page")
        elif self.path == "/redirect":
            self.answer(301, b"", [("Location", "/ok")])
        elif self.path == "/loop":
            self.answer(302, b"", [("Location", "/loop")])
        elif self.path.startswith("/elsewhere/"):
            port = int(self.path[len("/elsewhere/"):])
            self.answer(302, b"", [("Location", "http://127.0.0.1:%d/ok" % port)])
        elif self.path == "/hang":
            time.sleep(120)
        elif self.path == "/utf8":
            self.answer(200, "<p>Grüße, héllo</p>".encode("utf-8"), [("Content-Type", "text/html; charset=utf-8")])
        elif self.path == "/big":
            self.answer(200, b"x" * (2 * 1024 * 1024) + b"needle")
        elif self.path == "/endless":
            # "needle", then "x" until the client goes (1 GiB at most).
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(b"needle")
                for _ in range(16384):
                    self.wfile.write(b"x" * 65536)
            except OSError:
                pass
        else:
            self.answer(200, b"all is well: needle")

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    # Room for a burst of connections: some tests hold over a hundred at once.
    request_queue_size = 256


def serve(context=None):
    server = Server(("127.0.0.1", 0), Target)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls(cert_and_key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert_and_key)
    return context


def main():
    ca_key, ca_cert = make_ca("Farview check test CA")
    other_key, other_cert = make_ca("Nobody's CA")
    with open(os.path.join(FOLDER, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    leaves = {
        "good": make_leaf(ca_key, ca_cert, "localhost", NOW - DAY, NOW + 365 * DAY, "good"),
        "soon": make_leaf(ca_key, ca_cert, "localhost", NOW - DAY, NOW + 5 * DAY - datetime.timedelta(hours=1),
                          "soon"),
        "expired": make_leaf(ca_key, ca_cert, "localhost", NOW - 30 * DAY, NOW - 7 * DAY, "expired"),
        "untrusted": make_leaf(other_key, other_cert, "localhost", NOW - DAY, NOW + 365 * DAY, "untrusted"),
        "wrongname": make_leaf(ca_key, ca_cert, "otherhost.test", NOW - DAY, NOW + 365 * DAY, "wrongname"),
    }
    ports = {"http": serve()}
    for label, cert_and_key in leaves.items():
        ports[label] = serve(tls(cert_and_key))
    temporary = os.path.join(FOLDER, "ports.json.tmp")
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.rename(temporary, os.path.join(FOLDER, "ports.json"))
    while True:
        time.sleep(3600)


main()
