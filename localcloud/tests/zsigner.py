"""A small client of the cloud written from the signing rules alone, separately from the local
cloud's own verifier, so that each checks the other.

Signing: sign "date", "(request-target)" and "host" (the federation call leaves "host" out); for
POST, PUT and PATCH also "content-length", "content-type" and "x-content-sha256" (base64 SHA-256 of
the body). The signing string is "name: value" lines joined by "\\n", with "(request-target)" being
the lower-case method, a blank and the path with its query. The signature is RSASSA-PKCS1-v1_5 over
SHA-256 in padded base64, sent as
Signature version="1",headers="...",keyId="...",algorithm="rsa-sha256",signature="...".
"""

import base64
import email.utils
import hashlib
import http.client
import json
import ssl
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

GENERIC = ("date", "(request-target)", "host")
FEDERATION = ("date", "(request-target)")
BODY = ("content-length", "content-type", "x-content-sha256")


def http_date():
    return email.utils.formatdate(usegmt=True)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name.lower())


def send(url, method="GET", headers=None, body=None, ca_file=None, timeout=30):
    """One request to an absolute URL; headers go out exactly as given (Host included)."""
    split = urllib.parse.urlsplit(url)
    if split.scheme == "https":
        context = ssl.create_default_context(cafile=ca_file)
        conn = http.client.HTTPSConnection(split.hostname, split.port, timeout=timeout,
                                           context=context)
    else:
        conn = http.client.HTTPConnection(split.hostname, split.port, timeout=timeout)
    target = split.path + ("?" + split.query if split.query else "")
    headers = dict(headers or {})
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        if not any(k.lower() == "host" for k in headers):
            conn.putheader("Host", split.netloc)
        for name, value in headers.items():
            conn.putheader(name, value)
        if body is not None and not any(k.lower() == "content-length" for k in headers):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
    finally:
        conn.close()


def sign(method, url, key_id, private_key, headers=None, body=None, generic=GENERIC,
         hash_body=None):
    """The request headers with Authorization added (and the body headers when hashed)."""
    split = urllib.parse.urlsplit(url)
    out = {"date": http_date(), "host": split.netloc}
    out.update({k.lower(): v for k, v in (headers or {}).items()})
    if hash_body is None:
        hash_body = method in ("POST", "PUT", "PATCH")
    names = list(generic)
    if hash_body:
        data = body or b""
        out["content-length"] = str(len(data))
        out.setdefault("content-type", "application/json")
        out["x-content-sha256"] = base64.b64encode(hashlib.sha256(data).digest()).decode()
        names += BODY
    target = split.path + ("?" + split.query if split.query else "")
    lines = []
    for name in names:
        if name == "(request-target)":
            lines.append("(request-target): %s %s" % (method.lower(), target))
        else:
            lines.append("%s: %s" % (name, out.get(name, "")))
    signature = private_key.sign("\n".join(lines).encode(), padding.PKCS1v15(), hashes.SHA256())
    out["authorization"] = (
        'Signature version="1",headers="%s",keyId="%s",algorithm="rsa-sha256",signature="%s"'
        % (" ".join(names), key_id, base64.b64encode(signature).decode()))
    return out


def signed(method, url, key_id, private_key, body=None, ca_file=None, **kw):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
    headers = sign(method, url, key_id, private_key, body=body, **kw)
    return send(url, method, headers, body, ca_file)


def unarmour(pem):
    """PEM text without BEGIN/END lines and line feeds."""
    return "".join(line for line in pem.splitlines() if not line.startswith("-----"))


def fingerprint(cert):
    digest = hashlib.sha1(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def tenancy_of(cert):
    for attribute in cert.subject:
        if isinstance(attribute.value, str) and attribute.value.startswith("zvk-tenant:"):
            return attribute.value[len("zvk-tenant:"):]
    return ""


def imds_get(addresses, path, version="v2"):
    return send("%s/zvk/%s/%s" % (addresses["imds"], version, path), "GET",
                {"Authorization": "Bearer Zembra"})


class Identity:
    """The instance's leaf certificate, key and intermediate as read from the metadata service."""

    def __init__(self, addresses):
        cert_pem = imds_get(addresses, "identity/cert.pem").body.decode()
        key_pem = imds_get(addresses, "identity/key.pem").body.decode()
        self.intermediate_pem = imds_get(addresses, "identity/intermediate.pem").body.decode()
        self.cert_pem = cert_pem
        self.cert = x509.load_pem_x509_certificate(cert_pem.encode())
        self.key = serialization.load_pem_private_key(key_pem.encode(), None)

    def key_id(self):
        return tenancy_of(self.cert) + "/fed-x509/" + fingerprint(self.cert)


def federation_body(identity, session_key):
    public_pem = session_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return {"certificate": unarmour(identity.cert_pem),
            "intermediateCertificates": [unarmour(identity.intermediate_pem)],
            "publicKey": unarmour(public_pem)}


def federate(addresses, session_key, identity=None):
    """(response, token or None) of one federation call as the instance."""
    identity = identity or Identity(addresses)
    resp = signed("POST", addresses["federation"] + "/v1/x509", identity.key_id(), identity.key,
                  body=federation_body(identity, session_key), ca_file=addresses["caFile"],
                  generic=FEDERATION)
    token = resp.json()["token"] if resp.status == 200 else None
    return resp, token
