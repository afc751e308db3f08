"""Test fixture: a local cloud per test class and an instance session signed by the test signer."""

import functools
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import zsigner  # noqa: E402
from zcloud.app import LocalCloud  # noqa: E402
from zcloud.client import AdminClient  # noqa: E402
from zcloud.cloud import DEFAULT_SETTINGS  # noqa: E402

API = "/20180530"


@functools.lru_cache(maxsize=None)
def session_key(index=0):
    """RSA keys are slow to make; each test process makes a few and shares them."""
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


class CloudTestCase(unittest.TestCase):
    """Starts one local cloud for the class; every test starts with default settings, no faults."""

    # Keyword arguments of the class's LocalCloud.
    cloud_options = {}

    @classmethod
    def setUpClass(cls):
        cls.lc = LocalCloud(**cls.cloud_options)
        cls.addresses = cls.lc.start()
        cls.admin = AdminClient(cls.addresses["admin"])
        cls.ca = cls.addresses["caFile"]

    @classmethod
    def tearDownClass(cls):
        cls.lc.stop()

    def setUp(self):
        self.admin.clear_faults()
        self.admin.set(**DEFAULT_SETTINGS)

    # --- an instance principal session ------------------------------------------------------

    def federate(self, key=None):
        resp, token = zsigner.federate(self.addresses, key or session_key())
        self.assertEqual(resp.status, 200, resp.body)
        return token

    def session(self):
        """(token, session key), federated once per class."""
        cls = type(self)
        if getattr(cls, "_token", None) is None or not self._token_alive(cls._token):
            cls._token = self.federate()
        return cls._token, session_key()

    def _token_alive(self, token):
        return any(t["token"] == token and not t["expired"] for t in self.admin.tokens())

    def call(self, method, path, body=None, service="commands", headers=None, **kw):
        token, key = self.session()
        return zsigner.signed(method, self.addresses[service] + path, "ST$" + token, key, body=body,
                              ca_file=self.ca, headers=headers, **kw)

    def call_by_name(self, method, service, name, path, key_id=None, key=None, headers=None,
                     sign=True):
        """A request to `service`'s port as a client that reaches it by the host name `name`
        (the Host header and the signed host); the connection goes to loopback, as libcurl's
        would for a name under "localhost"."""
        port = int(self.addresses[service].rsplit(":", 1)[1])
        by_name = "https://%s:%d%s" % (name, port, path)
        if key_id is None:
            token, key = self.session()
            key_id = "ST$" + token
        sent = dict(headers or {})
        if sign:
            sent = zsigner.sign(method, by_name, key_id, key, headers=headers)
        else:
            sent.setdefault("host", "%s:%d" % (name, port))
        return zsigner.send("https://127.0.0.1:%d%s" % (port, path), method, sent, None, self.ca)

    def poll(self, limit=10, service="commands"):
        a = self.addresses
        query = "compartmentId=%s&instanceId=%s&limit=%d" % (a["compartmentId"], a["instanceId"],
                                                             limit)
        return self.call("GET", API + "/instanceAgentPollCommands?" + query, service=service)

    def ack(self, command_id, for_cancel=None, retry_token=None, instance_id=None):
        body = {"instanceId": instance_id or self.addresses["instanceId"]}
        if for_cancel is not None:
            body["isAckForCancel"] = for_cancel
        headers = {"zvk-retry-token": retry_token} if retry_token else None
        path = API + "/instanceAgentCommandExecutions/%s/actions/ack" % command_id
        return self.call("POST", path, body, headers=headers)

    def content(self, command_id):
        return self.call("GET", API + "/instanceAgentCommands/%s/contentInfo" % command_id)

    def update(self, command_id, state, output=None, retry_token=None, headers=None):
        body = {"lifecycleState": state, "instanceId": self.addresses["instanceId"],
                "outputContent": output or {"outputType": "TEXT", "exitCode": 0, "text": "ok"}}
        headers = dict(headers or {})
        if retry_token:
            headers["zvk-retry-token"] = retry_token
        return self.call("PUT", API + "/instanceAgentCommandExecutions/%s" % command_id, body,
                         headers=headers)

    def assertServiceError(self, resp, status, code=None):
        self.assertEqual(resp.status, status, resp.body)
        body = resp.json()
        self.assertEqual(set(body), {"code", "message"})
        if code is not None:
            self.assertEqual(body["code"], code)
        self.assertTrue(resp.header("zvk-request-id"))
