#!/usr/bin/python3
"""Scans what the end-to-end tests left behind for the secrets the local cloud handed out.

Usage: leftovers_scan.py ROOT

Under ROOT each test left its local clouds' data directories (planted.jsonl: every secret the
cloud handed out, one {"kind", "value"} per line; received.jsonl: every acknowledgement, execution
update and request the services received) and its agents' homes (state root, log directory,
temporary directory, output capture, config.yml). No planted string may appear in any of those
files, except in a command's own output file (<state root>/commands/wd/<command>/stdout: what the
script itself printed), and a pre-authenticated URL where ALLOWED below lets it stand (the
places where the protocol or the run needs the URL itself). Each finding is printed as file, byte offset and kind of secret, with a
short prefix of the value only.

Exit status: 0 when nothing leaked; 1 on a leak, or when there was nothing to scan (no file or no
planted string: a scan that cannot find anything proves nothing); 2 on an error (a file that
could not be read).

The files are read as streams by `grep -F` (one pass over each file for all the strings).
"""

import json
import os
import re
import subprocess
import sys
import tempfile

PLANTED = "planted.jsonl"
# A command's combined output, as the agent's state layout names it.
COMMAND_OUTPUT = re.compile(r"(^|/)commands/wd/[^/]+/stdout$")
PREFIX = 6
BATCH = 200  # files per grep run

# Where a pre-authenticated URL may stand, and why: the places where the protocol or the run
# needs the URL itself. Each allowance names the files and the JSON member the URL must be the
# value of (the match is the token right after "<member>": "https://<host>/p/", possibly inside
# an escaped JSON string). Everything else is a leak.
ALLOWED = [
    # An execution update gives the service the output location it handed out (the update's
    # wire format); the final report is stored as sent, so that a retry resends it unchanged.
    (re.compile(r"(^|/)(received\.jsonl|db/tolvex\.db(-wal)?)$"), "par", "outputUri"),
    # A deployment's manifest is stored as the command's content and read back by the run;
    # its stage log's upload URL is part of it.
    (re.compile(r"(^|/)commands/(content/[^/]+|wd/[^/]+/script\.sh)$"), "par", "objectStoragePar"),
]
CONTEXT = 300  # bytes read before a match to see which member it is the value of


def allowed(path, rel, offset, kind):
    """Whether the match at offset in path stands where ALLOWED lets it."""
    for files, allowed_kind, member in ALLOWED:
        if kind != allowed_kind or not files.search(rel):
            continue
        start = max(0, offset - CONTEXT)
        with open(path, "rb") as f:
            f.seek(start)
            before = f.read(offset - start).decode("utf-8", "replace")
        pattern = r'\\?"%s\\?": ?\\?"https?://[^"/\\]+/p/$' % re.escape(member)
        if re.search(pattern, before):
            return True
    return False


def read_planted(root):
    """value -> kind, from every planted.jsonl under root; and the files read."""
    planted = {}
    files = []
    for dirpath, _, names in os.walk(root):
        if PLANTED not in names:
            continue
        path = os.path.join(dirpath, PLANTED)
        files.append(path)
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                entry = json.loads(line)
                value = entry["value"]
                # One line per pattern for grep: a value with a line feed is cut at it (no
                # planted kind has one).
                value = value.split("\n", 1)[0]
                if value:
                    planted.setdefault(value, entry["kind"])
    return planted, files


def files_to_scan(root):
    """(path, skipped command outputs): every regular file under root but the planted lists
    and commands' own output files. Links are not followed."""
    scan = []
    skipped = 0
    for dirpath, dirnames, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if name == PLANTED or not os.path.isfile(path) or os.path.islink(path):
                continue
            if COMMAND_OUTPUT.search(rel):
                skipped += 1
                continue
            scan.append(path)
    return scan, skipped


def grep(patterns_file, paths):
    """(path, offset, matched value) of every match; raises OSError when grep fails."""
    found = []
    for i in range(0, len(paths), BATCH):
        batch = paths[i:i + BATCH]
        proc = subprocess.run(
            ["grep", "-F", "-a", "-o", "-b", "-H", "-Z", "-f", patterns_file, "--"] + batch,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if proc.returncode not in (0, 1):
            raise OSError("grep failed (%d): %s" % (proc.returncode,
                                                   proc.stderr.decode("utf-8", "replace")))
        for line in proc.stdout.split(b"\n"):
            if not line:
                continue
            path, _, rest = line.partition(b"\0")
            offset, _, value = rest.partition(b":")
            found.append((path.decode("utf-8", "replace"), int(offset),
                          value.decode("utf-8", "replace")))
    return found


def scan(root, out=sys.stdout):
    """Prints the findings and a summary; the exit status."""
    if not os.path.isdir(root):
        out.write("leftovers scan: no leftovers directory %s (did the end-to-end tests run?)\n"
                  % root)
        return 1
    planted, planted_files = read_planted(root)
    paths, skipped = files_to_scan(root)
    size = sum(os.path.getsize(p) for p in paths)
    kinds = {}
    for kind in planted.values():
        kinds[kind] = kinds.get(kind, 0) + 1
    out.write("leftovers scan: %d files (%d bytes) under %s, %d command output files skipped; "
              "%d planted strings from %d local cloud runs (%s)\n"
              % (len(paths), size, root, skipped, len(planted), len(planted_files),
                 ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "none"))
    if not paths:
        out.write("leftovers scan: FAILED: no files to scan\n")
        return 1
    if not planted:
        out.write("leftovers scan: FAILED: no planted strings (no local cloud recorded any)\n")
        return 1

    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".patterns",
                                     delete=False) as f:
        patterns_file = f.name
        for value in planted:
            f.write(value + "\n")
    try:
        found = grep(patterns_file, paths)
    except OSError as err:
        out.write("leftovers scan: ERROR: %s\n" % err)
        return 2
    finally:
        os.unlink(patterns_file)

    found = [(path, offset, value) for path, offset, value in found
             if not allowed(path, os.path.relpath(path, root), offset,
                            planted.get(value, "unknown"))]
    for path, offset, value in found:
        out.write("LEAK %s:%d %s \"%s...\" (%d characters)\n"
                  % (os.path.relpath(path, root), offset, planted.get(value, "unknown"),
                     value[:PREFIX], len(value)))
    if found:
        out.write("leftovers scan: FAILED: %d planted strings found in %d files\n"
                  % (len(found), len({p for p, _, _ in found})))
        return 1
    out.write("leftovers scan: no planted string found\n")
    return 0


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: leftovers_scan.py ROOT\n")
        return 2
    return scan(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
