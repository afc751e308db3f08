"""Deployments: commands whose content is a manifest, built from fields or given whole, with a
write PAR for the deployment log; and the control CLI commands that make them."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import support
import zsigner
from support import CloudTestCase
from zcloud.client import AdminError

CTL = os.path.join(support.ROOT, "ctl")


class DeploymentTest(CloudTestCase):
    def content_text(self, command_id):
        """The manifest as the instance reads it from the command's content."""
        source = self.content(command_id).json()["content"]["source"]
        self.assertEqual(source["sourceType"], "TEXT")
        self.assertEqual(source["textSha256"],
                         hashlib.sha256(source["text"].encode("utf-8")).hexdigest())
        return source["text"]

    def test_a_built_manifest(self):
        secret = self.admin.add_secret(value="s3cret")
        artifact = self.admin.add_artifact("app/a.tgz", "2", data=b"artifact")
        steps = [{"stepType": "Command", "name": "first", "command": "echo one",
                  "onFailure": [{"command": "echo undo"}]}, None]
        out = self.admin.deploy(deployment={
            "artifacts": [{"artifactPath": "app/a.tgz", "version": "2"},
                          {"artifactType": "OTHER", "artifactSource": None}],
            "variables": {"A": "1"}, "vaultVariables": {"PW": secret["secretId"]},
            "files": [{"source": "app", "destination": "/tmp/app"}], "steps": steps,
            "specPatch": {"shell": "/bin/sh", "timeoutInSeconds": 0},
        }, timeoutSeconds=120)
        manifest = json.loads(self.content_text(out["command"]["id"]))
        self.assertEqual(manifest, out["manifest"])
        self.assertIn(".devopsdeployment.", manifest["deploymentId"])
        for key in ("deploymentId", "stageId", "pipelineId"):
            self.assertEqual(out[key], manifest[key])
            self.assertTrue(manifest[key].startswith("zrid1."))
        self.assertEqual(manifest["artifacts"]["items"][0]["artifactSource"],
                         {"artifactSourceType": "GENERIC_ARTIFACT",
                          "repositoryId": artifact["repositoryId"], "artifactPath": "app/a.tgz",
                          "version": "2"})
        self.assertEqual(manifest["artifacts"]["items"][1],
                         {"artifactType": "OTHER", "artifactSource": None})
        spec = manifest["deploymentSpec"]
        self.assertEqual(spec["steps"], steps)
        self.assertEqual(spec["env"], {"variables": {"A": "1"},
                                       "vaultVariables": {"PW": secret["secretId"]}})
        self.assertEqual(spec["files"], [{"source": "app", "destination": "/tmp/app"}])
        self.assertEqual((spec["shell"], spec["timeoutInSeconds"]), ("/bin/sh", 0))
        self.assertNotIn("objectStoragePar", manifest)
        self.assertEqual(out["command"]["contentInfo"]["executionTimeOutInSeconds"], 120)

    def test_the_log_par_takes_the_uploaded_log(self):
        cases = (
            ({"logPar": True}, None),
            ({"logPar": {"namespace": "zlocal", "bucket": "logs", "object": "d/s.log"}},
             ("zlocal", "logs", "d/s.log")),
        )
        for extra, where in cases:
            with self.subTest(logPar=extra["logPar"]):
                out = self.admin.deploy(deployment={"steps": []}, **extra)
                manifest = json.loads(self.content_text(out["command"]["id"]))
                url = manifest["objectStoragePar"]
                self.assertEqual(url, out["objectStoragePar"])
                ref = out["logObject"]
                if where is None:
                    where = ("zlocal", "deployment-logs", "%s/%s/stdout"
                             % (manifest["deploymentId"], manifest["stageId"]))
                self.assertEqual((ref["namespace"], ref["bucket"], ref["object"]), where)
                log = b'{"level":"info","msg":"done","time":"2026-01-01T00:00:00Z"}\n'
                put = zsigner.send(url, "PUT", {"Content-Type": "application/octet-stream"},
                                   log, self.ca)
                self.assertEqual(put.status, 200, put.body)
                self.assertEqual(self.admin.get_object(*where), log)
                # A write PAR, not a read one.
                self.assertEqual(zsigner.send(url, "GET", ca_file=self.ca).status, 404)

    def test_a_whole_manifest(self):
        text = '{"deploymentId": "zrid1.devopsdeployment.zr1.tac.x",  "stageId": 5, '
        out = self.admin.deploy(manifestText=text)  # malformed: sent exactly as given
        self.assertEqual(self.content_text(out["command"]["id"]), text)
        self.assertIsNone(out["manifest"])
        given = {"deploymentId": "zrid1.devopsdeployment.zr1.tac.given", "stageId": "st"}
        out = self.admin.deploy(manifest=given, logPar=True)
        manifest = json.loads(self.content_text(out["command"]["id"]))
        self.assertEqual({k: manifest[k] for k in given}, given)
        self.assertEqual(out["logObject"]["object"],
                         "zrid1.devopsdeployment.zr1.tac.given/st/stdout")

    def test_bad_deployment_requests_are_refused(self):
        cases = (
            {},
            {"manifestText": "{}", "deployment": {}},
            {"manifestText": "{}", "logPar": True},
            {"manifestText": {"deploymentId": "x"}},
            {"manifest": {"stageId": "s"}, "logPar": True},  # no deploymentId to name the log by
            {"deployment": {"artifacts": [{"artifactPath": "a"}]}},  # no version
            {"deployment": {"artifacts": [{"artifactPath": "a", "version": "1", "x": 1}]}},
            {"deployment": {"variables": {"A": 1}}},
            {"deployment": {"steps": {}}},
            {"deployment": {"stepz": []}},
            {"deployment": {"deploymentId": 7}},
            {"deployment": {}, "logPar": {"namespace": "n", "bucket": ""}},
        )
        before = len(self.admin.commands())
        for body in cases:
            with self.subTest(body=body):
                with self.assertRaises(AdminError) as caught:
                    self.admin.deploy(**body)
                self.assertEqual(caught.exception.status, 400)
        self.assertEqual(len(self.admin.commands()), before)


