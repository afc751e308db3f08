"""Reads the outputs that bench/report.sh collected in one directory and prints one markdown
table of their figures, each row with the command that reproduces it.

Usage: python3 bench/report.py OUT
"""

import json
import os
import re
import sys


class Outputs:
    def __init__(self, directory):
        self.directory = directory

    @staticmethod
    def file(name):
        """The file of benchmark `name`'s standard output; `name.err` is its standard error."""
        return name if name.endswith(".err") else name + ".txt"

    def text(self, name):
        with open(os.path.join(self.directory, self.file(name)), encoding="utf-8") as f:
            return f.read()

    def find(self, name, pattern):
        match = re.search(pattern, self.text(name), re.M)
        if not match:
            raise SystemExit("%s: no line matches %r" % (self.file(name), pattern))
        return match.groups()

    def table(self, name, first_cell):
        """The rows of a table printed by a benchmark (cells apart by two or more spaces) whose
        header row starts with first_cell, as dicts by header."""
        lines = self.text(name).splitlines()
        for i, line in enumerate(lines):
            if line.startswith(first_cell + "  "):
                head = re.split(r"\s{2,}", line.strip())
                rows = {}
                for row in lines[i + 2:]:
                    if not row.strip():
                        break
                    cells = re.split(r"\s{2,}", row.strip())
                    rows[cells[0] + "/" + cells[1]] = dict(zip(head, cells))
                return rows
        raise SystemExit("%s: no table headed %r" % (self.file(name), first_cell))


def idle_row(out, mode):
    rss, cpu, share, threads = out.find(
        "idle_" + mode, r"peak RSS ([\d.]+) MB, CPU (\d+) ms \(([\d.]+)% of one core\), (\d+) threads")
    return ("idle, %s mode, 30 s with nothing to do" % mode,
            "peak RSS %s MB, CPU %s ms (%.2f %% of a core), %s threads" % (rss, cpu, float(share), threads),
            "", "bash bench/idle/idle_agent.sh 30 %s" % mode)


def store_rows(out):
    data = json.loads(out.text("store"))
    by_name = {b["name"]: b for b in data["benchmarks"]}

    def per_second(name):
        return by_name[name]["items_per_second"]

    def micros(name):
        return by_name[name]["real_time"]

    command = "build/bench/store/bench_store"
    threads = [n for n in by_name if n.startswith("BM_HeaderUpdateThreads")][0]
    return [
        ("store: queue put (one synchronous transaction)",
         "%.0f /s (%.0f µs each)" % (per_second("BM_QueuePut/real_time"), micros("BM_QueuePut/real_time")),
         "", command),
        ("store: header update (re-read, change, write)",
         "%.0f /s; 4 threads at once %.0f /s in all" % (
             per_second("BM_HeaderUpdate/real_time"), per_second(threads)),
         "", command),
        ("store: batch read of 5 / 100 queued keys",
         "%.0f µs / %.0f µs" % (micros("BM_BatchRead/5/real_time"), micros("BM_BatchRead/100/real_time")),
         "", command),
    ]


def upload_rows(out):
    (size,) = out.find("upload.err", r"^(\d+) bytes")
    gib = int(size) / 2**30
    t = out.table("upload", "client")

    def cell(key):
        r = t[key]
        if r["result"] != "ok":
            raise SystemExit("upload row %s: %s" % (key, r["result"]))
        return r

    def agent(key):
        r = cell(key)
        return "%s MiB/s (%s s, %s parts), agent CPU %s s, peak RSS %s MB" % (
            r["MiB/s"], r["upload s"], r["parts"], r["CPU s"], r["peak RSS MB"])

    def curl(key, label):
        r = cell(key)
        return "%s: %s MiB/s (%s s), CPU %s s" % (label, r["MiB/s"], r["upload s"], r["CPU s"])

    par_parts = [k for k in t if k.startswith("curl parts") and k.endswith("/PAR")][0]
    signed_parts = [k for k in t if k.endswith("/signed")][0]
    command = "bench/upload/run.sh build/plugins/tolvex/cmd/main/tolvex"
    return [
        ("output upload, %.0f GiB, pre-authenticated URL" % gib, agent("agent/PAR"),
         "%s; %s" % (curl("curl -T/PAR", "`curl -T`"), curl(par_parts, par_parts.split("/")[0])),
         command),
        ("output upload, %.0f GiB, signed API (multipart)" % gib, agent("agent/tuple"),
         curl(signed_parts, signed_parts.split("/")[0]), command),
    ]


