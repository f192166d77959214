#!/usr/bin/env python3
"""A market service stand-in for the UI test: the node's account with its
balances, a nonce, and the deposit-address request. Until the node asks, the
account carries deposit information signed by a key that is not the trusted
account; once asked, the trusted account's signed message.

Usage: market_standin.py <port>   (the trusted account is printed first)
"""
import os
import sys
import json
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../src/common/fenwox/testdata"))
import sign_message as sm  # noqa: E402

requested = set()


def deposit_info(signer, participant, address):
    fields = {"depositaddress": address, "nonce": "n1", "participant": participant,
              "reference": "ui test", "signer": sm.address(signer)}
    doc = "&".join(k + "=" + sm.q(v) for k, v in sorted(fields.items())).replace("+", "%20")
    fields["signature"] = sm.sign(signer, doc)
    return "&".join(k + "=" + sm.q(v) for k, v in sorted(fields.items()))


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if status in (302, 303):
            self.send_header("Location", self.path)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/nonce":
            return self.answer(200, "n1", "text/plain")
        if self.path.startswith("/account/"):
            who = self.path[len("/account/"):]
            if who in requested:
                info = deposit_info(sm.TRUSTED, who, "1TrustedDepositAddress")
            else:
                info = deposit_info(sm.PARTICIPANT, who, "1ForgedDepositAddress")
            return self.answer(200, json.dumps({
                "Participant": who, "LastMovementKey": None, "Available": "mBTC 1.5", "Blocked": "uBTC 25",
                "DepositInfo": info, "LastDepositInfo": "2026-12-20T10:00:00Z", "DepositAddressRequest": ""}))
        return self.answer(404, "no such page\n", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        form = urllib.parse.parse_qs(body)
        if self.path.startswith("/account/") and form.get("action") == ["requestdepositaddress"]:
            requested.add(self.path[len("/account/"):])
            return self.answer(303, "")
        return self.answer(400, "bad request\n", "text/plain")


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print(sm.address(sm.TRUSTED), flush=True)
    server.serve_forever()
