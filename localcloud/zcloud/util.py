"""Small helpers shared by the services: time texts, identifiers, base64 and JSON."""

import base64
import datetime
import hashlib
import json
import secrets
import string

_ID_ALPHABET = string.ascii_lowercase + string.digits


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(when):
    """RFC 3339 in UTC with milliseconds, as the services write their time members."""
    when = when.astimezone(datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (when.microsecond // 1000)


def epoch_ms(when):
    """Milliseconds since the Unix epoch, for comparing with times that other programs take."""
    return int(when.timestamp() * 1000)


def unique(length=24):
    return "".join(secrets.choice(_ID_ALPHABET) for _ in range(length))


def zrid(kind, realm, region_key, unique_part=None):
    """A cloud identifier: zrid1.<type>.<realm>.<region>.<unique>."""
    return "zrid1.%s.%s.%s.%s" % (kind, realm, region_key, unique_part or unique(40))


def request_id():
    return secrets.token_hex(16).upper()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def b64_strict(text):
    """Decodes padded standard base64 and refuses anything else."""
    return base64.b64decode(text.encode("ascii"), validate=True)


def b64url_nopad(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sha256_b64(data):
    return b64(hashlib.sha256(data).digest())


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


def dumps_bytes(obj):
    return dumps(obj).encode("utf-8")
