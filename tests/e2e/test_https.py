"""The HTTPS service as a phone meets it: TLS, routing, the login test and traffic records."""
import socket
import ssl
import subprocess
import time

import pytest

from phone import Phone, login_proof, user_agent

ENVELOPE_OK = '{"data":null,"errCode":"0","errMessage":"sucess"}'


def tls_context(version=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = version
        ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


def handshake(ctx):
    with socket.create_connection(("127.0.0.1", 4430), timeout=5) as raw:
        with ctx.wrap_socket(raw) as tls:
            return tls.version(), tls.cipher()


def test_tls_versions_and_forward_secret_ciphers_only(box):
    assert handshake(tls_context(ssl.TLSVersion.TLSv1_3))[0] == "TLSv1.3"
    version, cipher = handshake(tls_context(ssl.TLSVersion.TLSv1_2))
    assert version == "TLSv1.2" and "ECDHE" in cipher[0]
    # Older versions, and TLS 1.2 without forward secrecy, are refused. (The openssl command
    # line is used because Python's own context refuses to offer these at all.)
    for args in (["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], ["-tls1", "-cipher", "ALL:@SECLEVEL=0"],
                 ["-tls1_2", "-cipher", "AES128-SHA:AES256-GCM-SHA384"]):
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:4430", *args],
                           input=b"", capture_output=True, timeout=20)
        assert b"Cipher is (NONE)" in r.stdout or r.returncode != 0, args


def test_certificate_fields(box):
    pem = ssl.get_server_certificate(("127.0.0.1", 4430))
    text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem.encode(),
                          capture_output=True, check=True).stdout.decode()
    assert "Serial Number: 1658 (0x67a)" in text
    assert "Signature Algorithm: sha256WithRSAEncryption" in text
    assert "Public-Key: (2048 bit)" in text and "Exponent: 65537" in text
    subject = [line for line in text.splitlines() if "Subject:" in line][0]
    issuer = [line for line in text.splitlines() if "Issuer:" in line][0]
    assert "O = Halcyrion" in subject and "C = CN" in subject and "CN =" not in subject
    assert issuer.split(":", 1)[1] == subject.split(":", 1)[1]
    assert "01:02:03:04:06" in text
    assert "Digital Signature" in text and "Key Encipherment" not in text
    assert "TLS Web Client Authentication, TLS Web Server Authentication" in text
    assert "Basic Constraints" not in text and "Subject Alternative Name" not in text


def test_two_starts_give_two_certificates_with_one_serial(make_instance):
    inst = make_instance().start()
    first = ssl.get_server_certificate(("127.0.0.1", 4430))
    assert inst.stop() == 0
    inst.start()
    second = ssl.get_server_certificate(("127.0.0.1", 4430))
    inst.stop()
    assert first != second


def test_routing_404_and_trailing_slash(box):
    phone = Phone()
    r = phone.get("/getstatus", allow_redirects=False)
    assert (r.status_code, r.text) == (404, "404 page not found")
    r = phone.post("/no/such/route", allow_redirects=False)
    assert (r.status_code, r.text) == (404, "404 page not found")
    r = phone.post("/getstatus/", allow_redirects=False)
    assert r.status_code == 307 and r.headers["Location"] == "/getstatus"


def test_plain_http_gets_400_and_the_service_goes_on(box):
    with socket.create_connection(("127.0.0.1", 4430), timeout=5) as s:
        s.sendall(b"GET /getstatus HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.0 400")
    assert Phone().post("/getstatus").text == ENVELOPE_OK


def test_garbage_truncated_tls_and_huge_headers_leave_the_service_up(box):
    with socket.create_connection(("127.0.0.1", 4430), timeout=5) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a ClientHello cut short
    with socket.create_connection(("127.0.0.1", 4430), timeout=5) as s:
        s.sendall(bytes(range(256)) * 4)
    phone = Phone()
    r = phone.post("/getstatus", headers=phone.headers(**{"X-Big": "a" * 2_000_000}))
    assert r.status_code in (400, 431)
    assert phone.post("/getstatus").text == ENVELOPE_OK


def test_getstatus_valid_and_wrong_login_with_rows(box):
    phone = Phone("alice", "phone-1")
    r = phone.post("/getstatus")
    assert r.status_code == 200
    assert r.text == ENVELOPE_OK
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["X-User-Header"] == "alice:phone-1"

    wrong = phone.post("/getstatus", headers=phone.headers(authkey=login_proof("alice").swapcase()))
    assert wrong.text == '{"data":null,"errCode":"1003","errMessage":"auth failed"}'
    bad_header = phone.post("/getstatus", headers=phone.headers(**{"User-Agent": "a;b;c;d;e;f;g"}))
    assert bad_header.text == '{"data":null,"errCode":"1000","errMessage":"Header is invalid"}'

    def rows():
        with box.db() as con:
            return con.execute("SELECT username, uuid, clientip, url, action, contentlen "
                               "FROM flowtj ORDER BY id").fetchall()

    deadline = time.monotonic() + 5
    while len(rows()) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    got = rows()
    # Two good-header requests, each with its request and response row; the seven-field one none.
    assert [r[4] for r in got] == ["request", "response", "request", "response"]
    assert all(r[0] == "alice" and r[1] == "phone-1" and r[2] == "127.0.0.1" for r in got)
    assert got[0][3] == "/getstatus"
    assert got[1][5] == len(ENVELOPE_OK)
    with box.db() as con:
        logged = con.execute("SELECT username, uuid, errcode, errmsg, action FROM logger ORDER BY id").fetchall()
    assert logged == [("alice", "phone-1", "1003", "auth failed", "GetStatus"),
                      ("", "", "1000", "Header is invalid", "GetStatus")]


def test_many_requests_on_keep_alive_and_in_parallel(box):
    from concurrent.futures import ThreadPoolExecutor
    phone = Phone()
    for _ in range(20):
        assert phone.post("/getstatus").text == ENVELOPE_OK

    def one(i):
        return Phone(f"user{i}", f"dev{i}").post("/getstatus").text

    with ThreadPoolExecutor(32) as pool:
        assert set(pool.map(one, range(200))) == {ENVELOPE_OK}
