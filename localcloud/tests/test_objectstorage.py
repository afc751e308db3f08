"""Object storage: pre-authenticated URLs, signed GetObject, and both kinds of upload."""

import base64
import hashlib
import http.client
import ssl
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

    # --- multipart uploads: what is committed, refused and recorded ----------------------------

    def par_create(self, url):
        created = zsigner.send(url, "PUT", {"zvk-multipart": "true"}, b"", self.ca)
        self.assertEqual(created.status, 200, created.body)
        return self.url(created.json()["accessUri"])

    def par_part(self, base, number, data):
        return zsigner.send(base + str(number), "PUT", body=data, ca_file=self.ca)

    def signed_create(self, name):
        created = self.call("POST", "/n/ns/b/b/u", {"object": name}, service="objectstorage")
        self.assertEqual(created.status, 200, created.body)
        return created.json()["uploadId"]

    def signed_part(self, name, upload_id, number, data, **kw):
        path = "/n/ns/b/b/u/%s?uploadId=%s&uploadPartNum=%d" % (name, upload_id, number)
        kw.setdefault("hash_body", False)
        kw.setdefault("headers", {"content-length": str(len(data))})
        return self.call("PUT", path, data, service="objectstorage", **kw)

    def signed_commit(self, name, upload_id, body):
        return self.call("POST", "/n/ns/b/b/u/%s?uploadId=%s" % (name, upload_id), body,
                         service="objectstorage")

    def the_upload(self, name):
        found = self.admin.uploads(namespace="ns", bucket="b", name=name)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def assertNoObject(self, name):
        self.assertNotIn(name, [o["object"] for o in self.admin.objects()])

    def test_prefix_par_multipart_is_recorded_and_viewed(self):
        prefix = self.par("runs/", "AnyObjectWrite")
        self.assertTrue(prefix.endswith("/o/runs/"))
        base = self.par_create(prefix + "cmd-7")
        parts = {1: b"a" * 1000, 2: b"b" * 1000, 3: b"c" * 17}
        for n in (3, 1, 2):
            self.assertEqual(self.par_part(base, n, parts[n]).status, 200)
        upload = self.the_upload("runs/cmd-7")
        self.assertEqual((upload["state"], upload["via"], upload["committedParts"]),
                         ("open", "par", []))
        self.assertEqual([(p["partNum"], p["size"]) for p in upload["parts"]],
                         [(1, 1000), (2, 1000), (3, 17)])
        self.assertNoObject("runs/cmd-7")
        # A prefix PAR covers only names under its prefix.
        other = zsigner.send(prefix[:-len("runs/")] + "elsewhere", "PUT",
                             {"zvk-multipart": "true"}, b"", self.ca)
        self.assertServiceError(other, 404)

        commit = zsigner.send(base, "POST", body=b"", ca_file=self.ca)
        self.assertEqual(commit.status, 200, commit.body)
        data = parts[1] + parts[2] + parts[3]
        upload = self.the_upload("runs/cmd-7")
        self.assertEqual((upload["state"], upload["committedParts"]), ("committed", [1, 2, 3]))
        self.assertTrue(upload["timeEnded"])
        view = [o for o in self.admin.objects() if o["object"] == "runs/cmd-7"][0]
        part_md5s = b"".join(hashlib.md5(parts[n]).digest() for n in (1, 2, 3))
        self.assertEqual(
            (view["size"], view["sha256"], view["parts"], view["md5"], view["multipartMd5"]),
            (len(data), hashlib.sha256(data).hexdigest(), 3, None,
             base64.b64encode(hashlib.md5(part_md5s).digest()).decode() + "-3"))
        self.assertEqual(self.admin.get_object("ns", "b", "runs/cmd-7"), data)
        resp = self.call("GET", "/n/ns/b/b/o/runs/cmd-7", service="objectstorage")
        self.assertEqual((resp.status, resp.body), (200, data))
        self.assertEqual(resp.header("zvk-multipart-md5"), view["multipartMd5"])
        logged = self.admin.requests(op="parPutPart")[-3:]
        self.assertEqual(sorted(r["bytes"] for r in logged), [17, 1000, 1000])
        self.assertTrue(all(r["timeMs"] > 0 for r in logged))

    def test_finished_uploads_refuse_further_requests(self):
        # PAR: an aborted upload takes no commit and no part; a committed one no part, no second
        # commit and no abort. Nothing is committed by an aborted upload.
        url = self.par("par-ended", "ObjectWrite")
        aborted = self.par_create(url)
        self.assertEqual(self.par_part(aborted, 1, b"x").status, 200)
        self.assertEqual(zsigner.send(aborted, "DELETE", ca_file=self.ca).status, 204)
        committed = self.par_create(url)
        self.assertEqual(self.par_part(committed, 1, b"y").status, 200)
        self.assertEqual(zsigner.send(committed, "POST", body=b"", ca_file=self.ca).status, 200)
        cases = [
            ("commit after abort", aborted, "POST", b""),
            ("part after abort", aborted + "2", "PUT", b"z"),
            ("abort after abort", aborted, "DELETE", None),
            ("part after commit", committed + "2", "PUT", b"z"),
            ("commit after commit", committed, "POST", b""),
            ("abort after commit", committed, "DELETE", None),
        ]
        for name, target, method, body in cases:
            with self.subTest(name):
                resp = zsigner.send(target, method, body=body, ca_file=self.ca)
                self.assertServiceError(resp, 404, "NoSuchUpload")
        states = [u["state"] for u in self.admin.uploads(namespace="ns", bucket="b",
                                                         name="par-ended")]
        self.assertEqual(states, ["aborted", "committed"])
        self.assertEqual(self.admin.get_object("ns", "b", "par-ended"), b"y")
        self.assertEqual([u["object"] for u in self.admin.uploads(state="aborted")
                          if u["object"] == "par-ended"], ["par-ended"])

        # Signed: the same after an abort.
        upload_id = self.signed_create("signed-ended")
        etag = self.signed_part("signed-ended", upload_id, 1, b"q").header("etag")
        abort = self.call("DELETE", "/n/ns/b/b/u/signed-ended?uploadId=" + upload_id,
                          service="objectstorage")
        self.assertEqual(abort.status, 204)
        commit = self.signed_commit("signed-ended", upload_id,
                                    {"partsToCommit": [{"partNum": 1, "etag": etag}]})
        self.assertServiceError(commit, 404, "NoSuchUpload")
        self.assertServiceError(self.signed_part("signed-ended", upload_id, 2, b"r"), 404)
        self.assertEqual(self.the_upload("signed-ended")["state"], "aborted")
        self.assertNoObject("signed-ended")

    def test_signed_commit_must_account_for_every_part(self):
        name = "accounted"
        upload_id = self.signed_create(name)
        etags = {n: self.signed_part(name, upload_id, n, bytes([64 + n]) * n).header("etag")
                 for n in (1, 2, 3)}

        def part(n, etag=None):
            return {"partNum": n, "etag": etag or etags[n]}

        refused = [
            ("a part missing", {"partsToCommit": [part(1), part(2)]}),
            ("a part not uploaded", {"partsToCommit": [part(1), part(2), part(3), part(4, "e")]}),
            ("a wrong etag", {"partsToCommit": [part(1), part(2, etags[3]), part(3)]}),
            ("a part twice", {"partsToCommit": [part(1), part(2), part(3), part(2)]}),
            ("committed and excluded", {"partsToCommit": [part(1), part(2), part(3)],
                                        "partsToExclude": [3]}),
            ("no parts", {"partsToCommit": []}),
            ("a part without etag", {"partsToCommit": [{"partNum": 1}, part(2), part(3)]}),
            ("not an object", [part(1), part(2), part(3)]),
        ]
        for label, body in refused:
            with self.subTest(label):
                self.assertServiceError(self.signed_commit(name, upload_id, body), 400,
                                        "InvalidParameter")
                self.assertEqual(self.the_upload(name)["state"], "open")
                self.assertNoObject(name)
        ok = self.signed_commit(name, upload_id, {"partsToCommit": [part(3), part(1)],
                                                  "partsToExclude": [2]})
        self.assertEqual(ok.status, 200, ok.body)
        self.assertEqual(self.admin.get_object("ns", "b", name), b"A" + b"CCC")
        upload = self.the_upload(name)
        self.assertEqual((upload["state"], upload["committedParts"]), ("committed", [1, 3]))

    def test_signed_part_body_digest_is_checked_when_signed(self):
        upload_id = self.signed_create("digested")
        good = self.signed_part("digested", upload_id, 1, b"body", hash_body=True)
        self.assertEqual(good.status, 200, good.body)
        # Signed over one body, sent with another of the same length.
        path = "/n/ns/b/b/u/digested?uploadId=%s&uploadPartNum=2" % upload_id
        token, key = self.session()
        url = self.addresses["objectstorage"] + path
        headers = zsigner.sign("PUT", url, "ST$" + token, key, body=b"body", hash_body=True)
        resp = zsigner.send(url, "PUT", headers, b"BODY", self.ca)
        self.assertServiceError(resp, 401, "NotAuthenticated")
        self.assertEqual([p["partNum"] for p in self.the_upload("digested")["parts"]], [1])
        for number in (0, 10001):
            with self.subTest(number=number):
                resp = self.signed_part("digested", upload_id, number, b"n")
                self.assertServiceError(resp, 400, "InvalidParameter")
        md5 = base64.b64encode(hashlib.md5(b"part").digest()).decode()
        resp = self.signed_part("digested", upload_id, 3, b"part",
                                headers={"content-length": "4", "content-md5": md5})
        self.assertEqual((resp.status, resp.header("zvk-content-md5")), (200, md5))

    def test_fault_on_exactly_one_part(self):
        # By PAR: part 3 answers 403, the others go through.
        self.admin.add_fault(service="objectstorage", op="parPutPart", path="/3$", status=403)
        base = self.par_create(self.par("one-bad-part", "ObjectWrite"))
        statuses = {n: self.par_part(base, n, b"p").status for n in (1, 2, 3, 4, 13)}
        self.assertEqual(statuses, {1: 200, 2: 200, 3: 403, 4: 200, 13: 200})
        self.assertEqual([p["partNum"] for p in self.the_upload("one-bad-part")["parts"]],
                         [1, 2, 4, 13])
        self.admin.clear_faults()

        # Signed: part 3 answers 500 once, then takes the retry; part 13 is not matched.
        self.admin.add_fault(service="objectstorage", op="uploadPart",
                             query=r"uploadPartNum=3(&|$)", status=500, times=1)
        upload_id = self.signed_create("retried-part")
        statuses = [self.signed_part("retried-part", upload_id, n, b"s").status
                    for n in (13, 3, 3)]
        self.assertEqual(statuses, [200, 500, 200])
        self.assertEqual([p["partNum"] for p in self.the_upload("retried-part")["parts"]],
                         [3, 13])

    def test_bodies_chunked_and_over_the_limit(self):
        url = self.par("chunked", "ObjectWrite")
        split = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(
            split.hostname, split.port, context=ssl.create_default_context(cafile=self.ca))
        try:
            pieces = [b"first ", b"x" * 300000, b" last"]
            conn.request("PUT", split.path, body=iter(pieces), encode_chunked=True,
                         headers={"Transfer-Encoding": "chunked"})
            self.assertEqual(conn.getresponse().read(), b"")
            # The connection is kept: the whole chunked body was read.
            conn.request("GET", split.path)
            self.assertServiceError_(conn.getresponse(), 404)
        finally:
            conn.close()
        self.assertEqual(self.admin.get_object("ns", "b", "chunked"), b"".join(pieces))

        self.admin.set(maxUploadBytes=10)
        resp = zsigner.send(self.par("limited", "ObjectWrite"), "PUT", body=b"x" * 11,
                            ca_file=self.ca)
        self.assertServiceError(resp, 413, "RequestEntityTooLarge")
        resp = zsigner.send(self.par("limited", "ObjectWrite"), "PUT", body=b"x" * 10,
                            ca_file=self.ca)
        self.assertEqual(resp.status, 200)

    def assertServiceError_(self, resp, status):
        """For a raw http.client answer: the status, and the error body's shape."""
        self.assertEqual(resp.status, status)
        self.assertEqual(set(zsigner.json.loads(resp.read())), {"code", "message"})


if __name__ == "__main__":
    unittest.main()
