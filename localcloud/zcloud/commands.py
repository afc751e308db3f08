"""The command service: commands with their delivery state, acknowledgements and execution updates.

Delivery follows one simple model. A new command is VISIBLE; listed by a poll it becomes PENDING;
an acknowledgement makes it ACKED and it is no longer listed (with the setting relistAcked, it is
listed until a final update arrives, as a service may do). Cancelling an ACKED command makes it
PENDING again (with isCanceled) until the cancellation is acknowledged. EXPIRED commands are not
listed. The control interface can force any delivery state and keep a command listed regardless.
"""

import hashlib

from . import util
from .httpcore import HttpError, Service, parse_json

API = "/20180530"
TERMINAL = ("SUCCEEDED", "FAILED", "TIMED_OUT", "CANCELED")
LIFECYCLE = ("ACCEPTED", "IN_PROGRESS") + TERMINAL
DELIVERY = ("VISIBLE", "PENDING", "ACKED", "EXPIRED")
KINDS = ("TEXT", "OBJECT_STORAGE_URI", "OBJECT_STORAGE_TUPLE")
MAX_POLL_LIMIT = 1000

_SOURCE_FIELDS = {
    "TEXT": (("text",), ("textSha256",)),
    "OBJECT_STORAGE_URI": (("sourceUri",), ()),
    "OBJECT_STORAGE_TUPLE": (("bucketName", "namespaceName", "objectName"), ()),
}
_OUTPUT_FIELDS = {
    "TEXT": ((), ()),
    "OBJECT_STORAGE_URI": (("outputUri",), ()),
    "OBJECT_STORAGE_TUPLE": (("bucketName", "namespaceName", "objectName"), ()),
}
_EXEC_OUTPUT_FIELDS = {
    "TEXT": ((), ("message", "text", "textSha256")),
    "OBJECT_STORAGE_URI": (("outputUri",), ("message",)),
    "OBJECT_STORAGE_TUPLE": (("bucketName", "namespaceName", "objectName"), ("message",)),
}


def check_variant(record, key, table, what, strict_unknown):
    """Checks a polymorphic record; returns an error text or None."""
    if not isinstance(record, dict):
        return "%s must be an object" % what
    kind = record.get(key)
    if kind not in table:
        if strict_unknown:
            return "%s.%s must be one of %s" % (what, key, ", ".join(KINDS))
        return None
    mandatory, optional = table[kind]
    for name in mandatory:
        if not isinstance(record.get(name), str) or not record[name]:
            return "%s.%s is required for %s %s" % (what, name, key, kind)
    for name in optional:
        if name in record and record[name] is not None and not isinstance(record[name], str):
            return "%s.%s must be a string" % (what, name)
    return None


