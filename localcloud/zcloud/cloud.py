"""State shared by the services of one local cloud: settings, identity, tokens, keys, the log."""

import collections
import copy
import json
import os
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import load_pem_public_key

from . import faults as faults_mod
from . import pki, signing, util
from .activity import POLL_SERVICES, Activity
from .artifacts import ArtifactStore
from .commands import CommandStore
from .httpcore import JSON_LIMIT, default_code
from .objectstore import ObjectStore
from .record import Recorder
from .secrets import SecretStore

PLUGIN_DISPLAY_NAME = "Tolvex Run Command"
REQUEST_LOG_SIZE = 10000


def _nullable(kind):
    return (kind, type(None))


# name -> (accepted types, check or None)
SETTINGS = {
    "realmKey": (str, None),
    "realmDomain": (str, None),
    "regionIdentifier": (str, None),
    "regionKey": (str, None),
    "regionAnswer": (_nullable(str), None),
    "namespace": (str, None),
    "v2NotFound": (bool, None),
    "v1Enabled": (bool, None),
    "fastPoll": (bool, None),
    "tokenLifetimeSeconds": (int, lambda v: v > 0),
    "tokenClaims": (dict, None),
    "maxClockSkewSeconds": (int, lambda v: v >= 0),
    "pollingOverrideInfo": (_nullable(dict), None),
    "fastPollingInfo": (_nullable(dict), None),
    "instanceDocPatch": (dict, None),
    "identityDocPatch": (dict, None),
    "keyFormat": (str, lambda v: v in ("pkcs1", "pkcs8")),
    "maxUploadBytes": (int, lambda v: v >= 0),
    "parLifetimeSeconds": (int, lambda v: v > 0),
    "relistAcked": (bool, None),
}

DEFAULT_SETTINGS = {
    "realmKey": "zr1",
    "realmDomain": "zembracloud.com",
    "regionIdentifier": "us-tacoma-1",
    "regionKey": "tac",
    "regionAnswer": None,
    "namespace": "zlocal",
    "v2NotFound": False,
    "v1Enabled": True,
    "fastPoll": False,
    "tokenLifetimeSeconds": 3600,
    "tokenClaims": {},
    "maxClockSkewSeconds": 300,
    "pollingOverrideInfo": None,
    "fastPollingInfo": None,
    "instanceDocPatch": {},
    "identityDocPatch": {},
    "keyFormat": "pkcs1",
    "maxUploadBytes": 2 * 1024 * 1024 * 1024,
    "parLifetimeSeconds": 7 * 24 * 3600,
    "relistAcked": False,
}


