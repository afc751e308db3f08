"""Users' API keys: uploading them, and the command service signed with them, also over the plain
HTTP port that development runs of the agent call."""

import hashlib
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import support
import zsigner
from support import API, CloudTestCase
from zcloud.client import AdminError


def public_pem(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def md5_fingerprint(key):
    """Written here from the rule (MD5 of the DER SubjectPublicKeyInfo, hex pairs with colons)."""
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashlib.md5(der).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


class UserKeyTest(CloudTestCase):
    cloud_options = {"dev_commands_port": 0}
    USER = "zrid1.user.zr1..developer"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = support.session_key(2)
        cls.other_key = support.session_key(3)
        cls.view = cls.admin.add_api_key(public_pem(cls.key), user_id=cls.USER)

    def user_call(self, method, path, key_id=None, key=None, body=None, service="commands"):
        return zsigner.signed(method, self.addresses[service] + path, key_id or self.view["keyId"],
                              key or self.key, body=body, ca_file=self.ca)

    def user_poll(self, service="commands", **kw):
        a = self.addresses
        query = "compartmentId=%s&instanceId=%s&limit=10" % (a["compartmentId"], a["instanceId"])
        return self.user_call("GET", API + "/instanceAgentPollCommands?" + query, service=service,
                              **kw)

    def test_key_id_is_tenancy_user_and_the_keys_fingerprint(self):
        tenancy = self.addresses["tenancyId"]
        fingerprint = md5_fingerprint(self.key)
        self.assertEqual(self.view, {"keyId": "%s/%s/%s" % (tenancy, self.USER, fingerprint),
                                     "tenancyId": tenancy, "userId": self.USER,
                                     "fingerprint": fingerprint})

    def test_a_user_runs_the_command_service_over_https_and_plain_http(self):
        self.assertTrue(self.addresses["devcommands"].startswith("http://"))
        since = self.admin.requests()[-1]["seq"] if self.admin.requests() else 0
        cmd = self.admin.submit(text="echo hi")
        resp = self.user_poll(service="devcommands")
        self.assertEqual(resp.status, 200, resp.body)
        self.assertIn(cmd["id"], [c["instanceAgentCommandId"] for c in resp.json()["commands"]])
        ack = self.user_call("POST", API + "/instanceAgentCommandExecutions/%s/actions/ack"
                             % cmd["id"], body={"instanceId": self.addresses["instanceId"]},
                             service="devcommands")
        self.assertEqual(ack.status, 200, ack.body)
        content = self.user_call("GET", API + "/instanceAgentCommands/%s/contentInfo" % cmd["id"])
        self.assertEqual(content.status, 200, content.body)
        update = self.user_call(
            "PUT", API + "/instanceAgentCommandExecutions/%s" % cmd["id"],
            body={"lifecycleState": "SUCCEEDED", "instanceId": self.addresses["instanceId"],
                  "outputContent": {"outputType": "TEXT", "exitCode": 0, "text": "hi"}},
            service="devcommands")
        self.assertEqual(update.status, 200, update.body)

        view = self.admin.command(cmd["id"])
        self.assertEqual((view["deliveryState"], view["lifecycleState"], view["contentFetches"]),
                         ("ACKED", "SUCCEEDED", 1))
        self.assertEqual([a["service"] for a in view["acks"]], ["devcommands"])
        logged = self.admin.requests(since=since)
        self.assertEqual([(r["service"], r["op"]) for r in logged],
                         [("devcommands", "poll"), ("devcommands", "ack"),
                          ("commands", "contentInfo"), ("devcommands", "update")])
        for entry in logged:
            self.assertEqual((entry["keyId"], entry["principal"]), (self.view["keyId"], "user"))

    def test_signatures_the_service_would_refuse(self):
        tenancy = self.addresses["tenancyId"]
        own = md5_fingerprint(self.key)
        cases = [
            ("unknown user", "%s/zrid1.user.zr1..nobody/%s" % (tenancy, own), self.key,
             "The key id is not recognized."),
            ("user of another tenancy", "zrid1.tenancy.zr1..other/%s/%s" % (self.USER, own),
             self.key, "The key id is not recognized."),
            ("signed with another key", self.view["keyId"], self.other_key,
             "The signature does not verify."),
            ("fingerprint of a key the user did not upload",
             "%s/%s/%s" % (tenancy, self.USER, md5_fingerprint(self.other_key)), self.other_key,
             "The fingerprint is not that of an API key of the user."),
            ("no fingerprint", "%s/%s" % (tenancy, self.USER), self.key,
             "The key id is not recognized."),
            ("empty fingerprint", "%s/%s/" % (tenancy, self.USER), self.key,
             "The fingerprint is not that of an API key of the user."),
        ]
        for name, key_id, key, message in cases:
            for service in ("commands", "devcommands"):
                with self.subTest(name, service=service):
                    since = self.admin.requests()[-1]["seq"]
                    resp = self.user_poll(service=service, key_id=key_id, key=key)
                    self.assertServiceError(resp, 401, "NotAuthenticated")
                    self.assertEqual(resp.json()["message"], message)
                    # The request log names the key id the request claimed.
                    self.assertEqual([r["keyId"] for r in self.admin.requests(since=since)],
                                     [key_id])

    def test_a_user_of_another_tenancy_sees_no_commands_of_this_instance(self):
        outsider = self.admin.add_api_key(public_pem(self.other_key), user_id="zrid1.user.zr1..out",
                                          tenancy_id="zrid1.tenancy.zr1..other")
        cmd = self.admin.submit(text="echo hi")
        resp = self.user_poll(key_id=outsider["keyId"], key=self.other_key)
        self.assertServiceError(resp, 404, "NotAuthorizedOrNotFound")
        resp = self.user_call("GET", API + "/instanceAgentCommands/%s/contentInfo" % cmd["id"],
                              key_id=outsider["keyId"], key=self.other_key)
        self.assertServiceError(resp, 404, "NotAuthorizedOrNotFound")
        self.assertEqual(self.admin.command(cmd["id"])["deliveryState"], "VISIBLE")

    def test_uploads_with_a_wrong_fingerprint_or_no_rsa_key_are_refused(self):
        pem = public_pem(self.other_key)
        tenancy = self.addresses["tenancyId"]
        ec_pem = public_pem(ec.generate_private_key(ec.SECP256R1()))
        cases = [
            ("fingerprint given that is not the key's", dict(user_id="u", fingerprint="aa:bb")),
            ("key id whose fingerprint is another key's",
             dict(key_id="%s/u/%s" % (tenancy, md5_fingerprint(self.key)))),
            ("key id of two parts", dict(key_id="%s/u" % tenancy)),
            ("neither user nor key id", dict()),
            ("both user and key id",
             dict(user_id="u", key_id="%s/u/%s" % (tenancy, md5_fingerprint(self.other_key)))),
            ("not a PEM key", dict(user_id="u", pem="-----BEGIN PUBLIC KEY-----\nxx\n")),
            ("not an RSA key", dict(user_id="u", pem=ec_pem)),
        ]
        for name, kw in cases:
            with self.subTest(name):
                with self.assertRaises(AdminError) as caught:
                    self.admin.add_api_key(kw.pop("pem", pem), **kw)
                self.assertEqual(caught.exception.status, 400)
        # None of them made the key usable.
        self.assertEqual(self.user_poll(key_id="%s/u/%s" % (tenancy, md5_fingerprint(
            self.other_key)), key=self.other_key).status, 401)


if __name__ == "__main__":
    unittest.main()
