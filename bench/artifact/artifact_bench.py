#!/usr/bin/python3
"""Helpers of bench/artifact/run.sh: the artifact's content, tree digests, the agent's timing from
its main log and the local cloud's request log, and the table.

Usage (run with /usr/bin/python3; ADDRESSES is the local cloud's addresses file):
  make-tree DIR BYTES         a folder whose tar.gz is about BYTES: binaries (random), base64 text,
                              log lines, zero-filled files, 2000 small source files
  tree-sums DIR               one SHA-256 over every regular file's path and SHA-256, in path order
  log-marks LOG               the agent's artifact phase from its main log (microsecond stamps):
                              {"total": "Downloading artifacts" to "Download artifact(s)
                              succeeded", "written": to the store's "downloadded ... to ..." line,
                              "checkExpand": from that line to the end}
  request-seconds ADDRESSES SINCE_SEQ OP
                              the seconds the local cloud spent on the OP requests after SINCE_SEQ
  agent-result FINAL_JSON     "ok" when the command (ctl wait's view) SUCCEEDED, else its state and
                              message
  row KEY=VALUE ...           one table row as a JSON line (a VALUE that is JSON is taken as JSON)
  table ROWS_FILE ARTIFACT_BYTES EXPANDED_BYTES
"""

import base64
import datetime
import hashlib
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "localcloud"))

from zcloud.client import AdminClient, admin_url_from_env  # noqa: E402

MIB = 1 << 20


