"""Checks the request signatures of the cloud's REST services.

A request carries `Authorization: Signature version="1",headers="...",keyId="...",
algorithm="rsa-sha256",signature="..."`; the signature is RSASSA-PKCS1-v1_5 with SHA-256 over the
signing string: one line "name: value" per signed header, joined by "\n", where
"(request-target)" is the lower-cased method, a blank and the request URI as sent.
"""

import datetime
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from . import util

GENERIC_HEADERS = ("date", "(request-target)", "host")
FEDERATION_HEADERS = ("date", "(request-target)")
BODY_HEADERS = ("content-length", "content-type", "x-content-sha256")
HASHED_METHODS = ("POST", "PUT", "PATCH")

_PARAM = re.compile(r'([A-Za-z]+)="([^"]*)"')
_DATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d{2}:\d{2}:\d{2} GMT$"
)
_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


class AuthError(Exception):
    """The request is not authenticated; the service answers 401 with this message."""


class Signature:
    def __init__(self, raw, version, headers, key_id, algorithm, signature):
        self.raw = raw
        self.version = version
        self.headers = headers
        self.key_id = key_id
        self.algorithm = algorithm
        self.signature = signature

    def to_json(self):
        return {"version": self.version, "headers": self.headers, "keyId": self.key_id,
                "algorithm": self.algorithm}


class Verified:
    """What a successful check established."""

    def __init__(self, signature, signing_string, principal, body_sha256):
        self.signature = signature
        self.signing_string = signing_string
        self.principal = principal
        # The x-content-sha256 value the body must have when that header is signed but the body is
        # streamed after the check (uploads); None when there is nothing left to check.
        self.body_sha256 = body_sha256


def parse_authorization(value):
    if not value:
        raise AuthError("The required information to complete authentication was not provided.")
    scheme, _, rest = value.partition(" ")
    if scheme != "Signature":
        raise AuthError("Unsupported authorization scheme.")
    params = {}
    pos = 0
    while True:
        match = _PARAM.match(rest, pos)
        if match is None:
            raise AuthError("Malformed Authorization header.")
        name, val = match.group(1), match.group(2)
        if name in params:
            raise AuthError("Duplicate parameter %s in the Authorization header." % name)
        params[name] = val
        pos = match.end()
        if pos == len(rest):
            break
        if rest[pos] != ",":
            raise AuthError("Malformed Authorization header.")
        pos += 1
    for name in ("version", "headers", "keyId", "algorithm", "signature"):
        if name not in params:
            raise AuthError("The Authorization header has no %s parameter." % name)
    if params["version"] != "1":
        raise AuthError("Unsupported signature version %s." % params["version"])
    if params["algorithm"] != "rsa-sha256":
        raise AuthError("Unsupported signature algorithm %s." % params["algorithm"])
    names = params["headers"].split(" ")
    for name in names:
        if not name or name != name.lower():
            raise AuthError("Malformed list of signed headers.")
    if len(set(names)) != len(names):
        raise AuthError("A header is signed more than once.")
    return Signature(value, params["version"], names, params["keyId"], params["algorithm"],
                     params["signature"])


def parse_http_date(text):
    if not _DATE.match(text):
        return None
    day, month, year, clock = text[5:7], text[8:11], text[12:16], text[17:25]
    hour, minute, second = clock.split(":")
    try:
        return datetime.datetime(int(year), _MONTHS.index(month) + 1, int(day), int(hour),
                                 int(minute), int(second), tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def signing_string(method, target, names, header):
    lines = []
    for name in names:
        if name == "(request-target)":
            lines.append("(request-target): %s %s" % (method.lower(), target))
            continue
        value = header(name)
        if value is None:
            raise AuthError("The signed header %s is missing from the request." % name)
        lines.append("%s: %s" % (name, value))
    return "\n".join(lines)


def verify(method, target, header, *, key_lookup, required, hash_body, body, now, max_skew):
    """Checks one request; raises AuthError when a real service would refuse it.

    header(name) gives the first value of a request header or None. `required` lists the header
    names the signature must cover; when `hash_body` is true the three body headers are required as
    well. `body` is the whole request body, or None when the body is streamed after the check (the
    returned Verified then says which digest it must have). key_lookup(key_id) returns
    (RSA public key, principal) or raises AuthError.
    """
    sig = parse_authorization(header("authorization"))
    names = sig.headers
    needed = list(required) + (list(BODY_HEADERS) if hash_body else [])
    for name in needed:
        if name not in names:
            raise AuthError("The signature does not cover the required header %s." % name)

    if "date" in names:
        when = parse_http_date(header("date") or "")
        if when is None:
            raise AuthError("The date header is not a valid HTTP date.")
        if abs((now - when).total_seconds()) > max_skew:
            raise AuthError("The date header is too far from the service's clock.")

    pending_sha = None
    if "x-content-sha256" in names:
        given = header("x-content-sha256") or ""
        if body is None:
            pending_sha = given
        elif given != util.sha256_b64(body):
            raise AuthError("The x-content-sha256 header does not match the body.")
    if "content-length" in names and body is not None:
        if header("content-length") != str(len(body)):
            raise AuthError("The content-length header does not match the body.")

    text = signing_string(method, target, names, header)
    public_key, principal = key_lookup(sig.key_id)
    if not isinstance(public_key, rsa.RSAPublicKey):
        raise AuthError("The key of %s is not an RSA key." % sig.key_id)
    try:
        raw = util.b64_strict(sig.signature)
    except ValueError:
        raise AuthError("The signature is not valid base64.") from None
    try:
        public_key.verify(raw, text.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise AuthError("The signature does not verify.") from None
    return Verified(sig, text, principal, pending_sha)
