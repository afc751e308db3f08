#!/usr/bin/python3
"""Helpers of bench/upload/run.sh: plain clients that upload a file in parts with curl (one curl
per part, at most PARALLEL at a time, from part files cut beforehand), the upload window read from
the local cloud's request log, and the table.

Usage (run with /usr/bin/python3; ADDRESSES is the local cloud's addresses file):
  par-multipart ADDRESSES URL PARTS_DIR PARALLEL
      multipart upload through a write PAR: create, parts, commit (as a pre-authenticated client)
  signed-multipart ADDRESSES NS BUCKET OBJECT PARTS_DIR PARALLEL
      multipart upload by the signed API as the instance (federated once, before the upload)
  window ADDRESSES SINCE_SEQ
      the object storage requests logged after SINCE_SEQ: first start, last end, bytes, ops
  row KEY=VALUE ...                           one table row as a JSON line (a VALUE that is
                                              JSON is taken as JSON, else as text)
  table ROWS_FILE SIZE                        the table
Both clients print JSON: {"seconds" (create to commit answer), "status" (the commit's),
"parts", "cpuSeconds" (the curls' user+system time)}.
"""

import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "localcloud"))
sys.path.insert(0, os.path.join(ROOT, "localcloud", "tests"))

import zsigner  # noqa: E402
from zcloud.client import AdminClient, admin_url_from_env  # noqa: E402


def addresses_of(path):
    with open(path) as f:
        return json.load(f)


def part_files(parts_dir):
    """The part files in order (cut by split -d: part.00000, part.00001, ...)."""
    return [os.path.join(parts_dir, n) for n in sorted(os.listdir(parts_dir))
            if n.startswith("part.")]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_curls(jobs, parallel):
    """Runs the curl command lines of `jobs` (number -> argv), at most `parallel` at a time;
    number -> the answer's headers (lower-case names), or raises on a failed part."""
    pending = sorted(jobs)
    running = {}
    answers = {}
    while pending or running:
        while pending and len(running) < parallel:
            number = pending.pop(0)
            dump = jobs[number][-1]
            running[number] = (subprocess.Popen(jobs[number][:-1]), dump)
        pid, status = os.wait()
        for number, (proc, dump) in list(running.items()):
            if proc.pid != pid:
                continue
            proc.returncode = os.waitstatus_to_exitcode(status)
            del running[number]
            headers = read_dump(dump)
            if proc.returncode != 0 or headers.get(":status") != "200":
                raise SystemExit("part %d failed: curl status %d, HTTP %s"
                                 % (number, proc.returncode, headers.get(":status")))
            answers[number] = headers
    return answers


def read_dump(path):
    headers = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("HTTP/"):
                headers = {":status": line.split()[1]}
            elif ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
    return headers


def curl_part(url, path, ca, dump, headers=()):
    argv = ["curl", "-sS", "--fail-with-body", "-o", "/dev/null", "--cacert", ca, "-T", path,
            "-D", dump]
    for header in headers:
        argv += ["-H", header]
    return argv + [url, dump]


def par_multipart(addresses_file, url, parts_dir, parallel):
    addresses = addresses_of(addresses_file)
    ca = addresses["caFile"]
    files = part_files(parts_dir)
    cpu0 = children_cpu()
    start = time.monotonic()
    created = zsigner.send(url, "PUT", {"zvk-multipart": "true"}, b"", ca)
    if created.status != 200:
        raise SystemExit("create: HTTP %d %s" % (created.status, created.body[:200]))
    base = url.split("/p/", 1)[0] + created.json()["accessUri"]
    jobs = {n: curl_part(base + str(n), path, ca, os.path.join(parts_dir, "dump.%d" % n))
            for n, path in enumerate(files, 1)}
    run_curls(jobs, parallel)
    commit = zsigner.send(base, "POST", body=b"", ca_file=ca)
    seconds = time.monotonic() - start
    print(json.dumps({"seconds": seconds, "status": commit.status, "parts": len(files),
                      "cpuSeconds": children_cpu() - cpu0}))


