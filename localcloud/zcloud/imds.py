"""The instance metadata service: plain HTTP, "/zvk/v2" (needs `Authorization: Bearer Zembra`)
and "/zvk/v1" (no header needed), with the instance and identity documents and their parts."""

import json

from .httpcore import HttpError, Service

V2_AUTHORIZATION = "Bearer Zembra"
_BASE = r"^/zvk/(v1|v2)/"


class MetadataService(Service):
    name = "imds"

    def __init__(self, cloud):
        super().__init__(cloud)
        table = (
            (r"instance/?$", "instance", self.instance),
            (r"instance/regionInfo/?$", "regionInfo", self.region_info),
            (r"instance/region/?$", "region", self.region),
            (r"instance/metadata/tolvex-fast-poll/?$", "fastPoll", self.fast_poll),
            (r"instance/metadata/?$", "metadata", self.metadata),
            (r"instance/metadata/(.+)$", "metadata", self.metadata),
            (r"instance/(.+)$", "instanceMember", self.instance_member),
            (r"identity/?$", "identity", self.identity),
            (r"identity/cert\.pem$", "cert", self.identity_member),
            (r"identity/key\.pem$", "key", self.identity_member),
            (r"identity/intermediate\.pem$", "intermediate", self.identity_member),
            (r"identity/(.+)$", "identityMember", self.identity_member),
        )
        for pattern, op, fn in table:
            self.route("GET", _BASE + pattern, op, fn)

    def _gate(self, ex, version):
        ex.log["version"] = version
        if version == "v2":
            if self.cloud.setting("v2NotFound"):
                raise HttpError(404, "NotFound", "Not Found")
            if ex.header("authorization") != V2_AUTHORIZATION:
                raise HttpError(401, "NotAuthenticated", "The Authorization header of the v2 "
                                "metadata endpoints is missing or wrong.")
        elif not self.cloud.setting("v1Enabled"):
            raise HttpError(404, "NotFound", "Not Found")

    @staticmethod
    def _send_value(ex, value):
        if value is None:
            raise HttpError(404, "NotFound", "Not Found")
        if isinstance(value, str):
            ex.send(200, value.encode("utf-8"), "text/plain")
        else:
            ex.send_json(200, value)

    def instance(self, ex, version):
        self._gate(ex, version)
        ex.send_json(200, self.cloud.instance_doc())

    def region_info(self, ex, version):
        self._gate(ex, version)
        ex.send_json(200, self.cloud.region_info())

    def region(self, ex, version):
        self._gate(ex, version)
        self._send_value(ex, self.cloud.instance_doc().get("region"))

    def fast_poll(self, ex, version):
        self._gate(ex, version)
        if not self.cloud.setting("fastPoll"):
            raise HttpError(404, "NotFound", "Not Found")
        ex.send(200, b"true", "text/plain")

    def metadata(self, ex, version, key=None):
        self._gate(ex, version)
        values = self.cloud.instance_doc().get("metadata") or {}
        self._send_value(ex, values if key is None else values.get(key))

    def instance_member(self, ex, version, member):
        self._gate(ex, version)
        value = self.cloud.instance_doc()
        for part in member.strip("/").split("/"):
            value = value.get(part) if isinstance(value, dict) else None
        self._send_value(ex, value)

    def identity(self, ex, version):
        self._gate(ex, version)
        ex.send_json(200, self.cloud.identity_doc())

    def identity_member(self, ex, version, member=None):
        self._gate(ex, version)
        if member is None:
            member = ex.path.rsplit("/", 1)[1]
        value = self.cloud.identity_doc().get(member)
        if value is not None and not isinstance(value, str):
            value = json.dumps(value)
        self._send_value(ex, value)
