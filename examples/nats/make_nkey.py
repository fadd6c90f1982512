#!/usr/bin/python3
"""Makes an NKey user pair: writes the seed to a file (mode 0600) and prints
the public key, which goes into the server's configuration.

    /usr/bin/python3 examples/nats/make_nkey.py host.seed   # prints U...

An NKey is an Ed25519 key pair written in base32 (RFC 4648, no padding):
  public key  one prefix byte (20 << 3, 'U' for a user), the 32-byte public
              key and a CRC-16 of those bytes (XMODEM polynomial 0x1021,
              initial value 0, little-endian);
  seed        two prefix bytes (18 << 3 | 20 >> 5, (20 & 31) << 3: "SU"),
              the 32-byte private seed and its CRC-16.
Needs python3-cryptography (Debian).
"""
import base64
import json
import os
import time
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives import serialization

PREFIX_SEED = 18 << 3
PREFIX_USER = 20 << 3
PREFIX_ACCOUNT = 0
PREFIX_OPERATOR = 14 << 3


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def _b32(raw):
    return base64.b32encode(raw + struct.pack("<H", crc16(raw))) \
        .decode().rstrip("=")


def _unb32(text):
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    body, (crc,) = raw[:-2], struct.unpack("<H", raw[-2:])
    if crc16(body) != crc:
        raise ValueError("bad NKey checksum")
    return body


def new_user(kind=PREFIX_USER):
    """(seed, public): a fresh key pair as NKey strings; a user's unless
    `kind` names another prefix (PREFIX_ACCOUNT, PREFIX_OPERATOR)."""
    key = ed25519.Ed25519PrivateKey.generate()
    raw_seed = key.private_bytes(serialization.Encoding.Raw,
                                 serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    seed = seed_string(raw_seed, kind)
    return seed, public_of(seed)


def seed_string(raw_seed, kind=PREFIX_USER):
    prefix = bytes([PREFIX_SEED | kind >> 5, (kind & 31) << 3])
    return _b32(prefix + raw_seed)


def _private(seed):
    body = _unb32(seed)
    if body[0] & 0xF8 != PREFIX_SEED or len(body) != 34:
        raise ValueError("not an NKey seed")
    return ed25519.Ed25519PrivateKey.from_private_bytes(body[2:])


def public_of(seed):
    body = _unb32(seed)
    kind = (body[0] & 7) << 5 | body[1] >> 3
    raw = _private(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return _b32(bytes([kind]) + raw)


def sign(seed, nonce):
    """The server's nonce signed with the seed, as a client's CONNECT gives
    it (base64url without padding)."""
    return _b64(_private(seed).sign(nonce.encode()))


def _b64(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def jwt(issuer_seed, subject, name, nats):
    """A JWT (ed25519-nkey) of `nats` claims about `subject`, signed by
    the issuer's seed."""
    claims = {"jti": base64.b32encode(os.urandom(20)).decode().rstrip("="),
              "iat": int(time.time()), "iss": public_of(issuer_seed),
              "name": name, "sub": subject, "nats": nats}
    head = _b64(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    body = _b64(json.dumps(claims).encode())
    signed = (head + "." + body).encode()
    return head + "." + body + "." + _b64(_private(issuer_seed).sign(signed))


def creds_text(user_jwt, user_seed):
    """A credentials file: the user's JWT and its seed."""
    return ("-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER "
            "JWT------\n\n-----BEGIN USER NKEY SEED-----\n%s\n------END "
            "USER NKEY SEED------\n" % (user_jwt, user_seed))


def write_seed(path, seed):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(seed + "\n")
    os.chmod(path, 0o600)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_nkey.py SEED_FILE")
    seed, public = new_user()
    write_seed(sys.argv[1], seed)
    print(public)


if __name__ == "__main__":
    main()
