"""What a run leaves for a leak scan (--record-dir) and the listeners with bad certificates
(--bad-tls)."""

import base64
import json
import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest
import urllib.parse

import support
import zsigner
from support import CloudTestCase


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class RecordTest(CloudTestCase):
    @classmethod
    def setUpClass(cls):
        cls.record_dir = tempfile.mkdtemp(prefix="localcloud-record-")
        cls.cloud_options = {"record_dir": cls.record_dir}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.record_dir, ignore_errors=True)

    def planted(self):
        return read_jsonl(os.path.join(self.record_dir, "planted.jsonl"))

    def received(self):
        return read_jsonl(os.path.join(self.record_dir, "received.jsonl"))

    def test_every_secret_handed_out_is_planted(self):
        secret = self.admin.add_secret(value="record-test-secret-value")
        raw = self.admin.add_secret(content="record-test-raw-content", content_type="PLAIN")
        par_url = self.admin.put_object("zlocal", "rec", "o", data=b"x")["parUrl"]
        token = self.federate()
        key_pem = zsigner.send(self.addresses["imds"] + "/zvk/v1/identity/key.pem").body.decode()

        planted = {(p["kind"], p["value"]) for p in self.planted()}
        par_token = urllib.parse.urlsplit(par_url).path.split("/")[2]
        for want in [("secretValue", "record-test-secret-value"),
                     ("secretContent", secret["content"]),
                     ("secretContent", "record-test-raw-content"),
                     ("par", par_token),
                     ("securityToken", token),
                     ("securityTokenSignature", token.rsplit(".", 1)[1])]:
            self.assertIn(want, planted)
        self.assertEqual(base64.b64decode(secret["content"]), b"record-test-secret-value")
        self.assertEqual(raw["content"], "record-test-raw-content")
        # Every full body line of the key as served, and of its other encoding.
        key_lines = {v for k, v in planted if k == "instancePrivateKey"}
        body = [line for line in key_pem.splitlines() if not line.startswith("-----")]
        self.assertTrue(set(body[:-1]) <= key_lines)
        self.admin.set(keyFormat="pkcs8")
        pkcs8 = zsigner.send(self.addresses["imds"] + "/zvk/v1/identity/key.pem").body.decode()
        self.assertIn(pkcs8.splitlines()[1], key_lines)
        # A new leaf plants its key too.
        before = len(key_lines)
        self.admin.rotate_leaf()
        after = {p["value"] for p in self.planted() if p["kind"] == "instancePrivateKey"}
        self.assertGreater(len(after), before)

    def test_acks_updates_and_requests_are_received_without_par_paths(self):
        command = self.admin.submit(text="echo hi")
        token, key = self.session()
        ack = zsigner.signed("POST", self.addresses["commands"] + support.API +
                             "/instanceAgentCommandExecutions/%s/actions/ack" % command["id"],
                             "ST$" + token, key, ca_file=self.ca,
                             body={"instanceId": self.addresses["instanceId"]})
        self.assertEqual(ack.status, 200, ack.body)
        par_url = self.admin.put_object("zlocal", "rec2", "o", data=b"x")["parUrl"]
        self.assertEqual(zsigner.send(par_url, ca_file=self.ca).status, 200)

        received = self.received()
        acks = [r["record"] for r in received if r["kind"] == "ack"]
        self.assertIn({"instanceId": self.addresses["instanceId"]}, [a["body"] for a in acks])
        requests = [r["record"] for r in received if r["kind"] == "request"]
        self.assertIn("ack", [r["op"] for r in requests])
        par_gets = [r for r in requests if r["op"] == "parGet"]
        self.assertTrue(par_gets)
        self.assertTrue(all("path" not in r for r in par_gets))
        self.assertTrue(all("path" in r for r in requests if r["op"] == "ack"))


class NoRecordTest(CloudTestCase):
    def test_nothing_is_recorded_without_a_directory(self):
        self.admin.add_secret(value="never-recorded-anywhere")
        self.assertFalse(os.path.exists(os.path.join(self.lc.data_dir, "planted.jsonl")))


class BadTlsTest(CloudTestCase):
    cloud_options = {"bad_tls": True}

    def connect(self, kind, verify=True):
        """A TLS connection to the listener of `kind` that sends one request when its handshake
        holds; the error of a refused one."""
        url = urllib.parse.urlsplit(self.addresses["badTls"][kind])
        context = ssl.create_default_context(cafile=self.ca)
        if not verify:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        with socket.create_connection((url.hostname, url.port), timeout=10) as raw:
            try:
                with context.wrap_socket(raw, server_hostname=url.hostname) as tls:
                    tls.sendall(b"GET /20180530/poll?secret=1 HTTP/1.1\r\nHost: x\r\n\r\n")
                    return tls.recv(100)
            except ssl.SSLCertVerificationError as err:
                return err

    def views(self, kind, connections):
        """The listener's view once it has recorded `connections` connections (each is recorded
        as it ends, on the server's side)."""
        deadline = time.monotonic() + 10
        while True:
            view = self.admin.call("GET", "/bad-tls")[kind]
            if view["connections"] >= connections or time.monotonic() > deadline:
                return view
            time.sleep(0.02)

    def test_each_listener_fails_a_verifying_client_and_records_a_careless_one(self):
        for kind, reason in (("wrongName", "IP address mismatch"),
                             ("untrustedCa", "unable to get local issuer certificate")):
            with self.subTest(kind):
                before = self.views(kind, 0)
                err = self.connect(kind)
                self.assertIsInstance(err, ssl.SSLCertVerificationError)
                self.assertIn(reason, str(err))
                answer = self.connect(kind, verify=False)
                self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
                view = self.views(kind, before["connections"] + 2)
                self.assertEqual(view["connections"], before["connections"] + 2)
                # The refused client's end, seen from the server: an alert, or a completed
                # handshake and no request.
                self.assertEqual(len(view["failures"]) + view["handshakes"],
                                 len(before["failures"]) + before["handshakes"] + 2)
                self.assertEqual(view["requests"][len(before["requests"]):],
                                 [{"method": "GET", "path": "/20180530/poll"}])

    def test_plain_text_is_a_handshake_failure_of_its_own(self):
        url = urllib.parse.urlsplit(self.addresses["badTls"]["untrustedCa"])
        before = self.views("untrustedCa", 0)
        with socket.create_connection((url.hostname, url.port), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                raw.recv(100)
            except ConnectionError:
                pass
        view = self.views("untrustedCa", before["connections"] + 1)
        self.assertEqual(view["failures"][len(before["failures"]):], ["HTTP_REQUEST"])
        self.assertEqual(view["requests"], before["requests"])


if __name__ == "__main__":
    unittest.main()
