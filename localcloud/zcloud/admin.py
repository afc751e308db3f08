"""The control interface: plain HTTP JSON on loopback for tests, the demo and `ctl`.

No authentication: it listens on loopback only and exists for tests.
"""

import hashlib

from . import commands as commands_mod
from . import faults as faults_mod
from . import pki
from .artifacts import default_repository_id
from .deployments import build_manifest, manifest_text, merge_patch
from .objectstore import UPLOAD_STATES, object_views
from .httpcore import HttpError, Service, parse_json

ADMIN_JSON_LIMIT = 16 * 1024 * 1024
MAX_WAIT_SECONDS = 600


def _bad(message):
    return HttpError(400, "InvalidParameter", message)


def _object_ref(value, what, name_key="object"):
    if not isinstance(value, dict):
        raise _bad("%s must be an object with namespace, bucket and %s" % (what, name_key))
    parts = [value.get("namespace"), value.get("bucket"), value.get(name_key)]
    if not all(isinstance(p, str) for p in parts) or not parts[0] or not parts[1]:
        raise _bad("%s must be an object with namespace, bucket and %s" % (what, name_key))
    return parts


class AdminService(Service):
    name = "admin"

    def __init__(self, cloud, new_leaf_key):
        super().__init__(cloud)
        self.new_leaf_key = new_leaf_key
        self.fast_poll_faults = []  # ids of the fault rules that make the fast-poll flag fail
        r = self.route
        r("GET", r"^/addresses$", "addresses", lambda ex: ex.send_json(200, self.cloud.addresses))
        r("GET", r"^/state$", "state", self.state)
        r("GET", r"^/settings$", "settings", lambda ex: ex.send_json(200, self._settings()))
        r("POST", r"^/settings$", "settings", self.set_settings)
        r("POST", r"^/commands$", "submit", self.submit)
        r("GET", r"^/commands$", "commands",
          lambda ex: ex.send_json(200, self.cloud.commands.views()))
        r("GET", r"^/commands/([^/]+)$", "command", self.command)
        r("GET", r"^/summary$", "summary",
          lambda ex: ex.send_json(200, self.cloud.commands.summaries()))
        r("POST", r"^/commands/([^/]+)/cancel$", "cancel", self.cancel)
        r("POST", r"^/commands/([^/]+)/delivery$", "delivery", self.delivery)
        r("GET", r"^/updates$", "updates", self.updates)
        r("GET", r"^/acks$", "acks", self.acks)
        r("GET", r"^/wait$", "wait", self.wait)
        r("GET", r"^/requests$", "requests", self.requests)
        r("DELETE", r"^/requests$", "requests", self.clear_requests)
        r("GET", r"^/wait-requests$", "waitRequests", self.wait_requests)
        r("POST", r"^/faults$", "faults", self.add_fault)
        r("GET", r"^/faults$", "faults", lambda ex: ex.send_json(200, self.cloud.faults.list()))
        r("DELETE", r"^/faults$", "faults", self.clear_faults)
        r("DELETE", r"^/faults/(\d+)$", "faults", self.remove_fault)
        r("POST", r"^/buckets$", "buckets", self.create_bucket)
        r("GET", r"^/buckets$", "buckets", self.buckets)
        r("PUT", r"^/objects/([^/]+)/([^/]+)/(.+)$", "putObject", self.put_object)
        r("GET", r"^/objects$", "objects", self.objects)
        r("GET", r"^/objects/([^/]+)/([^/]+)/(.+)$", "getObject", self.get_object)
        r("GET", r"^/uploads$", "uploads", self.uploads)
        r("POST", r"^/pars$", "pars", self.create_par)
        r("POST", r"^/leaf$", "leaf", self.rotate_leaf)
        r("GET", r"^/tokens$", "tokens", self.tokens)
        r("POST", r"^/tokens/revoke$", "revoke", self.revoke)
        r("POST", r"^/tokens/expire$", "expire", self.expire)
        r("POST", r"^/api-keys$", "apiKeys", self.add_api_key)
        r("GET", r"^/jwt-key$", "jwtKey", self.jwt_key)
        r("PUT", r"^/artifacts$", "artifacts", self.add_artifact)
        r("GET", r"^/artifacts$", "artifacts",
          lambda ex: ex.send_json(200, self.cloud.artifacts.views()))
        r("POST", r"^/secrets$", "secrets", self.add_secret)
        r("GET", r"^/secrets$", "secrets", lambda ex: ex.send_json(200, self.cloud.secrets.views()))
        r("POST", r"^/deployments$", "deploy", self.deploy)
        r("GET", r"^/fast-poll$", "fastPoll", lambda ex: ex.send_json(200, self._fast_poll()))
        r("POST", r"^/fast-poll$", "fastPoll", self.set_fast_poll)
        r("GET", r"^/activity$", "activity", self.activity)
        r("DELETE", r"^/activity$", "activity", self.clear_activity)
        r("GET", r"^/bad-tls$", "badTls", self.bad_tls)

    def _body(self, ex):
        return parse_json(ex.read_body(ADMIN_JSON_LIMIT) or b"{}")

    def _settings(self):
        with self.cloud.lock:
            return dict(self.cloud.settings)

    def _command(self, command_id):
        try:
            return self.cloud.commands.get(command_id)
        except KeyError:
            raise HttpError(404, "NotFound", "No command %s." % command_id) from None

    # --- overview and settings ----------------------------------------------------------------

    def state(self, ex):
        with self.cloud.lock:
            state = {
                "addresses": self.cloud.addresses,
                "identity": self.cloud.identity.to_json(),
                "settings": dict(self.cloud.settings),
                "commands": self.cloud.commands.views(),
                "faults": self.cloud.faults.list(),
                "uploads": self.cloud.objects.upload_views(),
                "tokens": len(self.cloud.tokens),
                "inFlight": self.cloud.in_flight_views(),
                "artifacts": self.cloud.artifacts.views(),
                "secrets": self.cloud.secrets.views(),
                "activity": self.cloud.activity.view(),
            }
            objects = self.cloud.objects.snapshot()
        # An object's first view reads it whole for its SHA-256: not under the lock.
        state["objects"] = object_views(objects)
        ex.send_json(200, state)

    def set_settings(self, ex):
        try:
            ex.send_json(200, self.cloud.update_settings(self._body(ex)))
        except ValueError as err:
            raise _bad(str(err)) from None

    # --- commands -----------------------------------------------------------------------------

    def _par_url(self, namespace, bucket, name, access):
        with self.cloud.lock:
            par = self.cloud.objects.make_par(namespace, bucket, name, access,
                                              self.cloud.settings["parLifetimeSeconds"])
        return self.cloud.addresses["objectstorage"] + par.path()

    def _source(self, body):
        given = [k for k in ("source", "text", "sourceUri", "sourceObject", "tuple") if k in body]
        if len(given) != 1:
            raise _bad("give exactly one of source, text, sourceUri, sourceObject, tuple")
        key = given[0]
        value = body[key]
        if key == "source":
            return value
        if key == "text":
            if not isinstance(value, str):
                raise _bad("text must be a string")
            return {"sourceType": "TEXT", "text": value,
                    "textSha256": hashlib.sha256(value.encode("utf-8")).hexdigest()}
        if key == "sourceUri":
            return {"sourceType": "OBJECT_STORAGE_URI", "sourceUri": value}
        namespace, bucket, name = _object_ref(value, key)
        if key == "sourceObject":
            return {"sourceType": "OBJECT_STORAGE_URI",
                    "sourceUri": self._par_url(namespace, bucket, name, "ObjectRead")}
        return {"sourceType": "OBJECT_STORAGE_TUPLE", "namespaceName": namespace,
                "bucketName": bucket, "objectName": name}

    def _output(self, body):
        if "outputPar" in body:
            ref = body["outputPar"]
            if isinstance(ref, dict) and "prefix" in ref:
                namespace, bucket, prefix = _object_ref(ref, "outputPar", "prefix")
                return {"outputType": "OBJECT_STORAGE_URI",
                        "outputUri": self._par_url(namespace, bucket, prefix, "AnyObjectWrite")}
            namespace, bucket, name = _object_ref(ref, "outputPar")
            return {"outputType": "OBJECT_STORAGE_URI",
                    "outputUri": self._par_url(namespace, bucket, name, "ObjectWrite")}
        if "outputTuple" in body:
            namespace, bucket, name = _object_ref(body["outputTuple"], "outputTuple")
            return {"outputType": "OBJECT_STORAGE_TUPLE", "namespaceName": namespace,
                    "bucketName": bucket, "objectName": name}
        return body.get("output", {"outputType": "TEXT"})

    def submit(self, ex):
        body = self._body(ex)
        if not isinstance(body, dict):
            raise _bad("the body must be a JSON object")
        try:
            view = self.cloud.commands.submit(
                self._source(body), self._output(body), timeout_seconds=body.get("timeoutSeconds"),
                command_id=body.get("id"), display_name=body.get("displayName"),
                instance_id=body.get("instanceId"), compartment_id=body.get("compartmentId"),
                canceled=body.get("canceled", False), omit_output=body.get("omitOutput", False))
        except ValueError as err:
            raise _bad(str(err)) from None
        ex.send_json(200, view)

    def command(self, ex, command_id):
        with self.cloud.lock:
            ex.send_json(200, self._command(command_id).view())

    def cancel(self, ex, command_id):
        self._command(command_id)
        ex.send_json(200, self.cloud.commands.cancel(command_id))

    def delivery(self, ex, command_id):
        body = self._body(ex)
        self._command(command_id)
        try:
            view = self.cloud.commands.force_delivery(command_id, body.get("deliveryState"),
                                                      body.get("keepListing"))
        except ValueError as err:
            raise _bad(str(err)) from None
        ex.send_json(200, view)

    def _records(self, ex, field):
        command_id = ex.query_one("commandId")
        with self.cloud.lock:
            if command_id:
                cmds = [self._command(command_id)]
            else:
                cmds = list(self.cloud.commands.commands.values())
            out = [dict(r, commandId=c.id) for c in cmds for r in getattr(c, field)]
        out.sort(key=lambda r: r["seq"])
        return out

    def updates(self, ex):
        ex.send_json(200, self._records(ex, "updates"))

    def acks(self, ex):
        ex.send_json(200, self._records(ex, "acks"))

    @staticmethod
    def _timeout(ex):
        text = ex.query_one("timeoutSeconds") or "30"
        try:
            value = float(text)
        except ValueError:
            raise _bad("timeoutSeconds must be a number") from None
        return max(0.0, min(value, MAX_WAIT_SECONDS))

    def wait(self, ex):
        command_id = ex.query_one("commandId")
        if not command_id:
            raise _bad("commandId is required")
        states = [s for s in (ex.query_one("state") or "").split(",") if s]
        if states == ["terminal"]:
            states = list(commands_mod.TERMINAL)
        deliveries = [s for s in (ex.query_one("delivery") or "").split(",") if s]
        try:
            min_updates = int(ex.query_one("minUpdates") or 0)
            min_acks = int(ex.query_one("minAcks") or 0)
        except ValueError:
            raise _bad("minUpdates and minAcks must be integers") from None
        self._command(command_id)

        def reached():
            cmd = self.cloud.commands.commands[command_id]
            return ((not states or cmd.lifecycle_state in states)
                    and (not deliveries or cmd.delivery_state in deliveries)
                    and len([u for u in cmd.updates if u["status"] == 200]) >= min_updates
                    and len([a for a in cmd.acks if a["status"] == 200]) >= min_acks)

        matched = self.cloud.wait_until(reached, self._timeout(ex))
        with self.cloud.lock:
            ex.send_json(200, {"matched": matched, "command": self._command(command_id).view()})

    # --- request log --------------------------------------------------------------------------

    def _request_filter(self, ex):
        status = ex.query_one("status")
        since = ex.query_one("since")
        try:
            return {"service": ex.query_one("service"), "op": ex.query_one("op"),
                    "status": int(status) if status else None, "since": int(since or 0)}
        except ValueError:
            raise _bad("status and since must be integers") from None

    def requests(self, ex):
        self.cloud.settle()
        ex.send_json(200, self.cloud.requests_matching(**self._request_filter(ex)))

    def clear_requests(self, ex):
        self.cloud.settle()
        with self.cloud.lock:
            self.cloud.requests.clear()
        ex.send_json(200, {"cleared": True})

    def wait_requests(self, ex):
        """Waits until `count` logged requests match, or (with inFlight) until that many requests
        are being served right now (a delayed one, for instance)."""
        criteria = self._request_filter(ex)
        try:
            count = int(ex.query_one("count") or 1)
        except ValueError:
            raise _bad("count must be an integer") from None
        if ex.query_one("inFlight") in ("1", "true"):
            matched = self.cloud.wait_until(
                lambda: len(self.cloud.in_flight) >= count, self._timeout(ex))
            ex.send_json(200, {"matched": matched, "inFlight": self.cloud.in_flight_views()})
            return
        matched = self.cloud.wait_until(
            lambda: len(self.cloud.requests_matching(**criteria)) >= count, self._timeout(ex))
        ex.send_json(200, {"matched": matched,
                           "requests": self.cloud.requests_matching(**criteria)})

    # --- faults -------------------------------------------------------------------------------

    def add_fault(self, ex):
        try:
            ex.send_json(200, self.cloud.faults.add(self._body(ex)))
        except faults_mod.FaultError as err:
            raise _bad(str(err)) from None

    def clear_faults(self, ex):
        self.cloud.faults.clear()
        ex.send_json(200, {"cleared": True})

    def remove_fault(self, ex, rule_id):
        if not self.cloud.faults.remove(int(rule_id)):
            raise HttpError(404, "NotFound", "No fault %s." % rule_id)
        ex.send_json(200, {"removed": int(rule_id)})

    # --- objects ------------------------------------------------------------------------------

    def create_bucket(self, ex):
        body = self._body(ex)
        namespace, bucket = body.get("namespace"), body.get("bucket")
        if not all(isinstance(v, str) and v for v in (namespace, bucket)):
            raise _bad("namespace and bucket are required")
        with self.cloud.lock:
            self.cloud.objects.create_bucket(namespace, bucket)
        ex.send_json(200, {"namespace": namespace, "bucket": bucket})

    def buckets(self, ex):
        with self.cloud.lock:
            ex.send_json(200, [{"namespace": n, "bucket": b}
                               for n, b in sorted(self.cloud.objects.buckets)])

    def put_object(self, ex, namespace, bucket, name):
        store = self.cloud.objects
        written = store.write(ex.body_reader(self.cloud.setting("maxUploadBytes")))
        content_type = ex.header("content-type") or "application/octet-stream"
        with self.cloud.lock:
            store.create_bucket(namespace, bucket)
            view = store.put((namespace, bucket, name), written, content_type).view(
                (namespace, bucket, name))
        view["parUrl"] = self._par_url(namespace, bucket, name, "ObjectRead")
        ex.send_json(200, view)

    def objects(self, ex):
        with self.cloud.lock:
            objects = self.cloud.objects.snapshot()
        ex.send_json(200, object_views(objects))

    def get_object(self, ex, namespace, bucket, name):
        with self.cloud.lock:
            reader, obj = self.cloud.objects.open((namespace, bucket, name))
        with reader:
            ex.send_file(200, reader, obj.size, obj.content_type, {"etag": obj.etag})

    def uploads(self, ex):
        """Multipart uploads in creation order, open, committed or aborted; filtered by state and
        by namespace, bucket and object."""
        state = ex.query_one("state")
        if state is not None and state not in UPLOAD_STATES:
            raise _bad("state must be one of %s" % ", ".join(UPLOAD_STATES))
        wanted = {k: ex.query_one(k) for k in ("namespace", "bucket", "object")}
        with self.cloud.lock:
            views = self.cloud.objects.upload_views()
        ex.send_json(200, [v for v in views if (state is None or v["state"] == state) and all(
            value is None or v[k] == value for k, value in wanted.items())])

    def create_par(self, ex):
        body = self._body(ex)
        access = body.get("access", "ObjectRead")
        name_key = "prefix" if access.startswith("Any") else "object"
        namespace, bucket, name = _object_ref(body, "the PAR", name_key)
        lifetime = body.get("lifetimeSeconds", self.cloud.setting("parLifetimeSeconds"))
        try:
            with self.cloud.lock:
                par = self.cloud.objects.make_par(namespace, bucket, name, access, lifetime)
        except ValueError as err:
            raise _bad(str(err)) from None
        ex.send_json(200, {"url": self.cloud.addresses["objectstorage"] + par.path(),
                           "namespace": namespace, "bucket": bucket, name_key: name,
                           "access": access})

    # --- identity and keys --------------------------------------------------------------------

    def rotate_leaf(self, ex):
        body = self._body(ex)
        tenancy = body.get("tenancy", self.cloud.identity.tenancy_id)
        if tenancy is not None and not isinstance(tenancy, str):
            raise _bad("tenancy must be a string or null")
        ex.send_json(200, self.cloud.rotate_leaf(tenancy, self.new_leaf_key()))

    def tokens(self, ex):
        with self.cloud.lock:
            ex.send_json(200, [t.view() for t in self.cloud.tokens.values()])

    def revoke(self, ex):
        ex.send_json(200, {"revoked": self.cloud.revoke_tokens()})

    def expire(self, ex):
        ex.send_json(200, {"expired": self.cloud.expire_tokens()})

    def add_api_key(self, ex):
        body = self._body(ex)
        pem = body.get("publicKeyPem")
        if not isinstance(pem, str):
            raise _bad("publicKeyPem is required")
        fields = {}
        for name, arg in (("keyId", "key_id"), ("userId", "user_id"), ("tenancyId", "tenancy_id"),
                          ("fingerprint", "fingerprint")):
            value = body.get(name)
            if value is not None and not isinstance(value, str):
                raise _bad("%s must be a string" % name)
            fields[arg] = value
        if (fields["key_id"] is None) == (fields["user_id"] is None):
            raise _bad("give either keyId or userId")
        try:
            view = self.cloud.add_api_key(pem, **fields)
        except ValueError as err:
            raise _bad(str(err)) from None
        ex.send_json(200, view)

    def jwt_key(self, ex):
        ex.send_json(200, {"publicKeyPem": pki.public_key_pem(self.cloud.jwt_key.public_key())})

    # --- artifacts and secrets ----------------------------------------------------------------

    def add_artifact(self, ex):
        """PUT /artifacts?repositoryId&artifactPath&version[&digest][&displayName], the content
        as the body (streamed to a file)."""
        params = {k: ex.query_one(k) for k in ("repositoryId", "artifactPath", "version",
                                               "digest", "displayName")}
        realm, region = self.cloud.setting("realmKey"), self.cloud.setting("regionKey")
        repository = params["repositoryId"] or default_repository_id(realm, region)
        if not params["artifactPath"] or not params["version"]:
            raise _bad("artifactPath and version are required")
        if ex.declared_length() is None:
            raise HttpError(411, "LengthRequired", "A Content-Length header is required.")
        store = self.cloud.artifacts
        written = store.write(ex.body_reader(self.cloud.setting("maxUploadBytes")))
        try:
            artifact = store.add((repository, params["artifactPath"], params["version"]), written,
                                 params["digest"] or "real", params["displayName"])
        except ValueError as err:
            raise _bad(str(err)) from None
        ex.send_json(200, artifact.view())

    def add_secret(self, ex):
        body = self._body(ex)
        if not isinstance(body, dict):
            raise _bad("the body must be a JSON object")
        unknown = set(body) - {"secretId", "value", "content", "contentType"}
        if unknown:
            raise _bad("unknown secret fields: %s" % ", ".join(sorted(unknown)))
        try:
            ex.send_json(200, self.cloud.secrets.add(body.get("secretId"), body.get("value"),
                                                     body.get("content"),
                                                     body.get("contentType")))
        except ValueError as err:
            raise _bad(str(err)) from None

    # --- deployments --------------------------------------------------------------------------

    def deploy(self, ex):
        """Submits a command whose text is a deployment manifest: "manifestText" (sent as it is),
        "manifest" (a JSON object) or "deployment" (fields of deployments.build_manifest). With
        "logPar" the manifest's objectStoragePar is a new write PAR for the object
        {"namespace", "bucket", "object"}, or with true for <namespace>/deployment-logs/
        <deploymentId>/<stageId>/stdout (the bucket is made). Command fields as for
        POST /commands: output, outputPar, outputTuple, omitOutput, timeoutSeconds, id,
        displayName, canceled."""
        body = self._body(ex)
        if not isinstance(body, dict):
            raise _bad("the body must be a JSON object")
        given = [k for k in ("manifestText", "manifest", "deployment") if k in body]
        if len(given) != 1:
            raise _bad("give exactly one of manifestText, manifest, deployment")
        log_par = body.get("logPar")
        if log_par is not None and given == ["manifestText"]:
            raise _bad("logPar goes with manifest or deployment, not with manifestText")
        manifest = None
        if given == ["manifestText"]:
            text = body["manifestText"]
            if not isinstance(text, str):
                raise _bad("manifestText must be a string")
        elif given == ["manifest"]:
            manifest = body["manifest"]
            if not isinstance(manifest, dict):
                raise _bad("manifest must be a JSON object")
        else:
            if not isinstance(body["deployment"], dict):
                raise _bad("deployment must be a JSON object")
            try:
                realm, region = self.cloud.setting("realmKey"), self.cloud.setting("regionKey")
                manifest = build_manifest(body["deployment"], realm, region,
                                          default_repository_id(realm, region))
            except ValueError as err:
                raise _bad(str(err)) from None
        par_url, log_object = None, None
        if log_par is not None:
            if log_par is True:
                ids = [manifest.get(k) for k in ("deploymentId", "stageId")]
                if not all(isinstance(i, str) and i for i in ids):
                    raise _bad("logPar true needs the manifest's deploymentId and stageId")
                log_par = {"namespace": self.cloud.setting("namespace"),
                           "bucket": "deployment-logs", "object": "%s/%s/stdout" % tuple(ids)}
            namespace, bucket, name = _object_ref(log_par, "logPar")
            with self.cloud.lock:
                self.cloud.objects.create_bucket(namespace, bucket)
            par_url = self._par_url(namespace, bucket, name, "ObjectWrite")
            log_object = {"namespace": namespace, "bucket": bucket, "object": name}
            manifest = merge_patch(manifest, {"objectStoragePar": par_url})
        if manifest is not None:
            text = manifest_text(manifest)
        try:
            view = self.cloud.commands.submit(
                self._source({"text": text}), self._output(body),
                timeout_seconds=body.get("timeoutSeconds"), command_id=body.get("id"),
                display_name=body.get("displayName"), canceled=body.get("canceled", False),
                omit_output=body.get("omitOutput", False))
        except ValueError as err:
            raise _bad(str(err)) from None
        ids = manifest if isinstance(manifest, dict) else {}
        ex.send_json(200, {"command": view, "manifest": manifest, "manifestText": text,
                           "deploymentId": ids.get("deploymentId"),
                           "stageId": ids.get("stageId"), "pipelineId": ids.get("pipelineId"),
                           "objectStoragePar": par_url, "logObject": log_object})

    # --- fast polling -------------------------------------------------------------------------

    def _fast_poll(self):
        with self.cloud.lock:
            rules = [r for r in self.cloud.faults.list() if r["id"] in self.fast_poll_faults
                     and not r["exhausted"]]
            return {"flag": self.cloud.settings["fastPoll"],
                    "errorStatus": rules[0]["status"] if rules else None,
                    "faultRules": [r["id"] for r in rules],
                    "fastPollingInfo": self.cloud.settings["fastPollingInfo"]}

    def set_fast_poll(self, ex):
        """{"flag": "on" | "off" | "error", "errorStatus" (for error, default 500),
        "info": merge patch of fastPollingInfo (null: no fastPollingInfo in polls)}. "error" makes
        the flag's path answer errorStatus through a fault rule, until "on" or "off"."""
        body = self._body(ex)
        if not isinstance(body, dict) or set(body) - {"flag", "errorStatus", "info"}:
            raise _bad("fast-poll takes flag, errorStatus and info")
        flag = body.get("flag")
        if flag not in (None, "on", "off", "error"):
            raise _bad("flag must be on, off or error")
        status = body.get("errorStatus", 500)
        if flag != "error" and "errorStatus" in body:
            raise _bad("errorStatus goes with flag error")
        changes = {}
        if "info" in body:
            info = body["info"]
            if info is not None:
                if not isinstance(info, dict) or not all(
                        v is None or (isinstance(v, int) and not isinstance(v, bool))
                        for v in info.values()):
                    raise _bad("info is an object of integers (null removes a member)")
                info = merge_patch(self.cloud.setting("fastPollingInfo") or {}, info) or None
            changes["fastPollingInfo"] = info
        if flag in ("on", "off"):
            changes["fastPoll"] = flag == "on"
        rule = None
        if flag == "error":
            try:
                rule = self.cloud.faults.add({"service": "imds", "op": "fastPoll",
                                              "status": status})
            except faults_mod.FaultError as err:
                raise _bad(str(err)) from None
        with self.cloud.lock:
            if flag is not None:
                for rule_id in self.fast_poll_faults:
                    self.cloud.faults.remove(rule_id)
                self.fast_poll_faults = [rule["id"]] if rule else []
            self.cloud.update_settings(changes)
        ex.send_json(200, self._fast_poll())

    def activity(self, ex):
        self.cloud.settle()
        with self.cloud.lock:
            ex.send_json(200, self.cloud.activity.view())

    def clear_activity(self, ex):
        self.cloud.settle()
        with self.cloud.lock:
            self.cloud.activity.clear()
            ex.send_json(200, self.cloud.activity.view())

    # --- listeners with bad certificates ------------------------------------------------------

    def bad_tls(self, ex):
        if not self.cloud.tls_traps:
            raise HttpError(404, "NotFound", "No bad-certificate listeners (start with --bad-tls).")
        ex.send_json(200, {kind: trap.view(url)
                           for kind, (trap, url) in self.cloud.tls_traps.items()})
