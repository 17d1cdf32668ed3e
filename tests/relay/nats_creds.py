#!/usr/bin/env python3
"""Makes what a NATS server in operator mode and its clients need, for tests:

    nats_creds.py <dir>

writes into <dir>: operator.jwt, server.conf.part (the operator, a memory
resolver preloaded with the system account and one account that may use
JetStream), user.creds (a
user of that account) and stranger.creds (a user of an account the
operator never signed). Ed25519 keys and signatures come from openssl;
the NKey and JWT encodings are done here."""

import base64
import binascii
import hashlib
import json
import os
import subprocess
import sys
import time

# NKey prefix bytes.
PREFIX_SEED = 18 << 3
PREFIX_OPERATOR = 14 << 3
PREFIX_ACCOUNT = 0
PREFIX_USER = 20 << 3


def crc16(data: bytes) -> bytes:
    return binascii.crc_hqx(data, 0).to_bytes(2, "little")


def b32(data: bytes) -> str:
    return base64.b32encode(data).decode().rstrip("=")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


class Key:
    def __init__(self, directory: str, name: str, prefix: int):
        self.pem = os.path.join(directory, name + ".pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.pem], check=True)
        private = subprocess.run(["openssl", "pkey", "-in", self.pem, "-outform", "DER"],
                                 check=True, capture_output=True).stdout[-32:]
        public = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
                                check=True, capture_output=True).stdout[-32:]
        raw = bytes([prefix]) + public
        self.public = b32(raw + crc16(raw))
        seed = bytes([PREFIX_SEED | (prefix >> 5), (prefix & 31) << 3]) + private
        self.seed = b32(seed + crc16(seed))

    def sign(self, message: bytes) -> bytes:
        # Ed25519 signs the whole message at once: openssl takes it from a file.
        path = self.pem + ".message"
        with open(path, "wb") as out:
            out.write(message)
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.pem, "-in", path],
                                   check=True, capture_output=True).stdout
        os.remove(path)
        return signature


def jwt(issuer: Key, subject: str, name: str, nats: dict) -> str:
    claims = {"jti": "", "iat": int(time.time()), "iss": issuer.public, "name": name, "sub": subject, "nats": nats}
    claims["jti"] = b32(hashlib.sha256(json.dumps(claims, separators=(",", ":")).encode()).digest())
    header = b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}, separators=(",", ":")).encode())
    body = b64url(json.dumps(claims, separators=(",", ":")).encode())
    signed = f"{header}.{body}".encode()
    return f"{header}.{body}.{b64url(issuer.sign(signed))}"


UNLIMITED = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1, "wildcards": True,
             "conn": -1, "leaf": -1, "mem_storage": -1, "disk_storage": -1, "streams": -1, "consumer": -1}


def account(operator: Key, key: Key, name: str, limits: dict) -> str:
    return jwt(operator, key.public, name, {"limits": limits, "type": "account", "version": 2})


def creds(account_key: Key, user: Key, name: str) -> str:
    token = jwt(account_key, user.public, name,
                {"pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1, "type": "user", "version": 2})
    return ("-----BEGIN NATS USER JWT-----\n" + token + "\n------END NATS USER JWT------\n\n"
            "-----BEGIN USER NKEY SEED-----\n" + user.seed + "\n------END USER NKEY SEED------\n")


def main() -> None:
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    operator = Key(directory, "operator", PREFIX_OPERATOR)
    system = Key(directory, "system", PREFIX_ACCOUNT)
    homes = Key(directory, "homes", PREFIX_ACCOUNT)
    outsider = Key(directory, "outsider", PREFIX_ACCOUNT)
    with open(os.path.join(directory, "operator.jwt"), "w") as out:
        out.write(jwt(operator, operator.public, "test operator", {"type": "operator", "version": 2}))
    with open(os.path.join(directory, "server.conf.part"), "w") as out:
        out.write(f'operator: "{os.path.join(directory, "operator.jwt")}"\n'
                  f"system_account: {system.public}\n"
                  "resolver: MEMORY\n"
                  "resolver_preload: {\n"
                  f'  {system.public}: "{account(operator, system, "system", {})}"\n'
                  f'  {homes.public}: "{account(operator, homes, "homes", UNLIMITED)}"\n'
                  "}\n")
    for name, account_key in (("user", homes), ("stranger", outsider)):
        path = os.path.join(directory, name + ".creds")
        with open(path, "w") as out:
            out.write(creds(account_key, Key(directory, name, PREFIX_USER), name))
        os.chmod(path, 0o600)


main()