def merge_patch(base, patch):
    """JSON merge patch: objects merge member by member, null removes, anything else replaces."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    out = dict(base) if isinstance(base, dict) else {}
    for key, value in patch.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merge_patch(out.get(key), value)
    return out


class Identity:
    def __init__(self, instance_id, compartment_id, tenancy_id, image_id):
        self.instance_id = instance_id
        self.compartment_id = compartment_id
        self.tenancy_id = tenancy_id
        self.image_id = image_id

    def to_json(self):
        return {"instanceId": self.instance_id, "compartmentId": self.compartment_id,
                "tenancyId": self.tenancy_id, "imageId": self.image_id}


class Token:
    def __init__(self, text, public_key, principal, expires):
        self.text = text
        self.public_key = public_key
        self.principal = principal
        self.expires = expires
        self.issued = time.time()

    def view(self):
        return {"token": self.text, "expires": int(self.expires), "issued": int(self.issued),
                "principal": self.principal, "expired": self.expires <= time.time()}


class Cloud:
    def __init__(self, identity, authority, leaf_key, jwt_key, objects_root, settings=None,
                 verbose=False, artifacts_root=None, recorder=None):
        """leaf_key and jwt_key are pki.KeyFuture: RSA keys still being made. Artifacts are
        kept under artifacts_root (default: "artifacts" next to objects_root). recorder: a
        record.Recorder for the secrets handed out and the messages received (None: none)."""
        self.recorder = recorder or Recorder()
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.stop_event = threading.Event()
        self.verbose = verbose
        self.settings = dict(DEFAULT_SETTINGS)
        if settings:
            self.update_settings(settings)
        self.identity = identity
        self.time_created_ms = int(time.time() * 1000)
        self.authority = authority
        self._leaf_key = leaf_key
        self._leaf_lock = threading.Lock()
        self._jwt_key = jwt_key
        self.tokens = {}
        self.api_keys = {}
        self.faults = faults_mod.Faults()
        self.requests = collections.deque(maxlen=REQUEST_LOG_SIZE)
        self.in_flight = set()  # exchanges being served right now
        self._seq = 0
        self.commands = CommandStore(self)
        self.objects = ObjectStore(self, objects_root)
        self.artifacts = ArtifactStore(self, artifacts_root or os.path.join(
            os.path.dirname(os.path.abspath(objects_root)), "artifacts"))
        self.secrets = SecretStore(self)
        self.activity = Activity()
        self.addresses = {}
        self.tls_traps = {}  # kind -> (tlstrap.TlsTrap, its URL), when served

    # --- shared helpers -----------------------------------------------------------------------

    def setting(self, name):
        with self.lock:
            return self.settings[name]

    def update_settings(self, changes):
        if not isinstance(changes, dict):
            raise ValueError("settings are a JSON object")
        for name, value in changes.items():
            if name not in SETTINGS:
                raise ValueError("unknown setting %s" % name)
            kinds, check = SETTINGS[name]
            allowed = kinds if isinstance(kinds, tuple) else (kinds,)
            if (isinstance(value, bool) and bool not in allowed) or not isinstance(value, allowed) \
                    or (check is not None and not check(value)):
                raise ValueError("bad value for setting %s: %s" % (name, json.dumps(value)))
        with self.lock:
            self.settings.update(copy.deepcopy(changes))
            self.notify()
            return dict(self.settings)

    def next_seq(self):
        with self.lock:
            self._seq += 1
            return self._seq

    def notify(self):
        with self.changed:
            self.changed.notify_all()

    def wait_until(self, predicate, timeout):
        """Waits (under the lock) until predicate() holds, the timeout passes or the cloud stops."""
        with self.changed:
            self.changed.wait_for(lambda: self.stop_event.is_set() or predicate(), timeout)
            return predicate()

    # --- documents ----------------------------------------------------------------------------

    def region_info(self):
        with self.lock:
            s = self.settings
            return {"realmKey": s["realmKey"], "realmDomainComponent": s["realmDomain"],
                    "regionKey": s["regionKey"].upper(), "regionIdentifier": s["regionIdentifier"]}

    def instance_doc(self):
        with self.lock:
            s = self.settings
            ident = self.identity
            region = s["regionIdentifier"]
            doc = {
                "availabilityDomain": "Zvk:%s-AD-1" % region.upper(),
                "faultDomain": "FAULT-DOMAIN-1",
                "compartmentId": ident.compartment_id,
                "displayName": "localcloud-instance",
                "hostname": "localcloud-instance",
                "id": ident.instance_id,
                "image": ident.image_id,
                "metadata": {},
                "region": s["regionAnswer"] or region,
                "canonicalRegionName": region,
                "zriAdName": "%s-ad-1" % s["regionKey"].lower(),
                "shape": "VM.Standard.Local",
                "state": "Running",
                "timeCreated": self.time_created_ms,
                "agentConfig": {
                    "monitoringDisabled": False,
                    "managementDisabled": False,
                    "allPluginsDisabled": False,
                    "pluginsConfig": [{"name": PLUGIN_DISPLAY_NAME, "desiredState": "ENABLED"}],
                },
                "regionInfo": self.region_info(),
                "freeformTags": {},
            }
            return merge_patch(doc, s["instanceDocPatch"])

    def leaf(self):
        """The current instance certificate; the first call waits for its key."""
        with self._leaf_lock:
            if self.authority.leaf() is None:
                leaf = self.authority.issue_leaf(self._leaf_key.get(), self.identity.instance_id,
                                                 self.identity.compartment_id,
                                                 self.identity.tenancy_id)
                self._plant_leaf_key(leaf)
        return self.authority.leaf()

    def _plant_leaf_key(self, leaf):
        for pkcs8 in (False, True):
            self.recorder.plant_key_pem("instancePrivateKey", pki.key_pem(leaf.key, pkcs8=pkcs8))

    @property
    def jwt_key(self):
        return self._jwt_key.get()

    def join_key_threads(self):
        self._leaf_key.get()
        self._jwt_key.get()

    def identity_doc(self):
        leaf = self.leaf()
        root = self.authority.root_pem()
        with self.lock:
            doc = {
                "cert.pem": pki.cert_pem(leaf.cert),
                "key.pem": pki.key_pem(leaf.key, pkcs8=self.settings["keyFormat"] == "pkcs8"),
                "intermediate.pem": pki.cert_pem(self.authority.intermediate_cert),
                "customer-ca-bundle.pem": root,
                "identity-ca-bundle.pem": root,
                "internal-ca-bundle.pem": root,
                "transitional-ca-bundle.pem": root,
            }
            return merge_patch(doc, self.settings["identityDocPatch"])

    def rotate_leaf(self, tenancy, leaf_key):
        """Issues a new instance certificate (new key) naming `tenancy` (None: no tenancy)."""
        self.leaf()
        leaf = self.authority.issue_leaf(leaf_key, self.identity.instance_id,
                                         self.identity.compartment_id, tenancy)
        self._plant_leaf_key(leaf)
        with self.lock:
            self.identity.tenancy_id = tenancy
            self.notify()
        return {"tenancy": tenancy, "fingerprint": pki.fingerprint(leaf.cert)}

    # --- tokens and keys ----------------------------------------------------------------------

    def issue_token(self, principal, public_key):
        jwt_key = self.jwt_key  # may wait for the key; not under the lock
        with self.lock:
            now = int(time.time())
            lifetime = self.settings["tokenLifetimeSeconds"]
            claims = {
                "iss": "authService.zembra.local",
                "aud": "zri",
                "sub": principal.get("instanceId"),
                "iat": now,
                "exp": now + lifetime,
                "jti": util.unique(32),
                "ptype": "instance",
                "ttype": "x509",
                "tenant": principal.get("tenancyId"),
                "res_id": principal.get("instanceId"),
                "res_compartment": principal.get("compartmentId"),
                "res_tenant": principal.get("tenancyId"),
            }
            claims = merge_patch(claims, self.settings["tokenClaims"])
            header = {"alg": "RS256", "typ": "JWT", "kid": "localcloud"}
            signed = util.b64url_nopad(util.dumps_bytes(header)) + "." + \
                util.b64url_nopad(util.dumps_bytes(claims))
            sig = jwt_key.sign(signed.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
            text = signed + "." + util.b64url_nopad(sig)
            self.recorder.plant("securityToken", text)
            self.recorder.plant("securityTokenSignature", util.b64url_nopad(sig))
            # Expired tokens are forgotten when new ones are made, so the table stays small.
            self.tokens = {k: v for k, v in self.tokens.items() if v.expires > now}
            self.tokens[text] = Token(text, public_key, principal, now + lifetime)
            self.notify()
            return text

    def revoke_tokens(self):
        with self.lock:
            count = len(self.tokens)
            self.tokens = {}
            return count

    def expire_tokens(self):
        """Makes every issued token expired now (tests need no waiting for expiry)."""
        with self.lock:
            now = time.time()
            for token in self.tokens.values():
                token.expires = min(token.expires, now)
            return len(self.tokens)

    def add_api_key(self, public_key_pem, user_id=None, tenancy_id=None, fingerprint=None,
                    key_id=None):
        """Uploads an API key for a user; the key's view {"keyId", "tenancyId", "userId",
        "fingerprint"}. The user and tenancy come from `key_id` ("<tenancy>/<user>/<fingerprint>")
        or from `user_id` and `tenancy_id` (default: the cloud's tenancy). A fingerprint given
        either way must be the key's own, as the service computes it; ValueError otherwise."""
        try:
            key = load_pem_public_key(public_key_pem.encode("ascii"))
        except (ValueError, UnicodeEncodeError) as err:
            raise ValueError("not a PEM public key (%s)" % err) from None
        if not isinstance(key, rsa.RSAPublicKey):
            raise ValueError("API keys are RSA keys")
        if key_id is not None:
            parts = key_id.split("/")
            if len(parts) != 3 or not all(parts):
                raise ValueError("a key id is <tenancy>/<user>/<fingerprint>")
            tenancy_id, user_id, fingerprint = parts
        if not user_id:
            raise ValueError("the user is required")
        tenancy_id = tenancy_id or self.identity.tenancy_id
        own = pki.api_key_fingerprint(key)
        if fingerprint is not None and fingerprint != own:
            raise ValueError("%s is not the fingerprint of this key (%s)" % (fingerprint, own))
        view = {"keyId": "%s/%s/%s" % (tenancy_id, user_id, own), "tenancyId": tenancy_id,
                "userId": user_id, "fingerprint": own}
        principal = {"type": "user", "tenancyId": tenancy_id, "userId": user_id,
                     "keyId": view["keyId"]}
        with self.lock:
            self.api_keys.setdefault((tenancy_id, user_id), {})[own] = (key, principal)
        return view

    def lookup_key(self, key_id):
        """(public key, principal) of a security token ("ST$<token>") or of a user's API key
        ("<tenancy>/<user>/<fingerprint>"); AuthError for anything else."""
        with self.lock:
            if key_id.startswith("ST$"):
                token = self.tokens.get(key_id[3:])
                if token is None:
                    raise signing.AuthError("The security token is not recognized.")
                if token.expires <= time.time():
                    raise signing.AuthError("The security token has expired.")
                return token.public_key, token.principal
            parts = key_id.split("/")
            keys = self.api_keys.get((parts[0], parts[1])) if len(parts) == 3 else None
            if not keys:
                raise signing.AuthError("The key id is not recognized.")
            if parts[2] not in keys:
                raise signing.AuthError("The fingerprint is not that of an API key of the user.")
            return keys[parts[2]]

    # --- faults and the request log -----------------------------------------------------------

    def apply_fault(self, service, ex):
        """Applies a matching fault rule; returns whether the request should be served normally."""
        if service not in faults_mod.SERVICES:
            return True
        rule = self.faults.take(service, ex.op, ex.method, ex.path, ex.target.partition("?")[2])
        if rule is None:
            return True
        ex.log["fault"] = rule["id"]
        if rule.get("delayMs") and self.stop_event.wait(rule["delayMs"] / 1000.0):
            ex.drop()
            return False
        if rule.get("holdMs") or rule.get("dropAfter"):
            # Served normally; only the answer waits (or never comes).
            ex.hold(rule.get("holdMs", 0), rule.get("dropAfter", False), self.stop_event)
            return True
        if rule.get("drop"):
            ex.drop()
            return False
        status = rule.get("status")
        if status is None:
            return True
        headers = rule.get("headers") or {}
        if "rawBody" in rule:  # sent as it is: a broken proxy or a truncated answer
            ex.send(status, rule["rawBody"].encode("utf-8"), "application/json", headers)
        elif "body" in rule:
            ex.send(status, util.dumps_bytes(rule["body"]), "application/json", headers)
        else:
            ex.send_error(status, rule.get("code") or default_code(status),
                          rule.get("message") or "Injected fault.", headers)
        return False

    def begin_request(self, service, ex):
        if service not in faults_mod.SERVICES:
            return
        with self.lock:
            self.in_flight.add(ex)
            self.notify()

    def settle(self, timeout=2.0):
        """Waits (a little) until every request whose answer has begun is in the request log:
        a client that has read an answer may ask for the log before the serving thread has
        written the entry."""
        self.wait_until(lambda: not any(ex.status is not None for ex in self.in_flight), timeout)

    def in_flight_views(self):
        with self.lock:
            return [{"service": ex.service.name, "op": ex.op, "method": ex.method, "path": ex.path}
                    for ex in self.in_flight]

    def record_request(self, service, ex, seconds):
        if service not in faults_mod.SERVICES:
            return
        now = util.utc_now()
        entry = {
            "time": util.rfc3339(now), "timeMs": util.epoch_ms(now), "service": service,
            "op": ex.op,
            "method": ex.method, "path": ex.path, "status": ex.status,
            "requestId": ex.request_id, "retryToken": ex.header("zvk-retry-token"),
            "ms": int(seconds * 1000),
        }
        entry.update(ex.log)
        with self.lock:
            # Leaves the in-flight set as its entry is logged: settle() relies on it.
            self.in_flight.discard(ex)
            self._seq += 1
            entry["seq"] = self._seq
            self.requests.append(entry)
            if ex.op == "poll" and service in POLL_SERVICES:
                self.activity.poll(entry)
            self.notify()
        if self.recorder.enabled:
            # A pre-authenticated request carries its token in the path by design.
            self.recorder.received("request", {k: v for k, v in entry.items()
                                               if not (k == "path" and v.startswith("/p/"))})

    def requests_matching(self, service=None, op=None, status=None, since=0):
        with self.lock:
            return [r for r in self.requests
                    if (service is None or r["service"] == service)
                    and (op is None or r["op"] == op)
                    and (status is None or r["status"] == status) and r["seq"] > since]

    # --- echo ---------------------------------------------------------------------------------

    def add_echo_routes(self, service):
        """A signed endpoint that answers with what it saw, for end-to-end checks of the signer.

        /echo/... checks POST, PUT and PATCH bodies like every JSON operation; /echo/unhashed/...
        does not require the body headers (as for object uploads) but still checks them if signed.
        """

        def echo(ex, rest):
            unhashed = (rest or "").startswith("/unhashed")
            data = ex.read_body(JSON_LIMIT)
            verified = service.authenticate(
                ex, body=data, hash_body=ex.method in signing.HASHED_METHODS and not unhashed)
            try:
                parsed = json.loads(data.decode("utf-8")) if data else None
            except (UnicodeDecodeError, ValueError):
                parsed = None
            ex.send_json(200, {
                "method": ex.method,
                "target": ex.target,
                "path": ex.path,
                "query": ex.query,
                "headers": {k.lower(): v for k, v in ex.handler.headers.items()},
                "authorization": verified.signature.to_json(),
                "signingString": verified.signing_string,
                "principal": verified.principal,
                "body": data.decode("utf-8", "replace"),
                "json": parsed,
                "bodySha256": util.sha256_b64(data),
            })

        for method in ("GET", "POST", "PUT", "PATCH", "DELETE"):
            service.route(method, r"^/echo(/.*)?$", "echo", echo)