class Command:
    def __init__(self, command_id, instance_id, compartment_id, source, output, timeout_seconds,
                 display_name, omit_output):
        now = util.utc_now()
        self.id = command_id
        self.instance_id = instance_id
        self.compartment_id = compartment_id
        self.time_created = now
        self.time_updated = now
        self.delivery_state = "VISIBLE"
        self.time_delivery_state_updated = now
        self.is_canceled = False
        self.cancel_acked = False
        self.acked = False
        self.keep_listing = False
        self.source = source
        self.output = output
        self.omit_output = omit_output
        self.timeout_seconds = timeout_seconds
        self.display_name = display_name
        self.acks = []
        self.updates = []
        self.update_tokens = {}  # retry token -> seq of the accepted update that brought it
        self.content_fetches = 0
        self.times_listed = 0
        self.lifecycle_state = None
        self.etag = util.unique(32)

    def touch(self):
        self.time_updated = util.utc_now()
        self.etag = util.unique(32)

    def set_delivery(self, state):
        if state != self.delivery_state:
            self.delivery_state = state
            self.time_delivery_state_updated = util.utc_now()
        self.touch()

    def listable(self, relist_acked=False):
        if self.keep_listing or self.delivery_state in ("VISIBLE", "PENDING"):
            return True
        return (relist_acked and self.delivery_state == "ACKED"
                and self.lifecycle_state not in TERMINAL)

    def info(self):
        return {
            "instanceAgentCommandId": self.id,
            "timeCreated": util.rfc3339(self.time_created),
            "deliveryState": self.delivery_state,
            "timeDeliveryStateUpdated": util.rfc3339(self.time_delivery_state_updated),
            "isCanceled": self.is_canceled,
        }

    def content_info(self):
        content = {"source": self.source}
        if not self.omit_output:
            content["output"] = self.output
        out = {
            "instanceAgentCommandId": self.id,
            "compartmentId": self.compartment_id,
            "content": content,
            "timeCreated": util.rfc3339(self.time_created),
            "timeUpdated": util.rfc3339(self.time_updated),
            "isCanceled": self.is_canceled,
        }
        if self.timeout_seconds is not None:
            out["executionTimeOutInSeconds"] = self.timeout_seconds
        return out

    def summary(self):
        """The few members that say how far a command has come, for frequent checks."""
        return {
            "id": self.id,
            "deliveryState": self.delivery_state,
            "lifecycleState": self.lifecycle_state,
            "isCanceled": self.is_canceled,
            "acks": sum(1 for a in self.acks if a["status"] == 200 and not a["isAckForCancel"]),
            "cancelAcks": sum(1 for a in self.acks if a["status"] == 200 and a["isAckForCancel"]),
            "updates": sum(1 for u in self.updates if u["status"] == 200),
            "timesListed": self.times_listed,
        }

    def view(self):
        return {
            "id": self.id,
            "instanceId": self.instance_id,
            "compartmentId": self.compartment_id,
            "displayName": self.display_name,
            "timeCreated": util.rfc3339(self.time_created),
            "timeUpdated": util.rfc3339(self.time_updated),
            "deliveryState": self.delivery_state,
            "timeDeliveryStateUpdated": util.rfc3339(self.time_delivery_state_updated),
            "isCanceled": self.is_canceled,
            "acked": self.acked,
            "cancelAcked": self.cancel_acked,
            "keepListing": self.keep_listing,
            "timesListed": self.times_listed,
            "contentFetches": self.content_fetches,
            "lifecycleState": self.lifecycle_state,
            "contentInfo": self.content_info(),
            "acks": list(self.acks),
            "updates": list(self.updates),
        }


