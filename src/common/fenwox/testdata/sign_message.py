#!/usr/bin/env python3
"""Independent signer for the document tests: Bitcoin signed-message
signatures on secp256k1 written from the curve parameters up with the
standard library only, so that the tests check the node against a signer
that shares no code with it.

Prints, for each document, the signing address, the document and the Base64
signature; account_documents_test.cpp and documents_test.cpp hold the output.
Run: python3 sign_message.py
"""
import base64
import hashlib
import urllib.parse

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def mul(k, pt):
    out = None
    while k:
        if k & 1:
            out = add(out, pt)
        pt = add(pt, pt)
        k >>= 1
    return out


def sha256(b):
    return hashlib.sha256(b).digest()


def varint(n):
    # The signed-message length prefix; the second byte of the three-byte
    # form is n shifted right by one bit, as the market verifies it.
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return bytes([0xFD, n & 0xFF, (n >> 1) & 0xFF])
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def digest(message):
    m = message.encode()
    return sha256(sha256(b"\x18Bitcoin Signed Message:\n" + varint(len(m)) + m))


def pubkey(d, compressed=True):
    x, y = mul(d, G)
    if compressed:
        return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def address(d, compressed=True):
    h = hashlib.new("ripemd160", sha256(pubkey(d, compressed))).digest()
    raw = b"\x00" + h
    raw += sha256(sha256(raw))[:4]
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\x00"))) + out


def sign(d, message, compressed=True):
    z = int.from_bytes(digest(message), "big")
    k = int.from_bytes(sha256(d.to_bytes(32, "big") + message.encode()), "big") % N
    R = mul(k, G)
    r = R[0] % N
    s = pow(k, -1, N) * (z + r * d) % N
    recid = (R[1] & 1) | (2 if R[0] >= N else 0)
    if s > N // 2:
        s = N - s
        recid ^= 1
    header = 27 + recid + (4 if compressed else 0)
    return base64.b64encode(bytes([header]) + r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def q(s):
    return urllib.parse.quote_plus(s, safe="-_.~")


PARTICIPANT = 0x18E14A7B6A307F426A94F8114701E7C8E774E7F9A47E2C2035DB29A206321725
TRUSTED = int.from_bytes(sha256(b"trusted account of the document tests"), "big") % N


def main():
    a = address(PARTICIPANT)
    t = address(TRUSTED)
    docs = []
    docs.append(("bid", PARTICIPANT, "article=a+b&type=BUY&price=mBTC1.5&address=%s&nonce=N 1" % a))
    hash_hex = "ab" * 32
    key_hex = "0f" * 32
    hash_sig = sign(PARTICIPANT, hash_hex)
    docs.append(("transmitfinished", PARTICIPANT,
                 "encresulthash=%s&encresulthashsig=%s&encresultkey=%s&txid=t1" % (hash_hex, q(hash_sig), key_hex)))
    docs.append(("depositaddressmessage", TRUSTED,
                 "depositaddress=1Dep%%20Addr&nonce=n%%201&participant=%s&reference=&signer=%s" % (a, t)))
    print("participant", a)
    print("trusted", t)
    print("hashsig", hash_sig)
    for name, d, doc in docs:
        print(name, len(doc.encode()))
        print("  doc", doc)
        print("  sig", sign(d, doc))


if __name__ == "__main__":
    main()
