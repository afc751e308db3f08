"""The federation service: what it accepts, what it refuses, and the tokens it issues."""

import base64
import datetime
import json
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

import support
import zsigner
from support import CloudTestCase


def _b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _foreign_chain(key, tenancy):
    """A leaf and intermediate that look right but come from a CA the cloud never trusted."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = support.session_key(2)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Not The Cloud")])
    inter = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
             .public_key(ca_key.public_key()).serial_number(1)
             .not_valid_before(now - datetime.timedelta(minutes=1))
             .not_valid_after(now + datetime.timedelta(hours=1))
             .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
             .sign(ca_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([
                x509.NameAttribute(NameOID.COMMON_NAME, "instance"),
                x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "zvk-tenant:" + tenancy)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .sign(ca_key, hashes.SHA256()))
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM).decode()  # noqa: E731
    return pem(leaf), pem(inter)


class FederationTest(CloudTestCase):
    def post(self, identity, body, key_id=None, key=None, generic=zsigner.FEDERATION, **kw):
        return zsigner.signed("POST", self.addresses["federation"] + "/v1/x509",
                              key_id or identity.key_id(), key or identity.key, body=body,
                              ca_file=self.ca, generic=generic, **kw)

    def test_token_is_an_rs256_jwt_bound_to_the_session_key(self):
        self.admin.set(tokenLifetimeSeconds=1200)
        token = self.federate(support.session_key(0))
        header, payload, signature = token.split(".")
        self.assertEqual(json.loads(_b64url(header))["alg"], "RS256")
        claims = json.loads(_b64url(payload))
        self.assertEqual(claims["exp"] - claims["iat"], 1200)
        self.assertEqual(claims["sub"], self.addresses["instanceId"])
        self.assertEqual(claims["tenant"], self.addresses["tenancyId"])
        jwt_key = serialization.load_pem_public_key(self.admin.jwt_key()["publicKeyPem"].encode())
        jwt_key.verify(_b64url(signature), (header + "." + payload).encode(), padding.PKCS1v15(),
                       hashes.SHA256())
        # The token works only with the session key it was issued for.
        url = self.addresses["commands"] + "/echo"
        ok = zsigner.signed("GET", url, "ST$" + token, support.session_key(0), ca_file=self.ca)
        self.assertEqual(ok.status, 200, ok.body)
        wrong = zsigner.signed("GET", url, "ST$" + token, support.session_key(1), ca_file=self.ca)
        self.assertServiceError(wrong, 401, "NotAuthenticated")

    def test_token_claims_can_be_patched(self):
        self.admin.set(tokenClaims={"exp": None, "extra": "x"})
        claims = json.loads(_b64url(self.federate().split(".")[1]))
        self.assertNotIn("exp", claims)
        self.assertEqual(claims["extra"], "x")

    def test_refusals(self):
        identity = zsigner.Identity(self.addresses)
        good = zsigner.federation_body(identity, support.session_key(0))
        small_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        small_pem = small_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        foreign_leaf, foreign_inter = _foreign_chain(identity.key, self.addresses["tenancyId"])
        foreign = dict(good, certificate=zsigner.unarmour(foreign_leaf),
                       intermediateCertificates=[zsigner.unarmour(foreign_inter)])
        foreign_cert = x509.load_pem_x509_certificate(foreign_leaf.encode())
        tenancy = self.addresses["tenancyId"]
        cases = [
            ("signed with another key", 401, good, dict(key=support.session_key(1))),
            ("fingerprint of another certificate", 401, good,
             dict(key_id=tenancy + "/fed-x509/" + "00:" * 19 + "00")),
            ("another tenancy in the key id", 401, good,
             dict(key_id="zrid1.tenancy.zr1..other/fed-x509/"
                  + zsigner.fingerprint(identity.cert))),
            ("a user key id", 401, good, dict(key_id=tenancy + "/user/aa")),
            ("no intermediate", 401, dict(good, intermediateCertificates=[]), {}),
            ("certificate of a foreign CA", 401, foreign,
             dict(key_id=tenancy + "/fed-x509/" + zsigner.fingerprint(foreign_cert))),
            ("host signed but no body headers", 401, good,
             dict(generic=zsigner.GENERIC, hash_body=False)),
            ("session key of 1024 bits", 400,
             dict(good, publicKey=zsigner.unarmour(small_pem)), {}),
            ("session key not base64", 400, dict(good, publicKey="***"), {}),
        ]
        for name, status, body, kw in cases:
            with self.subTest(name):
                self.assertServiceError(self.post(identity, body, **kw), status)
        # The same request, properly made, passes (with "host" signed as well, which is allowed).
        self.assertEqual(self.post(identity, good).status, 200)
        self.assertEqual(self.post(identity, good, generic=zsigner.GENERIC).status, 200)

    def test_certificate_without_tenancy_is_refused(self):
        self.admin.rotate_leaf(tenancy=None)
        try:
            identity = zsigner.Identity(self.addresses)
            self.assertEqual(zsigner.tenancy_of(identity.cert), "")
            self.assertTrue(identity.key_id().startswith("/fed-x509/"))
            resp, token = zsigner.federate(self.addresses, support.session_key(0), identity)
            self.assertServiceError(resp, 401, "NotAuthenticated")
        finally:
            self.admin.rotate_leaf(tenancy=self.addresses["tenancyId"])

    def test_rotated_tenancy_federates_under_the_new_tenancy(self):
        self.admin.rotate_leaf(tenancy="zrid1.tenancy.zr1..rotated")
        try:
            identity = zsigner.Identity(self.addresses)
            self.assertEqual(zsigner.tenancy_of(identity.cert), "zrid1.tenancy.zr1..rotated")
            resp, token = zsigner.federate(self.addresses, support.session_key(0), identity)
            self.assertEqual(resp.status, 200, resp.body)
            claims = json.loads(_b64url(token.split(".")[1]))
            self.assertEqual(claims["tenant"], "zrid1.tenancy.zr1..rotated")
        finally:
            self.admin.rotate_leaf(tenancy=self.addresses["tenancyId"])

    def test_fault_statuses_then_success(self):
        self.admin.add_fault(service="federation", status=304, times=3)
        statuses = [zsigner.federate(self.addresses, support.session_key(0))[0].status
                    for _ in range(4)]
        self.assertEqual(statuses, [304, 304, 304, 200])


if __name__ == "__main__":
    unittest.main()
