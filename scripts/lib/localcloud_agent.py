#!/usr/bin/python3
"""JSON work for scripts/lib/localcloud_agent.sh: the agent's config.yml for a local cloud, bulk
submits and waits in one process, timings from the cloud's records, and the demo's table.

Usage: localcloud_agent.py ADDRESSES_FILE COMMAND ... (run with /usr/bin/python3)
  config OUT WORKDIR [KEY=VALUE ...]   config.yml for the cloud; state, logs and temp under WORKDIR
  submit-many N TEXT                   submit N inline commands; prints their ids, one a line
  wait-terminal SECONDS ID ...         waits until every command has a terminal state (exit 1 if
                                       the time runs out first; the missing ones on stderr)
  timing ID ...                        JSON: first ack, last final update, wall seconds, counts
  table LABELS_FILE                    the demo's table; LABELS_FILE lines: ID<TAB>label<TAB>script
"""

import datetime
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "localcloud"))

from zcloud.client import AdminClient, admin_url_from_env  # noqa: E402

TERMINAL = ("SUCCEEDED", "FAILED", "TIMED_OUT", "CANCELED")


def client(addresses_file):
    return AdminClient(admin_url_from_env(addresses_file=addresses_file))


def config(addresses_file, out, workdir, *settings):
    with open(addresses_file) as f:
        addresses = json.load(f)
    values = {
        "logDir": os.path.join(workdir, "log"),
        "stateRoot": os.path.join(workdir, "state"),
        "pluginTmpDir": os.path.join(workdir, "tmp"),
        "metadataAddress": addresses["metadataAddress"],
        "trustedCAFile": addresses["caFile"],
        "pollCommandInterval": "1s",
        "commandExecutionMaxWorkers": "2",
        "sleepScale": "0.02",
    }
    for setting in settings:
        key, sep, value = setting.partition("=")
        if not sep:
            raise SystemExit("config: expected KEY=VALUE, got %r" % setting)
        values[key] = value
    lines = ["%s: %s" % (key, json.dumps(value) if key.endswith(("Dir", "Root", "File")) else value)
             for key, value in values.items()]
    lines.append("endpointOverrides:")
    for service, url in sorted(addresses["endpointOverrides"].items()):
        lines.append("  %s: %s" % (service, url))
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


def submit_many(addresses_file, count, text):
    admin = client(addresses_file)
    for _ in range(int(count)):
        print(admin.submit(text=text)["id"])


def wait_terminal(addresses_file, seconds, *ids):
    admin = client(addresses_file)
    deadline = time.monotonic() + float(seconds)
    for command_id in ids:
        while True:
            left = deadline - time.monotonic()
            # The cloud answers a wait within its own bound; ask again until the deadline.
            answer = admin.wait(command_id, state="terminal", timeout=max(0.0, min(left, 20.0)))
            if answer["matched"]:
                break
            if time.monotonic() >= deadline:
                missing = [i for i in ids if admin.command(i)["lifecycleState"] not in TERMINAL]
                sys.stderr.write("not terminal after %ss: %d of %d commands, e.g. %s\n"
                                 % (seconds, len(missing), len(ids), missing[:3]))
                sys.exit(1)


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def final_update(view):
    """The accepted update that made the command terminal, or None."""
    for update in view["updates"]:
        if update["status"] == 200 and not update["duplicate"] and \
                update["lifecycleState"] in TERMINAL:
            return update
    return None


def timing(addresses_file, *ids):
    admin = client(addresses_file)
    finals, first_acks, states, updates = [], [], {}, 0
    for command_id in ids:
        view = admin.command(command_id)
        updates += len(view["updates"])
        acks = [a for a in view["acks"] if a["status"] == 200]
        if acks:
            first_acks.append(parse_time(acks[0]["time"]))
        final = final_update(view)
        state = final["lifecycleState"] if final else "none"
        states[state] = states.get(state, 0) + 1
        if final:
            finals.append(parse_time(final["time"]))
    first_ack = min(first_acks) if first_acks else None
    last_final = max(finals) if finals else None
    wall = (last_final - first_ack).total_seconds() if first_ack and last_final else None
    print(json.dumps({"commands": len(ids), "states": states, "updates": updates,
                      "firstAck": first_ack.isoformat() if first_ack else None,
                      "lastFinalUpdate": last_final.isoformat() if last_final else None,
                      "wallSeconds": wall}))


def uploaded(content, objects):
    """For output sent to object storage: where it went and what is stored there (size and the
    head of its SHA-256), or None for inline output. A pre-authenticated URL is shown without
    its credential: only the namespace, bucket and object its path names."""
    kind = content.get("outputType")
    if kind == "OBJECT_STORAGE_TUPLE":
        key = (content.get("namespaceName"), content.get("bucketName"), content.get("objectName"))
        how = "tuple"
    elif kind == "OBJECT_STORAGE_URI":
        path = urllib.parse.urlsplit(content.get("outputUri", "")).path.split("/")
        # /p/<credential>/n/<namespace>/b/<bucket>/o/<object...>
        if len(path) < 9 or path[1] != "p":
            return "by URL: %s" % content.get("outputUri", "")[:8]
        key = (path[4], path[6], urllib.parse.unquote("/".join(path[8:])))
        how = "by URL"
    else:
        return None
    obj = objects.get(key)
    if obj is None:
        return "%s %s: no object" % (how, "/".join(key))
    return "%s %s: %d bytes, sha256 %s…" % (how, shown("/".join(key), 40), obj["size"],
                                            obj["sha256"][:12])


def shown(text, width):
    """A one-line form of `text`: newlines as \\n, at most `width` characters; a longer text keeps
    its head and its last 8 characters around " … "."""
    flat = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
    if len(flat) <= width:
        return flat
    return flat[:width - 11] + " … " + flat[-8:]


def table(addresses_file, labels_file):
    admin = client(addresses_file)
    objects = {(o["namespace"], o["bucket"], o["object"]): o for o in admin.objects()}
    rows = [("command", "script", "updates seen by the service", "exit", "output",
             "message")]
    with open(labels_file) as f:
        for line in f:
            command_id, label, script = line.rstrip("\n").split("\t")
            view = admin.command(command_id)
            seen = [u["lifecycleState"] for u in view["updates"]
                    if u["status"] == 200 and not u["duplicate"]]
            # Interim reports repeat IN_PROGRESS; show each run of a state once, with a count.
            runs = []
            for state in seen:
                if runs and runs[-1][0] == state:
                    runs[-1][1] += 1
                else:
                    runs.append([state, 1])
            seen_text = " > ".join(s if n == 1 else "%s x%d" % (s, n) for s, n in runs) or "none"
            final = final_update(view)
            content = final["body"].get("outputContent", {}) if final else {}
            text = content.get("text")
            output = "-" if text is None else "%d chars: %s" % (len(text), shown(text, 50))
            stored = uploaded(content, objects)
            if stored is not None:
                output = stored
            rows.append((label, shown(script, 40), seen_text,
                         str(content.get("exitCode", "-")), output, content.get("message", "-")))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for n, row in enumerate(rows):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
        if n == 0:
            print("  ".join("-" * w for w in widths) + "  " + "-" * len(row[-1]))


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    addresses_file, command, args = argv[1], argv[2], argv[3:]
    handlers = {"config": config, "submit-many": submit_many, "wait-terminal": wait_terminal,
                "timing": timing, "table": table}
    if command not in handlers:
        sys.exit(__doc__)
    handlers[command](addresses_file, *args)


if __name__ == "__main__":
    main(sys.argv)