def signed_multipart(addresses_file, namespace, bucket, name, parts_dir, parallel):
    from cryptography.hazmat.primitives.asymmetric import rsa

    addresses = addresses_of(addresses_file)
    ca = addresses["caFile"]
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    resp, token = zsigner.federate(addresses, key)
    if token is None:
        raise SystemExit("federation: HTTP %d %s" % (resp.status, resp.body[:200]))
    key_id = "ST$" + token
    host = addresses["objectstorage"]
    files = part_files(parts_dir)
    cpu0 = children_cpu()
    start = time.monotonic()
    created = zsigner.signed("POST", "%s/n/%s/b/%s/u" % (host, namespace, bucket), key_id, key,
                             body={"object": name}, ca_file=ca)
    if created.status != 200:
        raise SystemExit("create: HTTP %d %s" % (created.status, created.body[:200]))
    upload_id = created.json()["uploadId"]
    base = "%s/n/%s/b/%s/u/%s" % (host, namespace, bucket, name)
    jobs = {}
    for n, path in enumerate(files, 1):
        url = "%s?uploadId=%s&uploadPartNum=%d" % (base, upload_id, n)
        # Signed without the body, as object content is: date, (request-target), host.
        signed = zsigner.sign("PUT", url, key_id, key, hash_body=False)
        headers = ["%s: %s" % (k, v) for k, v in signed.items() if k != "host"]
        jobs[n] = curl_part(url, path, ca, os.path.join(parts_dir, "dump.%d" % n), headers)
    answers = run_curls(jobs, parallel)
    body = {"partsToCommit": [{"partNum": n, "etag": answers[n]["etag"]} for n in sorted(answers)]}
    commit = zsigner.signed("POST", "%s?uploadId=%s" % (base, upload_id), key_id, key, body=body,
                            ca_file=ca)
    seconds = time.monotonic() - start
    print(json.dumps({"seconds": seconds, "status": commit.status, "parts": len(files),
                      "cpuSeconds": children_cpu() - cpu0}))


def window(addresses_file, since):
    admin = AdminClient(admin_url_from_env(addresses_file=addresses_file))
    logged = admin.requests(service="objectstorage", since=int(since))
    if not logged:
        print(json.dumps({"requests": 0}))
        return
    starts = [r["timeMs"] - r["ms"] for r in logged]
    ends = [r["timeMs"] for r in logged]
    ops = {}
    for r in logged:
        key = "%s %s" % (r["op"], r["status"])
        ops[key] = ops.get(key, 0) + 1
    parts = sum(n for key, n in ops.items() if key.split()[0] in ("parPutPart", "uploadPart"))
    if not parts:
        parts = sum(n for key, n in ops.items() if key.split()[0] in ("parPut", "putObject"))
    print(json.dumps({"requests": len(logged), "parts": parts,
                      "seconds": (max(ends) - min(starts)) / 1000.0,
                      "bytes": sum(r.get("bytes", 0) for r in logged), "ops": ops}))


def row(*pairs):
    out = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        try:
            out[key] = json.loads(value)
        except ValueError:
            out[key] = value
    print(json.dumps(out))


def table(rows_file, size):
    size = int(size)
    rows = [json.loads(line) for line in open(rows_file) if line.strip()]
    head = ("client", "target", "parts", "upload s", "MiB/s", "client s", "CPU s",
            "peak RSS MB", "result")
    lines = [head]
    for r in rows:
        win = r.get("window") or {}
        seconds = win.get("seconds")
        lines.append((
            r["label"], r["target"], str(r.get("parts", win.get("parts", "-"))),
            "%.2f" % seconds if seconds else "-",
            "%.0f" % (size / 2**20 / seconds) if seconds else "-",
            "%.2f" % r["clientSeconds"] if r.get("clientSeconds") is not None else "-",
            "%.2f" % r["cpuSeconds"] if r.get("cpuSeconds") is not None else "-",
            r.get("rss", "-"), r["result"]))
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main(argv):
    commands = {"par-multipart": (par_multipart, 4), "signed-multipart": (signed_multipart, 6),
                "window": (window, 2), "table": (table, 2)}
    if argv and argv[0] == "row":
        return row(*argv[1:])
    if not argv or argv[0] not in commands or len(argv) - 1 != commands[argv[0]][1]:
        raise SystemExit(__doc__)
    fn, _ = commands[argv[0]]
    args = argv[1:]
    if argv[0] in ("par-multipart", "signed-multipart"):
        args[-1] = int(args[-1])
    fn(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
