"""Vault secrets: bundles at the stage CURRENT, their content types, versions, and the checks."""

import base64
import unittest
import urllib.parse

import support
from support import CloudTestCase
from test_user_keys import public_pem
from zcloud.client import AdminError

API = "/20190301"


def bundle_path(secret_id, stage="CURRENT"):
    path = "%s/secretbundles/%s" % (API, urllib.parse.quote(secret_id, safe=""))
    return path + ("?stage=" + stage if stage is not None else "")


class SecretsTest(CloudTestCase):
    def read(self, secret_id, stage="CURRENT", **kw):
        return self.call_by_name("GET", "secrets", "secrets.localhost",
                                 bundle_path(secret_id, stage), **kw)

    def test_a_value_is_stored_base64_and_read_at_current(self):
        view = self.admin.add_secret(value="pa$$ wörd")
        self.assertIn(".vaultsecret.", view["secretId"])
        resp = self.read(view["secretId"])
        self.assertEqual(resp.status, 200, resp.body)
        body = resp.json()
        self.assertEqual(body, {"secretId": view["secretId"], "versionNumber": 1,
                                "stage": "CURRENT",
                                "secretBundleContent": {"contentType": "BASE64",
                                                        "content": body["secretBundleContent"]
                                                        ["content"]}})
        content = body["secretBundleContent"]["content"]
        self.assertEqual(base64.b64decode(content, validate=True).decode("utf-8"), "pa$$ wörd")
        self.assertTrue(resp.header("zvk-request-id"))
        self.assertEqual(self.admin.requests(service="secrets")[-1]["op"], "secretBundle")

    def test_other_content_types_are_kept_as_given(self):
        cases = (
            ("PLAIN", "plain text, not base64"),
            ("BASE64", "%%% not base64 %%%"),  # clients must cope with bad content
            ("BINARY", ""),
        )
        for content_type, content in cases:
            with self.subTest(content_type=content_type):
                view = self.admin.add_secret(content=content, content_type=content_type)
                body = self.read(view["secretId"]).json()
                self.assertEqual(body["secretBundleContent"],
                                 {"contentType": content_type, "content": content})

    def test_adding_under_the_same_id_makes_a_new_current_version(self):
        secret_id = "zrid1.vaultsecret.zr1.tac.versioned"
        self.admin.add_secret(secret_id, value="one")
        self.assertEqual(self.admin.add_secret(secret_id, value="two")["versionNumber"], 2)
        body = self.read(secret_id).json()
        self.assertEqual(body["versionNumber"], 2)
        self.assertEqual(base64.b64decode(body["secretBundleContent"]["content"]), b"two")

    def test_refusals(self):
        view = self.admin.add_secret(value="hidden")
        token, _ = self.session()
        outsider = self.admin.add_api_key(public_pem(support.session_key(3)),
                                          user_id="zrid1.user.zr1..outsider",
                                          tenancy_id="zrid1.tenancy.zr1..elsewhere")
        cases = (
            ("no stage", dict(stage=None), 400, "MissingParameter"),
            ("stage PREVIOUS", dict(stage="PREVIOUS"), 400, "InvalidParameter"),
            ("stage in lower case", dict(stage="current"), 400, "InvalidParameter"),
            ("unknown secret", dict(secret_id="zrid1.vaultsecret.zr1.tac.none"), 404,
             "NotAuthorizedOrNotFound"),
            ("unsigned", dict(sign=False), 401, "NotAuthenticated"),
            ("another key", dict(key_id="ST$" + token, key=support.session_key(1)), 401,
             "NotAuthenticated"),
            ("another tenancy", dict(key_id=outsider["keyId"], key=support.session_key(3)), 404,
             "NotAuthorizedOrNotFound"),
        )
        for label, kw, status, code in cases:
            with self.subTest(label):
                resp = self.read(kw.pop("secret_id", view["secretId"]), **kw)
                self.assertServiceError(resp, status, code)
                self.assertNotIn(view["content"].encode(), resp.body)

    def test_control_interface_refuses_unclear_secrets(self):
        cases = (
            dict(),  # neither value nor content
            dict(value="v", content="c"),
            dict(value="v", content_type="PLAIN"),  # a value is always BASE64
            dict(content="c", content_type=""),
            dict(secret_id="a/b", value="v"),
        )
        for kw in cases:
            with self.subTest(**kw):
                with self.assertRaises(AdminError) as caught:
                    self.admin.add_secret(**kw)
                self.assertEqual(caught.exception.status, 400)


if __name__ == "__main__":
    unittest.main()
