"""A phone-like client: the identification header, the login proof and HTTPS calls."""
import base64
import hashlib
from pathlib import Path

import requests
import urllib3

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

BASE = "https://127.0.0.1:4430"


def rc4(key: bytes, data: bytes) -> bytes:
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def machine_id() -> str:
    for name in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        p = Path(name)
        if p.exists() and p.read_text().strip():
            return p.read_text().strip()
    return ""


def device_token(mid=None) -> str:
    return hashlib.md5((machine_id() if mid is None else mid).encode()).hexdigest()


def login_proof(user: str, token=None) -> str:
    if not user:
        return ""
    return base64.b64encode(rc4((token or device_token()).encode(), user.encode())).decode()


def user_agent(devid="phone-1", app="orvapp", version="2.3.0", model="Pixel 8", lang="en"):
    return ";".join([app, devid, version, "android", "14", "Google",
                     base64.b64encode(model.encode()).decode(), lang])


class Phone:
    def __init__(self, user="alice", devid="phone-1", base=BASE):
        self.user = user
        self.devid = devid
        self.base = base
        self.session = requests.Session()
        self.session.trust_env = False
        self.session.verify = False

    def headers(self, **extra):
        h = {"User-Agent": user_agent(self.devid), "authuser": self.user,
             "authkey": login_proof(self.user)}
        h.update(extra)
        return h

    def post(self, path, data=None, headers=None, **kw):
        return self.session.post(self.base + path, data=data, headers=headers or self.headers(),
                                 timeout=30, **kw)

    def get(self, path, headers=None, **kw):
        return self.session.get(self.base + path, headers=headers or self.headers(), timeout=30, **kw)
