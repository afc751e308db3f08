"""Vault secrets: secret bundles read by id, at the stage CURRENT.

A secret's content is kept as its bundle shows it: a content type ("BASE64" for values added as
text, which are stored base64-encoded, or any other type given with its raw content) and the
content text. Adding a secret under an id it already has makes a new current version.
"""

import base64

from . import util
from .httpcore import HttpError, Service

API = "/20190301"
STAGES = ("CURRENT", "PENDING", "LATEST", "PREVIOUS", "DEPRECATED")

_NOT_FOUND = "Authorization failed or requested resource not found."


class Secret:
    def __init__(self, secret_id, version, content_type, content):
        self.id = secret_id
        self.version = version
        self.content_type = content_type
        self.content = content
        self.etag = util.unique(32)
        self.time_created = util.utc_now()

    def bundle(self):
        return {"secretId": self.id, "versionNumber": self.version, "stage": "CURRENT",
                "secretBundleContent": {"contentType": self.content_type,
                                        "content": self.content}}

    def view(self):
        return {"secretId": self.id, "versionNumber": self.version,
                "contentType": self.content_type, "content": self.content,
                "timeCreated": util.rfc3339(self.time_created)}


class SecretStore:
    """Secrets by id (their current version); callers need not hold the lock."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.secrets = {}

    def add(self, secret_id=None, value=None, content=None, content_type=None):
        """Adds a secret: `value` (text, stored as BASE64 content) or `content` with its
        `content_type` (default BASE64; the content is kept exactly as given)."""
        if (value is None) == (content is None):
            raise ValueError("give either value or content")
        if value is not None:
            if not isinstance(value, str) or content_type not in (None, "BASE64"):
                raise ValueError("a value is text, stored as BASE64 content")
            content_type = "BASE64"
            content = base64.b64encode(value.encode("utf-8")).decode("ascii")
        elif not isinstance(content, str):
            raise ValueError("content must be a string")
        if content_type is None:
            content_type = "BASE64"
        if not isinstance(content_type, str) or not content_type:
            raise ValueError("contentType must be a non-empty string")
        if secret_id is not None and (not isinstance(secret_id, str) or not secret_id
                                      or "/" in secret_id):
            raise ValueError("a secret id is a non-empty string without /")
        with self.cloud.lock:
            secret_id = secret_id or util.zrid("vaultsecret", self.cloud.setting("realmKey"),
                                               self.cloud.setting("regionKey"))
            old = self.secrets.get(secret_id)
            secret = Secret(secret_id, old.version + 1 if old else 1, content_type, content)
            self.secrets[secret_id] = secret
            self.cloud.recorder.plant("secretValue", value)
            self.cloud.recorder.plant("secretContent", content)
            self.cloud.notify()
            return secret.view()

    def views(self):
        with self.cloud.lock:
            return [s.view() for _, s in sorted(self.secrets.items())]


class SecretsService(Service):
    name = "secrets"

    def __init__(self, cloud):
        super().__init__(cloud)
        self.store = cloud.secrets
        self.route("GET", "^" + API + r"/secretbundles/([^/]+)$", "secretBundle", self.bundle)

    def bundle(self, ex, secret_id):
        verified = self.authenticate(ex)
        stage = ex.query_one("stage")
        if stage is None:
            raise HttpError(400, "MissingParameter", "Missing required parameter stage.")
        if stage not in STAGES:
            raise HttpError(400, "InvalidParameter",
                            "stage must be one of %s." % ", ".join(STAGES))
        if stage != "CURRENT":
            raise HttpError(400, "InvalidParameter",
                            "This service keeps only the CURRENT version of a secret.")
        with self.cloud.lock:
            secret = self.store.secrets.get(secret_id)
            if secret is None or \
                    verified.principal.get("tenancyId") != self.cloud.identity.tenancy_id:
                raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND)
            body, etag = secret.bundle(), secret.etag
        ex.send_json(200, body, {"etag": etag})