class CtlTest(CloudTestCase):
    """The control CLI's new commands, run as a program."""

    def ctl(self, *args):
        done = subprocess.run(["/usr/bin/python3", CTL, "--admin", self.addresses["admin"]]
                              + list(args), capture_output=True, text=True, timeout=60)
        out = json.loads(done.stdout) if done.stdout.strip() else None
        return done.returncode, out, done.stderr

    def test_deploy_from_flags(self):
        rc, secret, err = self.ctl("add-secret", "--value", "pw")
        self.assertEqual(rc, 0, err)
        rc, out, err = self.ctl(
            "deploy", "--deployment-id", "zrid1.devopsdeployment.zr1.tac.ctl", "--stage-id", "st",
            "--artifact", "a.txt", "1", "--artifact", "b/c.zip", "2", "--repository-id", "repo",
            "--variable", "A=x=y", "--vault-variable", "PW=" + secret["secretId"],
            "--file-copy", "a.txt", "/tmp/dest", "--steps", '[{"stepType": "Other"}]',
            "--step", "echo hi", "--spec-patch", '{"runAs": "zrarun"}',
            "--log-par", "zlocal/logs/ctl.log", "--timeout", "90")
        self.assertEqual(rc, 0, err)
        manifest = out["manifest"]
        self.assertEqual((manifest["deploymentId"], manifest["stageId"]),
                         ("zrid1.devopsdeployment.zr1.tac.ctl", "st"))
        self.assertEqual([(i["artifactSource"]["repositoryId"], i["artifactSource"]["artifactPath"],
                           i["artifactSource"]["version"]) for i in manifest["artifacts"]["items"]],
                         [("repo", "a.txt", "1"), ("repo", "b/c.zip", "2")])
        spec = manifest["deploymentSpec"]
        self.assertEqual(spec["env"], {"variables": {"A": "x=y"},
                                       "vaultVariables": {"PW": secret["secretId"]}})
        self.assertEqual(spec["files"], [{"source": "a.txt", "destination": "/tmp/dest"}])
        self.assertEqual(spec["steps"], [{"stepType": "Other"},
                                         {"stepType": "Command", "name": "step2",
                                          "command": "echo hi"}])
        self.assertEqual(spec["runAs"], "zrarun")
        self.assertEqual(out["logObject"], {"namespace": "zlocal", "bucket": "logs",
                                            "object": "ctl.log"})
        self.assertEqual(out["command"]["contentInfo"]["executionTimeOutInSeconds"], 90)

    def test_deploy_from_a_file_and_its_refusals(self):
        tmp = tempfile.mkdtemp(prefix="lc-ctl-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "manifest.json")
        with open(path, "w") as f:
            f.write('{"deploymentId": "zrid1.devopsdeployment.zr1.tac.file"}\n')
        rc, out, err = self.ctl("deploy", "--manifest-file", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["manifestText"],
                         '{"deploymentId": "zrid1.devopsdeployment.zr1.tac.file"}\n')
        for args in (("--manifest-file", path, "--step", "echo"),
                     ("--manifest-file", path, "--log"),  # the text is not rewritten
                     ("--variable", "NOVALUE"),
                     ("--log", "--log-par", "a/b/c")):
            with self.subTest(args=args):
                rc, out, err = self.ctl("deploy", *args)
                self.assertEqual(rc, 2, err)

    def test_artifacts_secrets_fast_poll_and_activity(self):
        tmp = tempfile.mkdtemp(prefix="lc-ctl-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "art.bin")
        data = b"\x00binary\xff"
        with open(path, "wb") as f:
            f.write(data)
        real = hashlib.sha256(data).hexdigest()
        for digest, shown in (("real", real), ("upper", real.upper()), ("abc", "abc")):
            with self.subTest(digest=digest):
                rc, view, err = self.ctl("add-artifact", "p/art.bin", digest, "--file", path,
                                         "--digest", digest)
                self.assertEqual(rc, 0, err)
                self.assertEqual((view["sha256"], view["sizeInBytes"]), (shown, len(data)))
        rc, listed, err = self.ctl("artifacts")
        self.assertEqual(sorted(a["version"] for a in listed if a["artifactPath"] == "p/art.bin"),
                         ["abc", "real", "upper"])
        rc, secret, err = self.ctl("add-secret", "--content", "raw", "--content-type", "PLAIN")
        self.assertEqual((rc, secret["contentType"], secret["content"]), (0, "PLAIN", "raw"), err)

        rc, view, err = self.ctl("fast-poll", "--flag", "on", "--period", "6",
                                 "--max-parallel", "12")
        self.assertEqual(rc, 0, err)
        self.assertEqual((view["flag"], view["fastPollingInfo"]),
                         (True, {"fastPollingIntervalSeconds": 6,
                                 "maxParallelCommandsAllowed": 12}))
        rc, view, err = self.ctl("fast-poll", "--flag", "500", "--period", "none",
                                 "--no-commands-timeout", "30")
        self.assertEqual((view["flag"], view["errorStatus"], view["fastPollingInfo"]),
                         (True, 500, {"maxParallelCommandsAllowed": 12,
                                      "fastPollingNoCommandsTimeoutSeconds": 30}))
        self.assertEqual(zsigner.imds_get(self.addresses,
                                          "instance/metadata/tolvex-fast-poll").status, 500)
        rc, view, err = self.ctl("fast-poll", "--flag", "off", "--no-info")
        self.assertEqual((view["flag"], view["errorStatus"], view["fastPollingInfo"]),
                         (False, None, None))
        for args in (("--flag", "sometimes"), ("--no-info", "--period", "5")):
            with self.subTest(args=args):
                self.assertEqual(self.ctl("fast-poll", *args)[0], 2)

        self.poll()
        rc, record, err = self.ctl("activity")
        self.assertEqual((rc, len(record["polls"])), (0, 1), err)
        rc, record, err = self.ctl("activity", "--clear")
        self.assertEqual(record["polls"], [])


if __name__ == "__main__":
    unittest.main()