def write_chunks(path, total, chunk):
    """Writes `total` bytes made by chunk(n) in blocks of at most 1 MiB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = total
        while left > 0:
            data = chunk(min(left, MIB))
            f.write(data[:left])
            left -= len(data[:left])


def log_lines(rng, n):
    out = []
    size = 0
    levels = ("INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR")
    paths = ("/api/v1/orders", "/api/v1/users", "/health", "/api/v2/search", "/static/app.js")
    while size < n:
        line = "2026-12-17T%02d:%02d:%02d.%06dZ %s worker-%d GET %s?id=%d status=%d took=%dms\n" % (
            rng.randrange(24), rng.randrange(60), rng.randrange(60), rng.randrange(10**6),
            rng.choice(levels), rng.randrange(16), rng.choice(paths), rng.randrange(10**7),
            rng.choice((200, 200, 200, 201, 304, 404, 500)), rng.randrange(2000))
        out.append(line)
        size += len(line)
    return "".join(out).encode()


def make_tree(root, target):
    target = int(target)
    rng = random.Random(20261217)
    # Shares of the compressed size: binaries ~60 %, base64 ~25 %, logs ~10 %; zero-filled files
    # and small sources add little.
    binaries = int(target * 0.58)
    for i, offset in enumerate(range(0, binaries, 32 * MIB)):
        write_chunks(os.path.join(root, "bin", "lib%02d.so" % i),
                     min(32 * MIB, binaries - offset), os.urandom)
    b64 = int(target * 0.25 / 0.76)
    write_chunks(os.path.join(root, "data", "blobs.b64"), b64,
                 lambda n: base64.encodebytes(os.urandom(n * 3 // 4 + 3)))
    logs = int(target * 0.10 * 5)
    for i in range(4):
        write_chunks(os.path.join(root, "logs", "app-%d.log" % i), logs // 4,
                     lambda n: log_lines(rng, n))
    for i in range(3):
        write_chunks(os.path.join(root, "images", "disk-%d.img" % i), int(target * 0.02),
                     lambda n: bytes(n))
    words = ("func", "return", "if", "else", "for", "value", "config", "error", "nil", "ctx",
             "request", "string", "int", "map", "list", "client", "server", "handler")
    for i in range(2000):
        text = "".join("%s %s(%s, %d)\n" % (rng.choice(words), rng.choice(words), rng.choice(words),
                                             rng.randrange(1000)) for _ in range(150))
        path = os.path.join(root, "src", "pkg%02d" % (i % 40), "file%04d.go" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def tree_sums(root):
    entries = []
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in files:
            path = os.path.join(top, name)
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(4 * MIB), b""):
                    h.update(block)
            entries.append("%s %s\n" % (os.path.relpath(path, root), h.hexdigest()))
    entries.sort()
    print(hashlib.sha256("".join(entries).encode()).hexdigest(), len(entries))


def stamp(line):
    return datetime.datetime.strptime(line[:26], "%Y/%m/%d %H:%M:%S.%f")


def log_marks(path):
    start = written = None
    with open(path, errors="replace") as f:
        for line in f:
            message = line.rstrip("\n")
            if start is None:
                if message.endswith(": Downloading artifacts"):
                    start = stamp(line)
            elif written is None and ": downloadded " in message:
                written = stamp(line)
            elif message.endswith(": Download artifact(s) succeeded"):
                end = stamp(line)
                print(json.dumps({
                    "total": (end - start).total_seconds(),
                    "written": (written - start).total_seconds() if written else None,
                    "checkExpand": (end - written).total_seconds() if written else None}))
                return
    print("null")


def request_seconds(addresses_file, since, op):
    admin = AdminClient(admin_url_from_env(addresses_file=addresses_file))
    logged = admin.requests(op=op, since=int(since))
    if not logged:
        print("null")
        return
    start = min(r["timeMs"] - r["ms"] for r in logged)
    end = max(r["timeMs"] for r in logged)
    print("%.3f" % ((end - start) / 1000.0))


def agent_result(final_file):
    view = json.load(open(final_file))["command"]
    if view["lifecycleState"] == "SUCCEEDED":
        print("ok")
        return
    final = [u for u in view["updates"] if u["lifecycleState"] != "IN_PROGRESS"]
    body = final[-1]["body"]["outputContent"] if final else {}
    print("%s: %s" % (view["lifecycleState"], body.get("message", "")))


def row(*pairs):
    out = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        try:
            out[key] = json.loads(value)
        except ValueError:
            out[key] = value
    print(json.dumps(out))


def table(rows_file, artifact_bytes, expanded_bytes):
    artifact_bytes, expanded_bytes = int(artifact_bytes), int(expanded_bytes)
    print("artifact %.1f MiB, expanded %.1f MiB" % (artifact_bytes / MIB, expanded_bytes / MIB))
    rows = [json.loads(line) for line in open(rows_file) if line.strip()]
    head = ("client", "total s", "download s", "written s", "check + expand s", "MiB/s",
            "agent CPU s", "agent peak RSS MB (idle)", "result")
    lines = [head]

    def secs(v):
        return "%.2f" % v if isinstance(v, (int, float)) else "-"

    for r in rows:
        marks = r.get("marks") or {}
        total = r.get("totalSeconds", marks.get("total"))
        download = r.get("downloadSeconds")
        written = r.get("writtenSeconds", marks.get("written"))
        if "checkSeconds" in r:
            rest = "%s + %s" % (secs(r["checkSeconds"]), secs(r["expandSeconds"]))
        else:
            rest = secs(marks.get("checkExpand"))
        lines.append((r["label"], secs(total), secs(download), secs(written), rest,
                      "%.0f" % (artifact_bytes / MIB / total) if isinstance(total, (int, float))
                      and total > 0 else "-",
                      secs(r.get("cpuSeconds")), r.get("rss", "-"), r["result"]))
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main(argv):
    commands = {"make-tree": (make_tree, 2), "tree-sums": (tree_sums, 1),
                "log-marks": (log_marks, 1), "request-seconds": (request_seconds, 3),
                "agent-result": (agent_result, 1), "table": (table, 3)}
    if argv and argv[0] == "row":
        return row(*argv[1:])
    if not argv or argv[0] not in commands or len(argv) - 1 != commands[argv[0]][1]:
        raise SystemExit(__doc__)
    commands[argv[0]][0](*argv[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
