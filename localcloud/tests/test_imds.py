"""The instance metadata service: the v2 header rule, v1, switches, documents and certificates."""

import json
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives import hashes

import zsigner
from support import CloudTestCase


class MetadataTest(CloudTestCase):
    def get(self, path, version="v2", header="Bearer Zembra"):
        headers = {"Authorization": header} if header is not None else {}
        url = "%s/zvk/%s/%s" % (self.addresses["imds"], version, path)
        return zsigner.send(url, "GET", headers)

    def test_v2_needs_the_header_and_v1_does_not(self):
        paths = ["instance/", "instance/region", "instance/regionInfo", "identity/",
                 "identity/cert.pem", "identity/key.pem", "identity/intermediate.pem"]
        for path in paths:
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, 200)
                self.assertServiceError(self.get(path, header=None), 401)
                self.assertServiceError(self.get(path, header="Bearer zembra"), 401)
                self.assertEqual(self.get(path, "v1", header=None).status, 200)
                self.assertEqual(self.get(path, "v1").status, 200)
                self.assertEqual(self.get(path).body, self.get(path, "v1", header=None).body)

    def test_switches_for_v2_and_v1(self):
        self.admin.set(v2NotFound=True)
        for path in ("instance/", "instance/region", "identity/cert.pem"):
            self.assertEqual(self.get(path).status, 404)
            self.assertEqual(self.get(path, "v1").status, 200)
        self.admin.set(v2NotFound=False, v1Enabled=False)
        self.assertEqual(self.get("instance/region", "v1").status, 404)
        self.assertEqual(self.get("instance/region").status, 200)

    def test_instance_document_and_region(self):
        doc = self.get("instance/").json()
        a = self.addresses
        self.assertEqual(doc["id"], a["instanceId"])
        self.assertEqual(doc["compartmentId"], a["compartmentId"])
        self.assertEqual(doc["canonicalRegionName"], "us-tacoma-1")
        for key in ("availabilityDomain", "faultDomain", "image", "region", "shape", "state",
                    "displayName", "hostname"):
            self.assertIsInstance(doc[key], str, key)
        self.assertEqual(self.get("instance/region").body, b"us-tacoma-1")
        self.assertEqual(self.get("instance/regionInfo").json(), {
            "realmKey": "zr1", "realmDomainComponent": "zembracloud.com", "regionKey": "TAC",
            "regionIdentifier": "us-tacoma-1"})

        self.admin.set(realmKey="zr5", realmDomain="zembra5.example", regionIdentifier="eu-lyon-1",
                       regionKey="lys", regionAnswer="LYS")
        self.assertEqual(self.get("instance/region").body, b"LYS")
        info = self.get("instance/regionInfo").json()
        self.assertEqual(info, {"realmKey": "zr5", "realmDomainComponent": "zembra5.example",
                                "regionKey": "LYS", "regionIdentifier": "eu-lyon-1"})
        self.assertEqual(self.get("instance/").json()["regionInfo"], info)

    def test_document_patches(self):
        self.admin.set(instanceDocPatch={"agentConfig": {"pluginsConfig": [
            {"name": "X", "desiredState": "DISABLED"}]}, "shape": None})
        doc = self.get("instance/").json()
        self.assertEqual(doc["agentConfig"]["pluginsConfig"],
                         [{"name": "X", "desiredState": "DISABLED"}])
        self.assertFalse(doc["agentConfig"]["allPluginsDisabled"])
        self.assertNotIn("shape", doc)
        self.admin.set(identityDocPatch={"transitional-ca-bundle.pem": None})
        self.assertNotIn("transitional-ca-bundle.pem", self.get("identity/").json())

    def test_identity_certificates_chain_to_the_ca_file(self):
        leaf = x509.load_pem_x509_certificate(self.get("identity/cert.pem").body)
        inter = x509.load_pem_x509_certificate(self.get("identity/intermediate.pem").body)
        with open(self.ca, "rb") as f:
            root = x509.load_pem_x509_certificate(f.read())
        for cert, issuer in ((leaf, inter), (inter, root)):
            self.assertEqual(cert.issuer, issuer.subject)
            issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                       ec.ECDSA(cert.signature_hash_algorithm))
        self.assertEqual(zsigner.tenancy_of(leaf), self.addresses["tenancyId"])
        key = serialization.load_pem_private_key(self.get("identity/key.pem").body, None)
        signature = key.sign(b"x", padding.PKCS1v15(), hashes.SHA256())
        leaf.public_key().verify(signature, b"x", padding.PKCS1v15(), hashes.SHA256())
        self.assertIn(b"BEGIN RSA PRIVATE KEY", self.get("identity/key.pem").body)
        self.admin.set(keyFormat="pkcs8")
        self.assertIn(b"BEGIN PRIVATE KEY", self.get("identity/key.pem").body)

        doc = self.get("identity/").json()
        for bundle in ("customer-ca-bundle.pem", "identity-ca-bundle.pem", "internal-ca-bundle.pem",
                       "transitional-ca-bundle.pem"):
            self.assertEqual(x509.load_pem_x509_certificate(doc[bundle].encode()), root)

    def test_rotated_leaf_is_served(self):
        before = self.get("identity/cert.pem").body
        self.admin.rotate_leaf(tenancy="zrid1.tenancy.zr1..new")
        try:
            after = x509.load_pem_x509_certificate(self.get("identity/cert.pem").body)
            self.assertNotEqual(self.get("identity/cert.pem").body, before)
            self.assertEqual(zsigner.tenancy_of(after), "zrid1.tenancy.zr1..new")
            self.assertEqual(json.loads(self.get("identity/").body)["cert.pem"].encode(),
                             self.get("identity/cert.pem").body)
        finally:
            self.admin.rotate_leaf(tenancy=self.addresses["tenancyId"])

    def test_fast_poll_flag(self):
        path = "instance/metadata/tolvex-fast-poll"
        self.assertEqual(self.get(path).status, 404)
        self.admin.set(fastPoll=True)
        self.assertEqual(self.get(path).status, 200)
        self.assertServiceError(self.get(path, header=None), 401)

    def test_fault_by_path(self):
        self.admin.add_fault(service="imds", path=r"^/zvk/v2/instance/regionInfo$", status=500)
        self.assertServiceError(self.get("instance/regionInfo"), 500, "InternalServerError")
        self.assertEqual(self.get("instance/region").status, 200)
        self.assertEqual(self.get("instance/regionInfo", "v1").status, 200)


if __name__ == "__main__":
    unittest.main()