class CommandStore:
    """All commands; every access holds the cloud's lock."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.commands = {}  # id -> Command, in submission order

    def submit(self, source, output, timeout_seconds=None, command_id=None, display_name=None,
               instance_id=None, compartment_id=None, canceled=False, omit_output=False):
        ident = self.cloud.identity
        error = check_variant(source, "sourceType", _SOURCE_FIELDS, "source", False)
        if error is None and output is not None:
            error = check_variant(output, "outputType", _OUTPUT_FIELDS, "output", False)
        if error is None and timeout_seconds is not None and (
                isinstance(timeout_seconds, bool) or not isinstance(timeout_seconds, int)):
            error = "timeoutSeconds must be an integer"
        if error:
            raise ValueError(error)
        with self.cloud.lock:
            command_id = command_id or util.zrid("instanceagentcommand",
                                                 self.cloud.setting("realmKey"),
                                                 self.cloud.setting("regionKey"))
            if command_id in self.commands:
                raise ValueError("command %s exists already" % command_id)
            cmd = Command(command_id, instance_id or ident.instance_id,
                          compartment_id or ident.compartment_id, source, output, timeout_seconds,
                          display_name, omit_output)
            cmd.is_canceled = bool(canceled)
            self.commands[command_id] = cmd
            self.cloud.notify()
            return cmd.view()

    def get(self, command_id):
        cmd = self.commands.get(command_id)
        if cmd is None:
            raise KeyError(command_id)
        return cmd

    def cancel(self, command_id):
        with self.cloud.lock:
            cmd = self.get(command_id)
            if not cmd.is_canceled:
                cmd.is_canceled = True
                if cmd.delivery_state == "ACKED":
                    cmd.set_delivery("PENDING")
                cmd.touch()
            self.cloud.notify()
            return cmd.view()

    def force_delivery(self, command_id, state, keep_listing=None):
        if state is not None and state not in DELIVERY:
            raise ValueError("deliveryState must be one of %s" % ", ".join(DELIVERY))
        with self.cloud.lock:
            cmd = self.get(command_id)
            if state is not None:
                cmd.set_delivery(state)
            if keep_listing is not None:
                cmd.keep_listing = bool(keep_listing)
            self.cloud.notify()
            return cmd.view()

    def views(self):
        with self.cloud.lock:
            return [c.view() for c in self.commands.values()]

    def summaries(self):
        with self.cloud.lock:
            return [c.summary() for c in self.commands.values()]


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class CommandService(Service):
    """Serves the command service API under /20180530 (also on the fallback "iaas" port)."""

    def __init__(self, cloud, name):
        super().__init__(cloud)
        self.name = name
        self.store = cloud.commands
        self.route("GET", API + r"/instanceAgentPollCommands$", "poll", self.poll)
        self.route("GET", API + r"/instanceAgentCommands/([^/]+)/contentInfo$", "contentInfo",
                   self.content_info)
        self.route("POST", API + r"/instanceAgentCommandExecutions/([^/]+)/actions/ack$", "ack",
                   self.ack)
        self.route("PUT", API + r"/instanceAgentCommandExecutions/([^/]+)$", "update", self.update)
        cloud.add_echo_routes(self)

    def _instance_of(self, principal):
        """The instance whose commands the caller may see: its own for an instance principal; the
        cloud's instance for a user of the cloud's tenancy; none for anyone else."""
        if principal.get("type") == "instance":
            return principal["instanceId"]
        if principal.get("type") == "user" and \
                principal.get("tenancyId") == self.cloud.identity.tenancy_id:
            return self.cloud.identity.instance_id
        return None

    def _command_for(self, command_id, instance_id):
        cmd = self.store.commands.get(command_id)
        if cmd is None or cmd.instance_id != instance_id:
            raise HttpError(404, "NotAuthorizedOrNotFound",
                            "Authorization failed or requested resource not found.")
        return cmd

    def poll(self, ex):
        verified = self.authenticate(ex)
        compartment = ex.query_one("compartmentId")
        instance = ex.query_one("instanceId")
        limit_text = ex.query_one("limit")
        for name, value in (("compartmentId", compartment), ("instanceId", instance)):
            if not value:
                raise HttpError(400, "MissingParameter", "Missing required parameter %s." % name)
        limit = MAX_POLL_LIMIT
        if limit_text is not None:
            if not limit_text.isdigit() or not 1 <= int(limit_text) <= MAX_POLL_LIMIT:
                raise HttpError(400, "InvalidParameter",
                                "limit must be an integer from 1 to %d." % MAX_POLL_LIMIT)
            limit = int(limit_text)
        if (instance != self._instance_of(verified.principal)
                or compartment != self.cloud.identity.compartment_id):
            raise HttpError(404, "NotAuthorizedOrNotFound",
                            "Authorization failed or requested resource not found.")
        with self.cloud.lock:
            relist = self.cloud.setting("relistAcked")
            listed = [c for c in self.store.commands.values()
                      if c.instance_id == instance and c.listable(relist)][:limit]
            infos = [c.info() for c in listed]
            for cmd in listed:
                cmd.times_listed += 1
                if cmd.delivery_state == "VISIBLE":
                    cmd.set_delivery("PENDING")
            body = {"commands": infos}
            override = self.cloud.setting("pollingOverrideInfo")
            if override is not None:
                body["pollingOverrideInfo"] = override
            fast = self.cloud.setting("fastPollingInfo")
            if fast is not None:
                body["fastPollingInfo"] = fast
            self.cloud.notify()
        ex.log["commands"] = len(infos)
        data = util.dumps_bytes(body)
        ex.send(200, data, "application/json", {"etag": hashlib.sha256(data).hexdigest()})

    def content_info(self, ex, command_id):
        verified = self.authenticate(ex)
        with self.cloud.lock:
            cmd = self._command_for(command_id, self._instance_of(verified.principal))
            cmd.content_fetches += 1
            body = cmd.content_info()
            etag = cmd.etag
            self.cloud.notify()
        ex.send_json(200, body, {"etag": etag})

    def ack(self, ex, command_id):
        data = ex.read_body()
        verified = self.authenticate(ex, body=data)
        body = parse_json(data)
        if not isinstance(body, dict):
            raise HttpError(400, "InvalidParameter", "The request body must be a JSON object.")
        instance_id = body.get("instanceId")
        if not isinstance(instance_id, str) or not instance_id:
            raise HttpError(400, "MissingParameter", "Missing required parameter instanceId.")
        for_cancel = body.get("isAckForCancel")
        if for_cancel is not None and not isinstance(for_cancel, bool):
            raise HttpError(400, "InvalidParameter", "isAckForCancel must be a boolean.")
        if instance_id != self._instance_of(verified.principal):
            raise HttpError(404, "NotAuthorizedOrNotFound",
                            "Authorization failed or requested resource not found.")
        with self.cloud.lock:
            cmd = self._command_for(command_id, instance_id)
            token = ex.header("zvk-retry-token")
            now = util.utc_now()
            record = {
                "seq": self.cloud.next_seq(), "time": util.rfc3339(now),
                "timeMs": util.epoch_ms(now),
                "instanceId": instance_id, "isAckForCancel": for_cancel, "retryToken": token,
                "requestId": ex.request_id, "service": self.name, "body": body,
                "duplicate": bool(token) and any(a["retryToken"] == token for a in cmd.acks),
            }
            if for_cancel and not cmd.is_canceled:
                record["status"] = 409
                cmd.acks.append(record)
                self.cloud.recorder.received("ack", record)
                self.cloud.notify()
                raise HttpError(409, "Conflict", "The command is not canceled.")
            record["status"] = 200
            cmd.acks.append(record)
            self.cloud.recorder.received("ack", record)
            if for_cancel:
                cmd.cancel_acked = True
                cmd.acked = True
                cmd.set_delivery("ACKED")
            else:
                cmd.acked = True
                if not cmd.is_canceled or cmd.cancel_acked:
                    cmd.set_delivery("ACKED")
                cmd.touch()
            self.cloud.notify()
        ex.send(200)

    def update(self, ex, command_id):
        data = ex.read_body()
        verified = self.authenticate(ex, body=data)
        body = parse_json(data)
        error = self._check_update(body)
        principal_instance = self._instance_of(verified.principal)
        if error is None and body.get("instanceId") not in (None, principal_instance):
            error = "instanceId does not name the calling instance."
        with self.cloud.lock:
            cmd = self._command_for(command_id, principal_instance)
            token = ex.header("zvk-retry-token")
            now = util.utc_now()
            state = body.get("lifecycleState") if isinstance(body, dict) else None
            record = {
                "seq": self.cloud.next_seq(), "time": util.rfc3339(now),
                "timeMs": util.epoch_ms(now),
                "retryToken": token, "ifMatch": ex.header("if-match"), "requestId": ex.request_id,
                "service": self.name, "body": body, "lifecycleState": state,
                "final": state in TERMINAL, "duplicate": False, "retryOf": None,
                "afterFinal": False,
            }
            status, code, message = self._decide_update(cmd, token, record, error)
            record["status"] = status
            cmd.updates.append(record)
            self.cloud.recorder.received("update", record)
            if status == 200 and not record["duplicate"]:
                cmd.lifecycle_state = record["lifecycleState"]
                cmd.touch()
                if token:
                    cmd.update_tokens[token] = record["seq"]
                self.cloud.activity.update(record["seq"], record["timeMs"], cmd.id,
                                           cmd.lifecycle_state)
            self.cloud.notify()
        if status != 200:
            raise HttpError(status, code, message)
        ex.send(200)

    @staticmethod
    def _decide_update(cmd, token, record, error):
        if error is not None:
            return 400, "InvalidParameter", error
        if record["ifMatch"] is not None and record["ifMatch"] != cmd.etag:
            return 412, "PreconditionFailed", "The if-match value does not match the current etag."
        if token and token in cmd.update_tokens:
            # The same retry token again: the first request's outcome, nothing applied twice.
            record["duplicate"] = True
            record["retryOf"] = cmd.update_tokens[token]
            return 200, None, None
        if cmd.lifecycle_state in TERMINAL:
            record["afterFinal"] = True
            return (409, "Conflict",
                    "The command execution has already finished as %s." % cmd.lifecycle_state)
        return 200, None, None

    @staticmethod
    def _check_update(body):
        if not isinstance(body, dict):
            return "The request body must be a JSON object."
        state = body.get("lifecycleState")
        if state is None:
            return "Missing required parameter lifecycleState."
        if state not in LIFECYCLE:
            return "lifecycleState must be one of %s." % ", ".join(LIFECYCLE)
        if "instanceId" in body and not isinstance(body["instanceId"], str):
            return "instanceId must be a string."
        output = body.get("outputContent")
        if output is None:
            return "Missing required parameter outputContent."
        error = check_variant(output, "outputType", _EXEC_OUTPUT_FIELDS, "outputContent", True)
        if error:
            return error + "."
        if not _is_int(output.get("exitCode")):
            return "outputContent.exitCode is required and must be an integer."
        return None
