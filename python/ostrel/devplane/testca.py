"""A throw-away certificate authority and server certificate for TLS tests.

    python -m devplane.testca DIR

writes DIR/ca.pem (the authority, to be trusted by the client), and
DIR/server.pem with DIR/server.key (for --tls-cert/--tls-key), valid for
localhost, 127.0.0.1 and ::1 for two days. Uses the openssl command.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def make_test_ca(directory: Path) -> dict[str, Path]:
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("the openssl command is not available")
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)

    def run(*args: str) -> None:
        subprocess.run([openssl, *args], check=True, capture_output=True, cwd=d)

    run("req", "-x509", *_EC, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=ostrel devplane test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *_EC, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "server.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return {"ca": d / "ca.pem", "cert": d / "server.pem", "key": d / "server.key"}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python -m devplane.testca DIR")
    for name, path in make_test_ca(Path(sys.argv[1])).items():
        print(f"{name}: {path}")
