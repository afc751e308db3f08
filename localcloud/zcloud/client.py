"""A client of the local cloud's control interface, for `ctl` and Python tests."""

import http.client
import json
import os
import urllib.parse


class AdminError(Exception):
    def __init__(self, status, payload):
        super().__init__("%d: %s" % (status, json.dumps(payload)))
        self.status = status
        self.payload = payload


def admin_url_from_env(admin=None, addresses_file=None):
    """The admin URL: given, else $LOCALCLOUD_ADMIN, else "admin" of the addresses file
    (given or $LOCALCLOUD_ADDRESSES)."""
    if admin:
        return admin
    if os.environ.get("LOCALCLOUD_ADMIN"):
        return os.environ["LOCALCLOUD_ADMIN"]
    path = addresses_file or os.environ.get("LOCALCLOUD_ADDRESSES")
    if not path:
        raise ValueError("no admin address: give --admin, --addresses-file, $LOCALCLOUD_ADMIN or "
                         "$LOCALCLOUD_ADDRESSES")
    with open(path) as f:
        return json.load(f)["admin"]


def split_object(text, allow_empty_name=False):
    """"ns/bucket/name" -> (ns, bucket, name); the name may contain slashes."""
    parts = text.split("/", 2)
    if len(parts) != 3 or not parts[0] or not parts[1] or (not parts[2] and not allow_empty_name):
        raise ValueError("expected NAMESPACE/BUCKET/OBJECT, got %r" % text)
    return parts[0], parts[1], parts[2]


