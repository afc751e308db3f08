"""Generic artifacts: metadata and content by escaped path, the digest the metadata shows, the
host the requests must arrive on, and the signature and tenancy checks."""

import email.utils
import hashlib
import os
import socket
import ssl
import time
import unittest
import urllib.parse

import support
import zsigner
from support import CloudTestCase
from test_user_keys import public_pem
from zcloud.client import AdminError

API = "/20160918"
GENERIC_FIELDS = {"id", "displayName", "compartmentId", "repositoryId", "artifactPath", "version",
                  "sha256", "sizeInBytes", "lifecycleState", "freeformTags", "definedTags",
                  "timeCreated"}


def artifact_path(repository, path, version, content=False):
    """The request path as a client builds it: every path parameter escaped, "/" included."""
    q = lambda v: urllib.parse.quote(v, safe="")  # noqa: E731
    out = "%s/generic/repositories/%s/artifactPaths/%s/versions/%s" % (API, q(repository),
                                                                       q(path), q(version))
    return out + "/content" if content else out


class ArtifactTest(CloudTestCase):
    def setUp(self):
        super().setUp()
        self.port = int(self.addresses["artifacts"].rsplit(":", 1)[1])
        self.generic_host = "generic.artifacts.localhost"

    def get(self, repository, path, version, content=False, name=None, **kw):
        return self.call_by_name("GET", "artifacts", name or self.generic_host,
                                 artifact_path(repository, path, version, content), **kw)

    def test_metadata_and_content_of_an_escaped_path(self):
        data = os.urandom(3 * 1024 * 1024 + 17)  # several read chunks, not a round size
        view = self.admin.add_artifact("app/build 1/a.tgz", "1.0.0", data=data,
                                       display_name="the build")
        repository = view["repositoryId"]
        self.assertIn(".artifactrepository.", repository)

        meta = self.get(repository, "app/build 1/a.tgz", "1.0.0")
        self.assertEqual(meta.status, 200, meta.body)
        body = meta.json()
        self.assertEqual(set(body), GENERIC_FIELDS)
        self.assertEqual(body["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual((body["sizeInBytes"], body["artifactPath"], body["version"],
                          body["repositoryId"], body["displayName"], body["compartmentId"]),
                         (len(data), "app/build 1/a.tgz", "1.0.0", repository, "the build",
                          self.addresses["compartmentId"]))
        self.assertTrue(meta.header("etag"))
        self.assertTrue(meta.header("zvk-request-id"))

        content = self.get(repository, "app/build 1/a.tgz", "1.0.0", content=True,
                           headers={"zvk-request-id": "client-1"})
        self.assertEqual(content.status, 200)
        self.assertEqual(content.body, data)
        self.assertEqual(content.header("etag"), meta.header("etag"))
        self.assertTrue(content.header("zvk-request-id").startswith("client-1/"))

        logged = self.admin.requests(service="artifacts")
        self.assertEqual([(r["op"], r["status"]) for r in logged[-2:]],
                         [("artifactMetadata", 200), ("artifactContent", 200)])
        self.assertEqual(logged[-1]["bytes"], len(data))

    def test_digest_modes(self):
        data = b"digest me\n"
        real = hashlib.sha256(data).hexdigest()
        cases = (
            ("real", real),
            (None, real),  # the default
            ("upper", real.upper()),
            ("none", None),  # no sha256 member at all
            ("0" * 64, "0" * 64),  # an explicit value, shown as given
        )
        for mode, shown in cases:
            with self.subTest(mode=mode):
                view = self.admin.add_artifact("d.txt", "v-%s" % mode, data=data, digest=mode)
                self.assertEqual(view["realSha256"], real)
                body = self.get(view["repositoryId"], "d.txt", view["version"]).json()
                self.assertEqual(body.get("sha256"), shown)
                self.assertEqual("sha256" in body, shown is not None)
        view = self.admin.add_artifact("d.txt", "v-wrong", data=data, digest="wrong")
        wrong = self.get(view["repositoryId"], "d.txt", "v-wrong").json()["sha256"]
        self.assertRegex(wrong, "^[0-9a-f]{64}$")
        self.assertNotEqual(wrong, real)

    def test_a_path_sent_unescaped_is_not_found(self):
        view = self.admin.add_artifact("dir/file.txt", "1", data=b"x")
        repository = urllib.parse.quote(view["repositoryId"], safe="")
        raw = "%s/generic/repositories/%s/artifactPaths/dir/file.txt/versions/1" % (API,
                                                                                    repository)
        for suffix in ("", "/content"):
            with self.subTest(suffix=suffix):
                resp = self.call_by_name("GET", "artifacts", self.generic_host, raw + suffix)
                self.assertEqual(resp.status, 404, resp.body)
        self.assertEqual(self.get(view["repositoryId"], "dir/file.txt", "1").status, 200)

    def test_only_the_generic_host_answers(self):
        view = self.admin.add_artifact("h.txt", "1", data=b"hosted")
        for name in ("artifacts.localhost", "localhost", "127.0.0.1",
                     "xgeneric.artifacts.localhost"):
            for content in (False, True):
                with self.subTest(name=name, content=content):
                    resp = self.get(view["repositoryId"], "h.txt", "1", content=content, name=name)
                    self.assertServiceError(resp, 404, "NotAuthorizedOrNotFound")
        self.assertEqual(self.get(view["repositoryId"], "h.txt", "1", content=True,
                                  name="GENERIC.artifacts.localhost").body, b"hosted")

    def test_signature_and_tenancy_are_checked(self):
        view = self.admin.add_artifact("s.txt", "1", data=b"signed")
        path = artifact_path(view["repositoryId"], "s.txt", "1", content=True)
        token, key = self.session()
        old = email.utils.formatdate(time.time() - 3600, usegmt=True)
        outsider = self.admin.add_api_key(public_pem(support.session_key(3)),
                                          user_id="zrid1.user.zr1..outsider",
                                          tenancy_id="zrid1.tenancy.zr1..elsewhere")
        cases = (
            ("unsigned", dict(sign=False), 401),
            ("another key", dict(key_id="ST$" + token, key=support.session_key(1)), 401),
            ("stale date", dict(headers={"date": old}), 401),
            ("another tenancy", dict(key_id=outsider["keyId"], key=support.session_key(3)), 404),
        )
        for label, kw, status in cases:
            with self.subTest(label):
                resp = self.call_by_name("GET", "artifacts", self.generic_host, path, **kw)
                self.assertServiceError(resp, status)
                self.assertNotIn(b"signed", resp.body)
        # The signed host is the one sent: a request signed for another host fails.
        headers = zsigner.sign("GET", "https://generic.artifacts.localhost:%d%s" % (self.port,
                                                                                   path),
                               "ST$" + token, key)
        headers["host"] = "generic.other.localhost:%d" % self.port
        resp = zsigner.send("https://127.0.0.1:%d%s" % (self.port, path), "GET", headers, None,
                            self.ca)
        self.assertServiceError(resp, 401, "NotAuthenticated")

    def test_unknown_artifacts_are_not_found(self):
        view = self.admin.add_artifact("u.txt", "1", data=b"u")
        for repository, path, version in ((view["repositoryId"], "u.txt", "2"),
                                          (view["repositoryId"], "v.txt", "1"),
                                          ("zrid1.artifactrepository.zr1.tac.other", "u.txt", "1")):
            for content in (False, True):
                with self.subTest(repository=repository, path=path, version=version):
                    resp = self.get(repository, path, version, content=content)
                    self.assertServiceError(resp, 404, "NotAuthorizedOrNotFound")

    def test_adding_again_replaces_the_content(self):
        first = self.admin.add_artifact("r.txt", "1", data=b"first")
        second = self.admin.add_artifact("r.txt", "1", data=b"second one")
        self.assertNotEqual(first["etag"], second["etag"])
        resp = self.get(second["repositoryId"], "r.txt", "1", content=True)
        self.assertEqual((resp.body, resp.header("etag")), (b"second one", second["etag"]))
        listed = [a for a in self.admin.artifacts() if a["artifactPath"] == "r.txt"]
        self.assertEqual([a["sizeInBytes"] for a in listed], [len(b"second one")])
        self.assertEqual(len(os.listdir(os.path.join(self.addresses["dataDir"], "artifacts"))),
                         len(self.admin.artifacts()))

    def test_control_interface_refuses_incomplete_artifacts(self):
        for kw in ({"artifact_path": "", "version": "1"}, {"artifact_path": "p", "version": ""}):
            with self.subTest(**kw):
                with self.assertRaises(AdminError) as caught:
                    self.admin.add_artifact(data=b"x", **kw)
                self.assertEqual(caught.exception.status, 400)

    def test_the_certificate_names_the_artifact_hosts(self):
        context = ssl.create_default_context(cafile=self.ca)
        for name in ("artifacts.localhost", "generic.artifacts.localhost", "secrets.localhost"):
            with self.subTest(name=name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
                    with context.wrap_socket(sock, server_hostname=name) as tls:
                        self.assertTrue(tls.getpeercert())


if __name__ == "__main__":
    unittest.main()
