"""What a local cloud run leaves for a leak scan of its clients.

planted.jsonl: every secret the cloud hands out, one {"kind", "value"} per line, written as it
is made: pre-authenticated request tokens, secret values and contents, security tokens (and
their signatures), the body lines of the instance's private keys. A scan then knows exactly which
strings must never show up in what a client writes or sends.

received.jsonl: what clients told the services, one record per line, as it arrives: every
acknowledgement and execution update (with its body) and every request log entry (a
pre-authenticated request's path left out: it carries the token by design).

Both files are appended to line by line and flushed, so they hold what happened even when the
process is killed.
"""

import json
import os
import threading

PLANTED = "planted.jsonl"
RECEIVED = "received.jsonl"

# Shorter strings would be found by chance; every planted kind is far longer.
MIN_PLANTED = 12
# Private key PEM lines shorter than this (the last one of a body) are not planted.
MIN_KEY_LINE = 40


class Recorder:
    """Appends to planted.jsonl and received.jsonl under `directory` (None: records nothing)."""

    def __init__(self, directory=None):
        self.directory = directory
        self._lock = threading.Lock()
        self._planted = None
        self._received = None
        self._seen = set()
        if directory:
            os.makedirs(directory, exist_ok=True)
            self._planted = open(os.path.join(directory, PLANTED), "a", encoding="utf-8")
            self._received = open(os.path.join(directory, RECEIVED), "a", encoding="utf-8")

    @property
    def enabled(self):
        return self._planted is not None

    def plant(self, kind, value):
        if self._planted is None or not isinstance(value, str) or len(value) < MIN_PLANTED:
            return
        with self._lock:
            if value in self._seen or self._planted.closed:
                return
            self._seen.add(value)
            self._planted.write(json.dumps({"kind": kind, "value": value}, sort_keys=True) + "\n")
            self._planted.flush()

    def plant_key_pem(self, kind, pem):
        """Plants each full body line of a PEM text: whatever form a leak takes (the PEM, its
        body on one line), it holds these lines."""
        for line in pem.splitlines():
            if len(line) >= MIN_KEY_LINE and not line.startswith("-----"):
                self.plant(kind, line)

    def received(self, kind, record):
        if self._received is None:
            return
        line = json.dumps({"kind": kind, "record": record}, sort_keys=True, default=str)
        with self._lock:
            if not self._received.closed:
                self._received.write(line + "\n")
                self._received.flush()

    def close(self):
        with self._lock:
            for f in (self._planted, self._received):
                if f is not None:
                    f.close()
