"""Object storage: pre-authenticated URLs, signed GetObject, and both kinds of upload."""

import base64
import hashlib
import unittest
import urllib.parse

import zsigner
from support import CloudTestCase


class ObjectStorageTest(CloudTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.admin.create_bucket("ns", "b")

    def url(self, path):
        return self.addresses["objectstorage"] + path

    def par(self, name, access="ObjectRead", bucket="b"):
        return self.admin.par("ns", bucket, name, access)["url"]

    def test_par_get(self):
        put = self.admin.put_object("ns", "b", "dir/a b.sh", b"#!/bin/bash\necho hi\n")
        resp = zsigner.send(put["parUrl"], ca_file=self.ca)
        self.assertEqual((resp.status, resp.body), (200, b"#!/bin/bash\necho hi\n"))
        self.assertIn("/o/dir/a%20b.sh", put["parUrl"])
        token_path = urllib.parse.urlsplit(put["parUrl"]).path
        cases = [
            ("unknown token", token_path.replace("/p/", "/p/x", 1)),
            ("other object", token_path.replace("a%20b.sh", "other")),
            ("write-only PAR", urllib.parse.urlsplit(self.par("dir/a b.sh", "ObjectWrite")).path),
        ]
        for name, path in cases:
            with self.subTest(name):
                self.assertServiceError(zsigner.send(self.url(path), ca_file=self.ca), 404)
        missing = zsigner.send(self.par("nothing"), ca_file=self.ca)
        self.assertServiceError(missing, 404, "ObjectNotFound")

    def test_signed_get_object(self):
        self.admin.put_object("ns", "b", "x/y.txt", b"content")
        resp = self.call("GET", "/n/ns/b/b/o/x/y.txt", service="objectstorage")
        self.assertEqual((resp.status, resp.body), (200, b"content"))
        self.assertTrue(resp.header("etag"))
        resp = zsigner.send(self.url("/n/ns/b/b/o/x/y.txt"), ca_file=self.ca)
        self.assertServiceError(resp, 401, "NotAuthenticated")
        self.assertServiceError(self.call("GET", "/n/ns/b/none/o/x", service="objectstorage"),
                                404, "BucketNotFound")
        self.assertServiceError(self.call("GET", "/n/ns/b/b/o/none", service="objectstorage"),
                                404, "ObjectNotFound")

    def test_par_put_single_and_prefix(self):
        url = self.par("out/one", "ObjectWrite")
        self.assertEqual(zsigner.send(url, "PUT", body=b"1234", ca_file=self.ca).status, 200)
        self.assertEqual(self.admin.get_object("ns", "b", "out/one"), b"1234")
        prefix = self.par("", "AnyObjectWrite")
        self.assertTrue(prefix.endswith("/o/"))
        resp = zsigner.send(prefix + "cmd-id", "PUT", body=b"", ca_file=self.ca)
        self.assertEqual(resp.status, 200)
        self.assertEqual(self.admin.get_object("ns", "b", "cmd-id"), b"")
        no_length = zsigner.send(prefix + "z", "PUT", ca_file=self.ca)
        self.assertServiceError(no_length, 411, "LengthRequired")

    def test_par_multipart(self):
        url = self.par("big", "ObjectWrite")
        created = zsigner.send(url, "PUT", {"zvk-multipart": "true"}, b"", self.ca)
        self.assertEqual(created.status, 200, created.body)
        access = created.json()["accessUri"]
        self.assertTrue(access.startswith("/p/") and access.endswith("/"))
        base = self.url(access)
        for n, data in ((2, b"world"), (1, b"hello ")):
            resp = zsigner.send(base + str(n), "PUT", body=data, ca_file=self.ca)
            self.assertEqual(resp.status, 200)
        self.assertEqual(zsigner.send(base, "POST", body=b"", ca_file=self.ca).status, 200)
        self.assertEqual(self.admin.get_object("ns", "b", "big"), b"hello world")
        self.assertServiceError(zsigner.send(base + "3", "PUT", body=b"x", ca_file=self.ca), 404)

        cancelled = zsigner.send(url, "PUT", {"zvk-multipart": "true"}, b"", self.ca).json()
        base = self.url(cancelled["accessUri"])
        self.assertEqual(zsigner.send(base + "1", "PUT", body=b"x", ca_file=self.ca).status, 200)
        self.assertEqual(zsigner.send(base, "DELETE", ca_file=self.ca).status, 204)
        self.assertServiceError(zsigner.send(base, "POST", body=b"", ca_file=self.ca), 404)
        self.assertEqual(self.admin.get_object("ns", "b", "big"), b"hello world")

    def test_signed_put_object_is_signed_without_the_body(self):
        data = b"output of the command"
        resp = self.call("PUT", "/n/ns/b/b/o/tuple-out", data, service="objectstorage",
                         hash_body=False, headers={"content-length": str(len(data))})
        self.assertEqual(resp.status, 200, resp.body)
        self.assertTrue(resp.header("etag"))
        self.assertEqual(self.admin.get_object("ns", "b", "tuple-out"), data)
        bad_md5 = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        resp = self.call("PUT", "/n/ns/b/b/o/tuple-out", b"new", service="objectstorage",
                         hash_body=False, headers={"content-length": "3", "content-md5": bad_md5})
        self.assertServiceError(resp, 400)
        self.assertEqual(self.admin.get_object("ns", "b", "tuple-out"), data)
        resp = self.call("PUT", "/n/ns/b/nobucket/o/x", b"new", service="objectstorage",
                         hash_body=False, headers={"content-length": "3"})
        self.assertServiceError(resp, 404, "BucketNotFound")

    def test_signed_multipart(self):
        created = self.call("POST", "/n/ns/b/b/u", {"object": "multi"}, service="objectstorage")
        self.assertEqual(created.status, 200, created.body)
        upload_id = created.json()["uploadId"]
        etags = {}
        for n, data in ((1, b"aa"), (2, b"bb")):
            path = "/n/ns/b/b/u/multi?uploadId=%s&uploadPartNum=%d" % (upload_id, n)
            resp = self.call("PUT", path, data, service="objectstorage", hash_body=False,
                             headers={"content-length": str(len(data))})
            self.assertEqual(resp.status, 200, resp.body)
            etags[n] = resp.header("etag")
        commit = "/n/ns/b/b/u/multi?uploadId=" + upload_id
        wrong = {"partsToCommit": [{"partNum": 1, "etag": "nope"},
                                   {"partNum": 2, "etag": etags[2]}]}
        self.assertServiceError(self.call("POST", commit, wrong, service="objectstorage"), 400)
        parts = {"partsToCommit": [{"partNum": 2, "etag": etags[2]},
                                   {"partNum": 1, "etag": etags[1]}]}
        self.assertEqual(self.call("POST", commit, parts, service="objectstorage").status, 200)
        self.assertEqual(self.admin.get_object("ns", "b", "multi"), b"aabb")
        resp = self.call("POST", "/n/ns/b/b/u", {"object": "x"}, service="objectstorage",
                         hash_body=False)
        self.assertServiceError(resp, 401)

    def test_object_fault(self):
        self.admin.add_fault(service="objectstorage", op="parPutPart", status=403, times=1)
        url = self.par("f", "ObjectWrite")
        created = zsigner.send(url, "PUT", {"zvk-multipart": "true"}, b"", self.ca)
        access = created.json()["accessUri"]
        resp = zsigner.send(self.url(access) + "1", "PUT", body=b"x" * 100000, ca_file=self.ca)
        self.assertServiceError(resp, 403, "Forbidden")
        resp = zsigner.send(self.url(access) + "1", "PUT", body=b"x", ca_file=self.ca)
        self.assertEqual(resp.status, 200)


if __name__ == "__main__":
    unittest.main()
