#!/usr/bin/env python3
"""Throw-away certificate authority and server certificate for 127.0.0.1, made with `openssl`.

  python3 certs.py DIR      writes DIR/ca.pem, DIR/server.pem, DIR/server.key and prints them

The client trusts the service when SSL_CERT_FILE (and CURL_CA_BUNDLE) name ca.pem.
"""

import os
import subprocess
import sys


EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")  # quick to make


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(directory, days=2):
    """Creates the CA and a server certificate for IP 127.0.0.1 and DNS localhost.
    Returns {"ca": path, "cert": path, "key": path}."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _openssl("req", "-x509", *EC_KEY, "-nodes", "-sha256", "-days", str(days),
             "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=nuv-local-test-ca",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", *EC_KEY, "-nodes", "-sha256", "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", str(days), "-sha256",
             "-extfile", ext, cwd=directory)
    return {"ca": os.path.join(directory, "ca.pem"),
            "cert": os.path.join(directory, "server.pem"),
            "key": os.path.join(directory, "server.key")}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    for name, path in make_certs(sys.argv[1]).items():
        print(f"{name}\t{path}")
