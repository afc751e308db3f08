"""The leak scan of the end-to-end leftovers, on small fixtures of what a test leaves."""

import io
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import leftovers_scan  # noqa: E402

TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJpIn0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg"
PAR = "k3q9zzparTokenOfFortyEightCharacters000000000000"


class ScanTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="leftovers-scan-test-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        return path

    def plant(self, *entries):
        self.write("t/localcloud-a/planted.jsonl",
                   "".join(json.dumps({"kind": k, "value": v}) + "\n" for k, v in entries))

    def run_scan(self):
        out = io.StringIO()
        status = leftovers_scan.scan(self.root, out)
        return status, out.getvalue()

    def test_a_log_line_is_reported_and_the_commands_own_output_is_not(self):
        self.plant(("securityToken", TOKEN), ("par", PAR))
        line = "2024-01-01 INFO poll: authorization ST$%s refused\n" % TOKEN
        self.write("t/home1/log/tolvex.log", "first line\n" + line)
        self.write("t/home1/state/commands/wd/cmd1/stdout", "the script printed %s\n" % PAR)
        status, out = self.run_scan()
        self.assertEqual(status, 1, out)
        leaks = [l for l in out.splitlines() if l.startswith("LEAK")]
        offset = len("first line\n") + line.index(TOKEN)
        self.assertEqual(leaks, ['LEAK t/home1/log/tolvex.log:%d securityToken "eyJhbG..." '
                                 '(%d characters)' % (offset, len(TOKEN))])
        self.assertNotIn(TOKEN, out)
        self.assertNotIn(PAR, out)

    def test_every_kind_of_leftover_is_read(self):
        # Binary files, files without a line end, the cloud's received messages, a deployment's
        # stage log (under wd, but not a command's combined output).
        cases = [
            ("t/home/state/db/tolvex.db", b"SQLite format 3\0\x01\x02" + PAR.encode() + b"\0"),
            ("t/home/agent.out", "no line end " + PAR),
            ("t/localcloud-a/received.jsonl", json.dumps({"message": "GET /p/" + PAR}) + "\n"),
            ("t/home/state/commands/wd/dep/stage/stdout", '{"msg": "%s"}\n' % PAR),
        ]
        for rel, data in cases:
            with self.subTest(rel):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                self.plant(("par", PAR))
                self.write("t/home/log/tolvex.log", "clean\n")
                self.write(rel, data)
                status, out = self.run_scan()
                self.assertEqual(status, 1, out)
                self.assertIn("LEAK %s:" % rel, out)

    def test_a_par_passes_only_where_the_protocol_or_the_run_needs_it(self):
        url = "https://127.0.0.1:4443/p/" + PAR + "/n/ns/b/bucket/o/out"
        update = json.dumps({"outputContent": {"outputType": "OBJECT_STORAGE_URI",
                                               "outputUri": url}})
        manifest = json.dumps({"deploymentId": "d1", "objectStoragePar": url})
        cases = [
            # (file, content, leak?)
            ("t/localcloud-a/received.jsonl", update + "\n", False),
            ("t/home/state/db/tolvex.db", b"\0\1" + update.encode() + b"\0", False),
            ("t/home/state/commands/wd/c1/script.sh", manifest, False),
            ("t/home/state/commands/content/c1", json.dumps({"text": manifest}), False),
            # The same members anywhere else, or the URL under another member, are leaks.
            ("t/home/log/tolvex.log", "sent " + update + "\n", True),
            ("t/home/state/commands/wd/c1/script.sh", json.dumps({"outputUri": url}), True),
            ("t/localcloud-a/received.jsonl", json.dumps({"sourceUri": url}) + "\n", True),
            ("t/home/state/db/tolvex.db", b"\0" + url.encode(), True),
        ]
        for rel, data, leak in cases:
            with self.subTest(rel=rel, leak=leak):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                self.plant(("par", PAR))
                self.write("t/home/log/x.log", "clean\n")
                self.write(rel, data)
                status, out = self.run_scan()
                self.assertEqual(status, 1 if leak else 0, out)

    def test_clean_leftovers_pass(self):
        self.plant(("par", PAR))
        self.write("t/home/log/tolvex.log", "GET https://objectstorage.localhost:443 (host only)\n")
        status, out = self.run_scan()
        self.assertEqual(status, 0, out)
        self.assertIn("1 planted strings from 1 local cloud runs (par 1)", out)

    def test_nothing_to_scan_fails(self):
        cases = [
            ("no leftovers directory", lambda: shutil.rmtree(self.root), "no leftovers directory"),
            ("no planted strings", lambda: self.write("t/home/log/tolvex.log", "x\n"),
             "no planted strings"),
            ("an empty planted list", lambda: (self.write("t/lc/planted.jsonl", ""),
                                               self.write("t/home/log/tolvex.log", "x\n")),
             "no planted strings"),
            ("only planted lists", lambda: self.plant(("par", PAR)), "no files to scan"),
        ]
        for name, make, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                os.makedirs(self.root)
                make()
                status, out = self.run_scan()
                self.assertEqual(status, 1, out)
                self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
