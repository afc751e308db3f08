"""localcloud.py and ctl as programs: the addresses line, the control CLI, and clean exits."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import zsigner
from support import ROOT

PYTHON = sys.executable
LOCALCLOUD = os.path.join(ROOT, "localcloud.py")
CTL = os.path.join(ROOT, "ctl")


class ProcessTest(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([PYTHON, LOCALCLOUD] + list(args), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self._reap, proc)
        line = proc.stdout.readline()
        self.assertTrue(line, proc.stderr.read() if proc.poll() is not None else "no output")
        return proc, json.loads(line)

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()

    def ctl(self, addresses_file, *args):
        done = subprocess.run([PYTHON, CTL, "--addresses-file", addresses_file] + list(args),
                              capture_output=True, text=True, timeout=120)
        out = json.loads(done.stdout) if done.stdout.strip() else None
        return done.returncode, out, done.stderr

    def test_addresses_ctl_and_sigterm(self):
        tmp = tempfile.mkdtemp(prefix="lc-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        addresses_file = os.path.join(tmp, "addresses.json")
        proc, addresses = self.start("--addresses-file", addresses_file, "--region", "eu-lyon-1",
                                     "--region-key", "lys", "--realm", "zr5")
        with open(addresses_file) as f:
            self.assertEqual(json.load(f), addresses)
        for key in ("imds", "federation", "commands", "iaas", "objectstorage", "artifacts",
                    "secrets", "admin", "metadataAddress", "endpointOverrides", "caFile",
                    "instanceId", "compartmentId", "tenancyId"):
            self.assertIn(key, addresses)
        self.assertEqual(set(addresses["endpointOverrides"]),
                         {"instance-agent", "iaas", "auth", "objectstorage", "artifacts",
                          "genericartifactscontent", "secrets"})
        # The named services are reached by name on their own ports.
        overrides = addresses["endpointOverrides"]
        artifacts_port = addresses["artifacts"].rsplit(":", 1)[1]
        self.assertEqual(overrides["artifacts"], "https://artifacts.localhost:" + artifacts_port)
        self.assertEqual(overrides["genericartifactscontent"],
                         "https://generic.artifacts.localhost:" + artifacts_port)
        self.assertEqual(overrides["secrets"],
                         "https://secrets.localhost:" + addresses["secrets"].rsplit(":", 1)[1])
        self.assertTrue(os.path.isfile(addresses["caFile"]))
        info = zsigner.imds_get(addresses, "instance/regionInfo").json()
        self.assertEqual((info["realmKey"], info["regionIdentifier"]), ("zr5", "eu-lyon-1"))

        rc, cmd, err = self.ctl(addresses_file, "submit", "--text", "echo hi", "--timeout", "30",
                                "--output-tuple", "ns/b/out")
        self.assertEqual(rc, 0, err)
        self.assertEqual(cmd["contentInfo"]["content"]["output"],
                         {"outputType": "OBJECT_STORAGE_TUPLE", "namespaceName": "ns",
                          "bucketName": "b", "objectName": "out"})
        rc, listed, err = self.ctl(addresses_file, "commands")
        self.assertEqual([c["id"] for c in listed], [cmd["id"]])
        rc, out, err = self.ctl(addresses_file, "wait", cmd["id"], "--state", "terminal",
                                "--timeout", "0")
        self.assertEqual((rc, out["matched"]), (1, False))
        rc, rule, err = self.ctl(addresses_file, "fault", "access-hint", "--times", "1")
        self.assertEqual((rc, rule["status"], rule["op"]), (0, 404, "poll"))
        rc, out, err = self.ctl(addresses_file, "set", "--v2-404", "on", "--poll-override",
                                '{"isDefaultPollingOverridden": false}', "--region-answer", "LYS")
        self.assertEqual(rc, 0, err)
        self.assertEqual((out["v2NotFound"], out["pollingOverrideInfo"], out["regionAnswer"]),
                         (True, {"isDefaultPollingOverridden": False}, "LYS"))
        self.assertEqual(zsigner.imds_get(addresses, "instance/region").status, 404)
        rc, out, err = self.ctl(addresses_file, "set", "--poll-override", "none")
        self.assertIsNone(out["pollingOverrideInfo"])
        rc, out, err = self.ctl(addresses_file, "summary")
        self.assertEqual(out, [{"id": cmd["id"], "deliveryState": "VISIBLE",
                                "lifecycleState": None, "isCanceled": False, "acks": 0,
                                "cancelAcks": 0, "updates": 0, "timesListed": 0}])
        rc, out, err = self.ctl(addresses_file, "set", "--relist-acked", "on")
        self.assertEqual((rc, out["relistAcked"]), (0, True), err)
        rc, rule, err = self.ctl(addresses_file, "fault", "add", "--op", "update", "--hold-ms",
                                 "2500", "--drop-after", "--times", "1")
        self.assertEqual((rc, rule["holdMs"], rule["dropAfter"]), (0, 2500, True), err)
        rc, rule, err = self.ctl(addresses_file, "fault", "add", "--op", "ack", "--hold-ms", "5",
                                 "--drop")
        self.assertEqual(rc, 2)
        rc, out, err = self.ctl(addresses_file, "put-object", "ns/b/s.sh", "--text", "echo x")
        self.assertEqual(zsigner.send(out["parUrl"], ca_file=addresses["caFile"]).body, b"echo x")
        rc, out, err = self.ctl(addresses_file, "cancel", "nope")
        self.assertEqual(rc, 2)
        self.assertEqual(json.loads(err)["status"], 404)

        data_dir = addresses["dataDir"]
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(addresses_file))
        self.assertFalse(os.path.exists(data_dir))

    def test_plain_http_command_port_is_served_or_its_failure_named(self):
        proc, addresses = self.start("--devcommands-port", "0")
        self.assertTrue(addresses["devcommands"].startswith("http://127.0.0.1:"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)

        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        done = subprocess.run([PYTHON, LOCALCLOUD, "--devcommands-port", str(port)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("cannot listen on 127.0.0.1 port %d for devcommands" % port, done.stderr)

    def test_stops_when_stdin_closes(self):
        proc, addresses = self.start("--exit-on-stdin-eof")
        self.assertEqual(zsigner.imds_get(addresses, "instance/region", "v1").status, 200)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 0)

    def test_sigint_with_an_open_idle_connection(self):
        proc, addresses = self.start()
        # A client that keeps its connection open must not keep the cloud from stopping.
        port = int(addresses["metadataAddress"].rsplit(":", 1)[1])
        idle = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(idle.close)
        idle.settimeout(60)
        idle.sendall(b"GET /zvk/v1/instance/region HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(idle.recv(4096).startswith(b"HTTP/1.1 200"))
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