def artifact_row(out):
    size, expanded = out.find("artifact", r"artifact ([\d.]+) MiB, expanded ([\d.]+) MiB")
    t = out.table("artifact", "client")
    for key, r in t.items():
        if r["result"] != "ok":
            raise SystemExit("artifact row %s: %s" % (key, r["result"]))
    agent = [r for k, r in t.items() if k.startswith("agent/")][0]
    peer = [r for k, r in t.items() if k.startswith("curl")][0]
    return ("artifact: download, SHA-256 check, expand (%s MiB tar.gz, %s MiB expanded)" % (size, expanded),
            "%s s (%s MiB/s), agent CPU %s s, peak RSS %s MB" % (
                agent["total s"], agent["MiB/s"], agent["agent CPU s"], agent["agent peak RSS MB (idle)"]),
            "`curl -o` + `sha256sum` + `tar xzf`: %s s (%s MiB/s; download %s s, check + expand %s s)" % (
                peer["total s"], peer["MiB/s"], peer["download s"], peer["check + expand s"]),
            "bench/artifact/run.sh build/plugins/tolvex/cmd/main/tolvex")


def main(directory):
    out = Outputs(directory)
    rows = [idle_row(out, "cli"), idle_row(out, "plugin")]

    first, median, low, high = out.find(
        "startup", r"first poll: first start (\d+) ms; later starts median (\d+) ms \(min (\d+), max (\d+)\)")
    rows.append(("start-up to the first poll (exec to the request's arrival)",
                 "%s ms median (%s-%s ms); %s ms on an empty state root" % (median, low, high, first),
                 "", "bash bench/startup/first_poll.sh 6"))

    (count,) = out.find("command_cpu", r"^(\d+) trivial commands")
    (states,) = out.find("command_cpu", r"final states: ([^;]+);")
    (per_command,) = out.find("command_cpu", r"-> ([\d.]+) ms per command")
    (bash_ms,) = out.find("command_cpu", r"bash processes \(cutime\+cstime\): ([\d.]+) ms")
    (hwm,) = out.find("command_cpu", r"VmHWM\): ([\d.]+) MB")
    (rate,) = out.find("command_cpu", r"-> ([\d.]+) commands/s")
    rows.append(("agent CPU per command (%s commands `true`: %s)" % (count, states),
                 "%s ms; peak RSS %s MB; %s commands/s (paced by polling)" % (per_command, hwm, rate),
                 "the commands' own bash: %s ms each" % bash_ms,
                 "bash bench/command/command_cpu.sh %s" % count))

    rows.extend(store_rows(out))
    rows.extend(upload_rows(out))
    rows.append(artifact_row(out))

    (size,) = out.find("big_output", r"writing \d+ bytes \(([\d.]+) GiB\)")
    idle_rss, idle_hwm = out.find("big_output", r"idle agent: VmRSS ([\d.]+) MB, VmHWM ([\d.]+) MB")
    low, high, hwm, over = out.find(
        "big_output", r"min ([\d.]+), max ([\d.]+) MB; VmHWM after ([\d.]+) MB \(([+-][\d.]+) MB over idle\)")
    (read,) = out.find("big_output", r"the agent itself read (\d+) bytes")
    (state,) = out.find("big_output", r"the service received: (\w+)")
    rows.append(("peak RSS with a %s GiB output (reported %s)" % (size, state),
                 "VmHWM %s MB (%s MB over idle %s MB); VmRSS %s-%s MB while it ran; the agent read %.1f MB" % (
                     hwm, over, idle_hwm, low, high, int(read) / 1e6),
                 "", "bash bench/command/big_output.sh"))

    about = out.text("about")
    print("\n".join("    " + line for line in about.strip().splitlines()))
    print()
    print("| figure | tolvex | peer, same run | command |")
    print("|---|---|---|---|")
    for figure, agent, peer, command in rows:
        print("| %s | %s | %s | `%s` |" % (figure, agent, peer or "", command))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
