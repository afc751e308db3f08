"""Fault rules: make chosen requests fail, wait or lose their connection, or hold back the
answer to a request that was served (so that a client can die while the service has acted)."""

import re
import threading

SERVICES = ("imds", "federation", "commands", "iaas", "objectstorage", "devcommands", "artifacts",
            "secrets")

_FIELDS = {
    "service": str, "op": str, "method": str, "path": str, "query": str, "status": int, "code": str,
    "message": str, "body": object, "headers": dict, "delayMs": int, "drop": bool, "skip": int,
    "times": int, "holdMs": int, "dropAfter": bool, "rawBody": str,
}


class FaultError(ValueError):
    pass


class Rule:
    def __init__(self, rule_id, fields):
        self.id = rule_id
        self.fields = fields
        self.path_re = re.compile(fields["path"]) if fields.get("path") else None
        self.query_re = re.compile(fields["query"]) if fields.get("query") else None
        self.seen = 0
        self.applied = 0

    def matches(self, service, op, method, path, query=""):
        s = self.fields
        if s.get("service") and s["service"] != service:
            return False
        if s.get("op") and s["op"] != op:
            return False
        if s.get("method") and s["method"].upper() != method:
            return False
        if self.path_re is not None and not self.path_re.search(path):
            return False
        if self.query_re is not None and not self.query_re.search(query):
            return False
        return True

    def exhausted(self):
        times = self.fields.get("times")
        return times is not None and self.applied >= times

    def to_json(self):
        out = dict(self.fields)
        out.update({"id": self.id, "seen": self.seen, "applied": self.applied,
                    "exhausted": self.exhausted()})
        return out


def validate(fields):
    if not isinstance(fields, dict):
        raise FaultError("a fault is a JSON object")
    for key, value in fields.items():
        if key not in _FIELDS:
            raise FaultError("unknown fault field %s" % key)
        kind = _FIELDS[key]
        if value is None or kind is object:
            continue
        if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
            raise FaultError("fault field %s must be an integer" % key)
        if kind is not int and not isinstance(value, kind):
            raise FaultError("fault field %s has the wrong type" % key)
    if fields.get("service") and fields["service"] not in SERVICES:
        raise FaultError("unknown service %s (one of %s)"
                         % (fields["service"], ", ".join(SERVICES)))
    status = fields.get("status")
    if status is not None and not 100 <= status <= 599:
        raise FaultError("status must be from 100 to 599")
    held = fields.get("holdMs") or fields.get("dropAfter")
    if status is None and not fields.get("drop") and not fields.get("delayMs") and not held:
        raise FaultError("a fault needs a status, drop, delayMs, holdMs or dropAfter")
    if held and (status is not None or fields.get("drop")):
        raise FaultError("holdMs and dropAfter act on the service's own answer: "
                         "not with status or drop")
    if fields.get("rawBody") is not None:
        if status is None:
            raise FaultError("rawBody is the body of an answer: it needs a status")
        if fields.get("body") is not None:
            raise FaultError("a fault has body or rawBody, not both")
    for key in ("delayMs", "skip", "times", "holdMs"):
        if fields.get(key) is not None and fields[key] < 0:
            raise FaultError("%s must not be negative" % key)
    for key in ("path", "query"):
        if fields.get(key):
            try:
                re.compile(fields[key])
            except re.error as err:
                raise FaultError("%s is not a valid regular expression: %s" % (key, err)) from None
    return {k: v for k, v in fields.items() if v is not None}


class Faults:
    """Rules in the order they were added; the first live rule that matches a request applies."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._next_id = 1

    def add(self, fields):
        fields = validate(fields)
        with self._lock:
            rule = Rule(self._next_id, fields)
            self._next_id += 1
            self._rules.append(rule)
            return rule.to_json()

    def remove(self, rule_id):
        with self._lock:
            before = len(self._rules)
            self._rules = [r for r in self._rules if r.id != rule_id]
            return len(self._rules) != before

    def clear(self):
        with self._lock:
            self._rules = []

    def list(self):
        with self._lock:
            return [r.to_json() for r in self._rules]

    def take(self, service, op, method, path, query=""):
        """The fields of the rule to apply to this request, or None; counts the match."""
        with self._lock:
            for rule in self._rules:
                if rule.exhausted() or not rule.matches(service, op, method, path, query):
                    continue
                rule.seen += 1
                if rule.seen <= rule.fields.get("skip", 0):
                    return None
                rule.applied += 1
                return dict(rule.fields, id=rule.id)
        return None
