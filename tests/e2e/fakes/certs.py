"""A throw-away certificate authority for the fakes, made with the openssl command line.

    ca = TestCA(tmp_dir)                     # root key and certificate
    cert, key = ca.issue("cloud")            # server certificate for localhost and 127.0.0.1
    env["ORVANELKT_CA_FILE"] = str(ca.cert)

The openssl tool is used rather than a Python package so that nothing beyond the
distribution's python3 and openssl is needed.
"""
import subprocess
from pathlib import Path

DEFAULT_HOSTS = ("localhost", "127.0.0.1")


def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _san(hosts):
    parts = []
    for h in hosts:
        is_ip = h.replace(".", "").isdigit() or ":" in h
        parts.append(("IP:" if is_ip else "DNS:") + h)
    return ",".join(parts)


class TestCA:
    """A root certificate in folder/<name>.crt with its key; reuses existing files."""

    __test__ = False  # not a pytest test class

    def __init__(self, folder, name="ca", common_name="Orvanelkt Test Root"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.cert = self.folder / f"{name}.crt"
        self.key = self.folder / f"{name}.key"
        if not (self.cert.exists() and self.key.exists()):
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", str(self.key), "-out", str(self.cert), "-days", "3",
                     "-subj", f"/CN={common_name}",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name, hosts=DEFAULT_HOSTS):
        """Server certificate and key signed by this root; gives (cert_path, key_path)."""
        cert = self.folder / f"{name}.crt"
        key = self.folder / f"{name}.key"
        if cert.exists() and key.exists():
            return cert, key
        csr = self.folder / f"{name}.csr"
        ext = self.folder / f"{name}.ext"
        ext.write_text(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            f"subjectAltName={_san(hosts)}\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={hosts[0]}")
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(self.cert), "-CAkey", str(self.key),
                 "-CAcreateserial", "-CAserial", str(self.folder / f"{name}.srl"),
                 "-out", str(cert), "-days", "3", "-extfile", str(ext))
        csr.unlink()
        ext.unlink()
        return cert, key
