#!/usr/bin/python3
# Alert receivers for the tests, on loopback only. Each writes what it
# receives to OUT, one JSON object per line, and runs until it is killed.
#
#   receivers.py http PORT OUT             a webhook receiver
#   receivers.py https PORT CERT KEY OUT   a webhook receiver over TLS
#   receivers.py smtp PORT OUT             a mail server (aiosmtpd)
#
# Webhook entries carry the moment of arrival ("at", seconds since the epoch).
#
# Debian's own python3 (/usr/bin/python3) has aiosmtpd from python3-aiosmtpd.
import json
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def record(out, entry):
    with open(out, "a") as f:
        f.write(json.dumps(entry) + "\n")


def webhook(port, out, cert=None, key=None):
    class Hook(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            record(out, {"at": time.time(), "path": self.path, "type": self.headers.get("Content-Type", ""),
                         "body": body})
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = HTTPServer(("127.0.0.1", port), Hook)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    record(out, {"ready": True})
    server.serve_forever()


def smtp(port, out):
    from aiosmtpd.controller import Controller

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record(out, {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                         "data": envelope.content.decode("utf-8", "replace")})
            return "250 Message accepted"

    controller = Controller(Handler(), hostname="127.0.0.1", port=port)
    controller.start()
    record(out, {"ready": True})
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "http":
        webhook(int(sys.argv[2]), sys.argv[3])
    elif kind == "https":
        webhook(int(sys.argv[2]), sys.argv[5], sys.argv[3], sys.argv[4])
    elif kind == "smtp":
        smtp(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit("unknown receiver " + kind)
