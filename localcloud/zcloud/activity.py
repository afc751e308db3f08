"""What a client did over time, for checks of its pacing: when it polled, and how many commands it
had running at once.

A command counts as running from its first accepted IN_PROGRESS update until its first accepted
update in a terminal state (a command reported terminal without IN_PROGRESS never counts). The
largest number running at once since the record was last cleared is `maxInProgress`.
"""

import collections

from .commands import TERMINAL

POLL_SERVICES = ("commands", "iaas", "devcommands")
RECORD_SIZE = 10000


class Activity:
    """Callers hold the cloud's lock."""

    def __init__(self):
        self.polls = collections.deque(maxlen=RECORD_SIZE)
        self.events = collections.deque(maxlen=RECORD_SIZE)
        self.running = {}  # command id -> time (ms) its run opened
        self.executions = collections.OrderedDict()  # command id -> record, in opening order
        self.max_in_progress = 0

    def poll(self, entry):
        """Notes a poll request (from the request log entry; every outcome counts)."""
        self.polls.append({"seq": entry["seq"], "timeMs": entry["timeMs"],
                           "startMs": entry["timeMs"] - entry["ms"],
                           "service": entry["service"], "status": entry["status"],
                           "commands": entry.get("commands")})

    def update(self, seq, time_ms, command_id, state):
        """Notes an accepted (not duplicate) execution update."""
        if state == "IN_PROGRESS" and command_id not in self.running \
                and command_id not in self.executions:
            self.running[command_id] = time_ms
            self.executions[command_id] = {"commandId": command_id, "openedMs": time_ms,
                                           "closedMs": None, "finalState": None}
            self._event(seq, time_ms, command_id, "open", state)
            self.max_in_progress = max(self.max_in_progress, len(self.running))
        elif state in TERMINAL and command_id in self.running:
            del self.running[command_id]
            record = self.executions[command_id]
            record["closedMs"] = time_ms
            record["finalState"] = state
            self._event(seq, time_ms, command_id, "close", state)

    def _event(self, seq, time_ms, command_id, kind, state):
        self.events.append({"seq": seq, "timeMs": time_ms, "commandId": command_id,
                            "event": kind, "lifecycleState": state,
                            "inProgress": len(self.running)})

    def clear(self):
        """Forgets the polls, events and finished runs; runs still open stay counted."""
        self.polls.clear()
        self.events.clear()
        self.executions = collections.OrderedDict(
            (k, v) for k, v in self.executions.items() if k in self.running)
        self.max_in_progress = len(self.running)

    def view(self):
        times = [p["startMs"] for p in self.polls]
        return {
            "polls": list(self.polls),
            "pollIntervalsMs": [b - a for a, b in zip(times, times[1:])],
            "inProgress": len(self.running),
            "running": sorted(self.running),
            "maxInProgress": self.max_in_progress,
            "events": list(self.events),
            "executions": list(self.executions.values()),
        }
