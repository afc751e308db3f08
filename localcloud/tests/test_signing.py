"""Request signatures as the services check them, through the signed echo endpoint."""

import base64
import email.utils
import hashlib
import time
import unittest

import support
import zsigner
from support import CloudTestCase


def _replace_param(auth, name, value):
    start = auth.index(name + '="') + len(name) + 2
    end = auth.index('"', start)
    return auth[:start] + value + auth[end:]


class EchoSignatureTest(CloudTestCase):
    def echo(self, method, path, body=None, mutate=None, service="objectstorage", sign_path=None,
             send_body=None, **kw):
        """Signs (sign_path or path, body) and sends (path, send_body or body)."""
        token, key = self.session()
        url = self.addresses[service] + path
        sign_url = self.addresses[service] + (sign_path or path)
        headers = zsigner.sign(method, sign_url, kw.pop("key_id", "ST$" + token),
                               kw.pop("key", key), body=body, **kw)
        if mutate:
            mutate(headers)
        return zsigner.send(url, method, headers, body if send_body is None else send_body, self.ca)

    def test_signing_string_is_exactly_the_documented_one(self):
        resp = self.echo("POST", "/echo/a%20b/c?x=1&y=%2F", body=b'{"k":"v"}',
                         headers={"content-type": "application/json"})
        self.assertEqual(resp.status, 200, resp.body)
        seen = resp.json()
        h = seen["headers"]
        expected = "\n".join([
            "date: " + h["date"],
            "(request-target): post /echo/a%20b/c?x=1&y=%2F",
            "host: " + h["host"],
            "content-length: 9",
            "content-type: application/json",
            "x-content-sha256: " + base64.b64encode(hashlib.sha256(b'{"k":"v"}').digest()).decode(),
        ])
        self.assertEqual(seen["signingString"], expected)
        self.assertEqual(seen["authorization"]["headers"],
                         ["date", "(request-target)", "host", "content-length", "content-type",
                          "x-content-sha256"])
        self.assertEqual(seen["json"], {"k": "v"})
        self.assertEqual(seen["principal"]["instanceId"], self.addresses["instanceId"])

    def test_get_and_empty_post_are_accepted_on_both_signed_services(self):
        for service in ("objectstorage", "commands", "iaas"):
            with self.subTest(service=service):
                resp = self.echo("GET", "/echo", service=service)
                self.assertEqual(resp.status, 200, resp.body)
                self.assertEqual(resp.json()["authorization"]["headers"],
                                 ["date", "(request-target)", "host"])
                resp = self.echo("POST", "/echo", service=service)
                self.assertEqual(resp.status, 200, resp.body)
                self.assertEqual(resp.json()["headers"]["content-length"], "0")

    def test_refused_requests_get_401_with_an_error_body(self):
        other_key = support.session_key(1)
        old_date = email.utils.formatdate(time.time() - 600, usegmt=True)

        def set_header(name, value):
            return lambda h: h.__setitem__(name, value)

        def edit_auth(name, value):
            return lambda h: h.__setitem__("authorization",
                                           _replace_param(h["authorization"], name, value))

        cases = [
            ("signed by another key", dict(key=other_key)),
            ("unknown token", dict(key_id="ST$not-a-token")),
            ("unknown key id", dict(key_id="tenancy/user/00:11")),
            ("path changed after signing", dict(sign_path="/echo/other")),
            ("query changed after signing", dict(sign_path="/echo?a=2", path="/echo?a=1")),
            ("host not signed", dict(generic=("date", "(request-target)"))),
            ("date not signed", dict(generic=("(request-target)", "host"))),
            ("stale date", dict(mutate=None, headers={"date": old_date})),
            ("date not an HTTP date", dict(headers={"date": "2024-01-01T00:00:00Z"})),
            ("POST without body headers", dict(method="POST", body=b"{}", hash_body=False)),
            ("POST body changed after signing",
             dict(method="POST", body=b'{"a":1}', send_body=b'{"a":2}')),
            ("digest header changed after signing",
             dict(method="POST", body=b'{"a":1}', mutate=set_header("x-content-sha256",
                  base64.b64encode(hashlib.sha256(b"{}").digest()).decode()))),
            ("algorithm rsa-sha1", dict(mutate=edit_auth("algorithm", "rsa-sha1"))),
            ("version 2", dict(mutate=edit_auth("version", "2"))),
            ("signature not base64", dict(mutate=edit_auth("signature", "***"))),
            ("upper-case header name",
             dict(mutate=edit_auth("headers", "Date (request-target) host"))),
            ("blanks between parameters",
             dict(mutate=lambda h: h.__setitem__("authorization",
                                                 h["authorization"].replace('",', '", ')))),
            ("no Authorization", dict(mutate=lambda h: h.pop("authorization"))),
            ("other scheme", dict(mutate=set_header("authorization", "Bearer x"))),
        ]
        for name, kw in cases:
            with self.subTest(name):
                kw = dict(kw)
                method = kw.pop("method", "GET")
                path = kw.pop("path", "/echo")
                body = kw.pop("body", None)
                resp = self.echo(method, path, body=body, **kw)
                self.assertServiceError(resp, 401, "NotAuthenticated")

    def test_unhashed_echo_takes_an_upload_style_signature_but_checks_signed_digests(self):
        resp = self.echo("PUT", "/echo/unhashed/x", body=b"raw bytes", hash_body=False)
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual(resp.json()["body"], "raw bytes")
        resp = self.echo("PUT", "/echo/x", body=b"raw bytes", hash_body=False)
        self.assertServiceError(resp, 401)

    def test_user_api_key_is_accepted_once_registered(self):
        from cryptography.hazmat.primitives import serialization

        key = support.session_key(1)
        pem = key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        der = key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
        digest = hashlib.md5(der).hexdigest()
        fingerprint = ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))
        key_id = "zrid1.tenancy.zr1..t/zrid1.user.zr1..u/" + fingerprint
        self.assertServiceError(self.echo("GET", "/echo", key_id=key_id, key=key), 401)
        self.admin.add_api_key(pem, key_id=key_id)
        resp = self.echo("GET", "/echo", key_id=key_id, key=key)
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual(resp.json()["principal"],
                         {"type": "user", "keyId": key_id, "tenancyId": "zrid1.tenancy.zr1..t",
                          "userId": "zrid1.user.zr1..u"})

    def test_expired_and_revoked_tokens_are_refused(self):
        old, _ = self.session()
        self.assertEqual(self.echo("GET", "/echo", key_id="ST$" + old).status, 200)
        self.admin.expire_tokens()
        self.assertServiceError(self.echo("GET", "/echo", key_id="ST$" + old), 401)
        fresh, _ = self.session()
        self.assertNotEqual(fresh, old)
        self.assertEqual(self.echo("GET", "/echo", key_id="ST$" + fresh).status, 200)
        self.admin.revoke_tokens()
        self.assertServiceError(self.echo("GET", "/echo", key_id="ST$" + fresh), 401)


if __name__ == "__main__":
    unittest.main()