class AdminClient:
    def __init__(self, base_url, timeout=60.0):
        split = urllib.parse.urlsplit(base_url)
        if split.scheme != "http":
            raise ValueError("the admin address is plain http: %s" % base_url)
        self.host = split.hostname
        self.port = split.port
        self.timeout = timeout

    def call(self, method, path, body=None, query=None, raw=False, timeout=None, length=None):
        """One request. body: a JSON value, bytes, or a binary file (then give `length`)."""
        if query:
            path += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        headers = {}
        is_raw = isinstance(body, (bytes, bytearray)) or hasattr(body, "read")
        if body is not None and not is_raw:
            body = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        if isinstance(body, (bytes, bytearray)):
            headers["Content-Length"] = str(len(body))
        elif body is not None:
            headers["Content-Length"] = str(length)
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout or self.timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        if resp.status >= 300:
            try:
                payload = json.loads(data)
            except ValueError:
                payload = {"code": "Error", "message": data.decode("utf-8", "replace")}
            raise AdminError(resp.status, payload)
        if raw:
            return data
        return json.loads(data) if data else None

    # --- overview -----------------------------------------------------------------------------

    def addresses(self):
        return self.call("GET", "/addresses")

    def state(self):
        return self.call("GET", "/state")

    def settings(self):
        return self.call("GET", "/settings")

    def set(self, **changes):
        return self.call("POST", "/settings", changes)

    # --- commands -----------------------------------------------------------------------------

    def submit(self, **fields):
        """fields: one of text, source, sourceUri, sourceObject, tuple; optional output, outputPar,
        outputTuple, omitOutput, timeoutSeconds, id, displayName, canceled."""
        return self.call("POST", "/commands", fields)

    def commands(self):
        return self.call("GET", "/commands")

    def summary(self):
        return self.call("GET", "/summary")

    def command(self, command_id):
        return self.call("GET", "/commands/" + urllib.parse.quote(command_id, safe=""))

    def cancel(self, command_id):
        return self.call("POST", "/commands/%s/cancel" % urllib.parse.quote(command_id, safe=""))

    def delivery(self, command_id, state=None, keep_listing=None):
        return self.call("POST", "/commands/%s/delivery" % urllib.parse.quote(command_id, safe=""),
                         {"deliveryState": state, "keepListing": keep_listing})

    def updates(self, command_id=None):
        return self.call("GET", "/updates", query={"commandId": command_id})

    def acks(self, command_id=None):
        return self.call("GET", "/acks", query={"commandId": command_id})

    def wait(self, command_id, state=None, delivery=None, min_updates=0, min_acks=0, timeout=30.0):
        return self.call("GET", "/wait", query={
            "commandId": command_id, "state": state, "delivery": delivery,
            "minUpdates": min_updates, "minAcks": min_acks, "timeoutSeconds": timeout,
        }, timeout=timeout + 30)

    # --- request log and faults ---------------------------------------------------------------

    def requests(self, service=None, op=None, status=None, since=None):
        return self.call("GET", "/requests",
                         query={"service": service, "op": op, "status": status, "since": since})

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    def wait_requests(self, service=None, op=None, status=None, since=None, count=1, timeout=30.0,
                      in_flight=False):
        return self.call("GET", "/wait-requests", query={
            "service": service, "op": op, "status": status, "since": since, "count": count,
            "timeoutSeconds": timeout, "inFlight": "1" if in_flight else None},
            timeout=timeout + 30)

    def add_fault(self, **fields):
        return self.call("POST", "/faults", fields)

    def faults(self):
        return self.call("GET", "/faults")

    def clear_faults(self):
        return self.call("DELETE", "/faults")

    def remove_fault(self, rule_id):
        return self.call("DELETE", "/faults/%d" % rule_id)

    # --- objects ------------------------------------------------------------------------------

    def create_bucket(self, namespace, bucket):
        return self.call("POST", "/buckets", {"namespace": namespace, "bucket": bucket})

    def buckets(self):
        return self.call("GET", "/buckets")

    def _object_path(self, namespace, bucket, name):
        return "/objects/%s/%s/%s" % (urllib.parse.quote(namespace, safe=""),
                                      urllib.parse.quote(bucket, safe=""),
                                      urllib.parse.quote(name, safe="/"))

    def put_object(self, namespace, bucket, name, data=None, path=None):
        if path is not None:
            with open(path, "rb") as f:
                return self.call("PUT", self._object_path(namespace, bucket, name), f,
                                 length=os.fstat(f.fileno()).st_size)
        return self.call("PUT", self._object_path(namespace, bucket, name), bytes(data))

    def get_object(self, namespace, bucket, name):
        return self.call("GET", self._object_path(namespace, bucket, name), raw=True)

    def objects(self):
        return self.call("GET", "/objects")

    def uploads(self, state=None, namespace=None, bucket=None, name=None):
        """Multipart uploads (open, committed, aborted) in creation order, optionally filtered."""
        return self.call("GET", "/uploads", query={"state": state, "namespace": namespace,
                                                   "bucket": bucket, "object": name})

    def par(self, namespace, bucket, name, access="ObjectRead", lifetime_seconds=None):
        key = "prefix" if access.startswith("Any") else "object"
        body = {"namespace": namespace, "bucket": bucket, key: name, "access": access}
        if lifetime_seconds is not None:
            body["lifetimeSeconds"] = lifetime_seconds
        return self.call("POST", "/pars", body)

    # --- identity -----------------------------------------------------------------------------

    def rotate_leaf(self, **body):
        """body: tenancy (a text, or None for a certificate without tenancy); empty keeps it."""
        return self.call("POST", "/leaf", body)

    def tokens(self):
        return self.call("GET", "/tokens")

    def revoke_tokens(self):
        return self.call("POST", "/tokens/revoke")

    def expire_tokens(self):
        return self.call("POST", "/tokens/expire")

    def add_api_key(self, public_key_pem, user_id=None, tenancy_id=None, fingerprint=None,
                    key_id=None):
        """Uploads a user's API key (by user, or by a whole key id); the key's view with its
        keyId."""
        body = {"publicKeyPem": public_key_pem}
        for name, value in (("userId", user_id), ("tenancyId", tenancy_id),
                            ("fingerprint", fingerprint), ("keyId", key_id)):
            if value is not None:
                body[name] = value
        return self.call("POST", "/api-keys", body)

    def jwt_key(self):
        return self.call("GET", "/jwt-key")

    # --- artifacts, secrets, deployments ------------------------------------------------------

    def add_artifact(self, artifact_path, version, data=None, path=None, repository_id=None,
                     digest=None, display_name=None):
        """Adds a generic artifact from bytes or a file; digest: "real" (default), "upper",
        "wrong", "none" (no sha256 member) or the text to show as sha256."""
        query = {"repositoryId": repository_id, "artifactPath": artifact_path,
                 "version": version, "digest": digest, "displayName": display_name}
        if path is not None:
            with open(path, "rb") as f:
                return self.call("PUT", "/artifacts", f, query=query,
                                 length=os.fstat(f.fileno()).st_size)
        return self.call("PUT", "/artifacts", bytes(data), query=query)

    def artifacts(self):
        return self.call("GET", "/artifacts")

    def add_secret(self, secret_id=None, value=None, content=None, content_type=None):
        """A secret from a text value (stored as BASE64 content) or raw content of a type."""
        body = {k: v for k, v in (("secretId", secret_id), ("value", value),
                                  ("content", content), ("contentType", content_type))
                if v is not None}
        return self.call("POST", "/secrets", body)

    def secrets(self):
        return self.call("GET", "/secrets")

    def deploy(self, **fields):
        """fields: one of manifestText, manifest, deployment {deploymentId, stageId, pipelineId,
        artifacts, variables, vaultVariables, files, steps, specPatch, manifestPatch}; optional
        logPar {namespace, bucket, object} and the command fields of submit()."""
        return self.call("POST", "/deployments", fields)

    # --- fast polling and activity ------------------------------------------------------------

    def fast_poll(self):
        return self.call("GET", "/fast-poll")

    def set_fast_poll(self, **fields):
        """fields: flag ("on", "off", "error"), errorStatus, info (merge patch of
        fastPollingInfo, None: no fastPollingInfo)."""
        return self.call("POST", "/fast-poll", fields)

    def activity(self):
        return self.call("GET", "/activity")

    def clear_activity(self):
        return self.call("DELETE", "/activity")
