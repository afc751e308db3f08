"""Fast polling as the cloud drives it: the metadata flag (on, off, failing), the fastPollingInfo
of poll answers, and the record of poll times and of commands in progress at once."""

import unittest

import zsigner
from support import CloudTestCase
from zcloud.client import AdminError

FLAG = "instance/metadata/tolvex-fast-poll"


class FastPollTest(CloudTestCase):
    def flag_status(self):
        return zsigner.imds_get(self.addresses, FLAG).status

    def test_flag_on_off_and_failing(self):
        steps = (
            (dict(flag="on"), 200, True),
            (dict(flag="off"), 404, False),
            (dict(flag="error"), 500, False),  # the default failing status
            (dict(flag="on"), 200, True),  # on again: the failing rule is gone
            (dict(flag="error", errorStatus=503), 503, True),  # fails whatever the flag
            (dict(flag="error", errorStatus=502), 502, True),  # replaces the previous rule
            (dict(info={"maxParallelCommandsAllowed": 4}), 502, True),  # leaves the flag alone
            (dict(flag="off"), 404, False),
        )
        for fields, status, flag in steps:
            with self.subTest(**fields):
                view = self.admin.set_fast_poll(**fields)
                self.assertEqual(view["flag"], flag)
                self.assertEqual(view["errorStatus"], status if status >= 500 else None)
                self.assertEqual(self.flag_status(), status)
        self.assertEqual([r for r in self.admin.faults() if r.get("op") == "fastPoll"
                          and not r["exhausted"]], [])
        self.assertEqual(self.admin.settings()["fastPoll"], False)

    def test_flag_reads_are_logged_with_their_answer(self):
        self.admin.set_fast_poll(flag="error")
        self.flag_status()
        self.admin.set_fast_poll(flag="on")
        self.flag_status()
        logged = self.admin.requests(service="imds", op="fastPoll")
        self.assertEqual([r["status"] for r in logged[-2:]], [500, 200])

    def test_fast_polling_info_carries_only_what_was_set(self):
        steps = (
            ({"fastPollingIntervalSeconds": 7}, {"fastPollingIntervalSeconds": 7}),
            ({"maxParallelCommandsAllowed": 12},
             {"fastPollingIntervalSeconds": 7, "maxParallelCommandsAllowed": 12}),
            ({"fastPollingIntervalSeconds": None, "fastPollingNoCommandsTimeoutSeconds": 60},
             {"maxParallelCommandsAllowed": 12, "fastPollingNoCommandsTimeoutSeconds": 60}),
            (None, None),
        )
        for info, expected in steps:
            with self.subTest(info=info):
                self.assertEqual(self.admin.set_fast_poll(info=info)["fastPollingInfo"], expected)
                body = self.poll().json()
                self.assertEqual(body.get("fastPollingInfo"), expected)
                self.assertEqual("fastPollingInfo" in body, expected is not None)

    def test_bad_fast_poll_requests_are_refused(self):
        cases = (
            dict(flag="maybe"),
            dict(flag="on", errorStatus=500),
            dict(flag="error", errorStatus=99),
            dict(info={"fastPollingIntervalSeconds": "5"}),
            dict(info={"maxParallelCommandsAllowed": True}),
            dict(info=[5]),
            dict(period=5),
        )
        for fields in cases:
            with self.subTest(**fields):
                with self.assertRaises(AdminError) as caught:
                    self.admin.set_fast_poll(**fields)
                self.assertEqual(caught.exception.status, 400)
        self.assertEqual(self.admin.fast_poll()["fastPollingInfo"], None)


class ActivityTest(CloudTestCase):
    def setUp(self):
        super().setUp()
        self.admin.clear_activity()

    def test_commands_in_progress_at_once(self):
        a, b, c = (self.admin.submit(text="echo %s" % n)["id"] for n in "abc")
        steps = (
            (a, "ACCEPTED", 200, 0),  # accepted is not running yet
            (a, "IN_PROGRESS", 200, 1),
            (b, "IN_PROGRESS", 200, 2),
            (a, "IN_PROGRESS", 200, 2),  # a progress report does not open it again
            (a, "SUCCEEDED", 200, 1),
            (a, "FAILED", 409, 1),  # refused after the final state: nothing changes
            (c, "IN_PROGRESS", 200, 2),
            (b, "FAILED", 200, 1),
            (c, "TIMED_OUT", 200, 0),
        )
        for command_id, state, status, running in steps:
            with self.subTest(command=command_id[-6:], state=state):
                self.assertEqual(self.update(command_id, state).status, status)
                self.assertEqual(self.admin.activity()["inProgress"], running)
        record = self.admin.activity()
        self.assertEqual(record["maxInProgress"], 2)
        self.assertEqual([(e["commandId"], e["event"], e["inProgress"]) for e in record["events"]],
                         [(a, "open", 1), (b, "open", 2), (a, "close", 1), (c, "open", 2),
                          (b, "close", 1), (c, "close", 0)])
        runs = {r["commandId"]: r for r in record["executions"]}
        self.assertEqual({k: r["finalState"] for k, r in runs.items()},
                         {a: "SUCCEEDED", b: "FAILED", c: "TIMED_OUT"})
        for run in runs.values():
            self.assertLessEqual(run["openedMs"], run["closedMs"])

    def test_a_retried_update_counts_once(self):
        command_id = self.admin.submit(text="echo retry")["id"]
        self.assertEqual(self.update(command_id, "IN_PROGRESS", retry_token="t1").status, 200)
        self.assertEqual(self.update(command_id, "SUCCEEDED", retry_token="t2").status, 200)
        # The same final report again (a retry) and the first report again: both duplicates.
        self.assertEqual(self.update(command_id, "SUCCEEDED", retry_token="t2").status, 200)
        self.assertEqual(self.update(command_id, "IN_PROGRESS", retry_token="t1").status, 200)
        record = self.admin.activity()
        self.assertEqual([e["event"] for e in record["events"]], ["open", "close"])
        self.assertEqual((record["inProgress"], record["maxInProgress"]), (0, 1))

    def test_clearing_keeps_what_is_still_running(self):
        first, second = (self.admin.submit(text="echo %d" % n)["id"] for n in (1, 2))
        self.update(first, "IN_PROGRESS")
        self.update(second, "IN_PROGRESS")
        self.update(second, "SUCCEEDED")
        cleared = self.admin.clear_activity()
        self.assertEqual((cleared["inProgress"], cleared["maxInProgress"], cleared["events"]),
                         (1, 1, []))
        self.assertEqual([r["commandId"] for r in cleared["executions"]], [first])
        self.update(first, "SUCCEEDED")
        record = self.admin.activity()
        self.assertEqual((record["inProgress"], record["maxInProgress"]), (0, 1))
        self.assertEqual([(e["commandId"], e["event"]) for e in record["events"]],
                         [(first, "close")])

    def test_poll_times_of_every_outcome(self):
        self.admin.add_fault(service="iaas", op="poll", status=503, times=1)
        statuses = [self.poll().status, self.poll(service="iaas").status, self.poll().status]
        self.assertEqual(statuses, [200, 503, 200])
        record = self.admin.activity()
        polls = record["polls"]
        self.assertEqual([(p["service"], p["status"]) for p in polls],
                         [("commands", 200), ("iaas", 503), ("commands", 200)])
        starts = [p["startMs"] for p in polls]
        self.assertEqual(starts, sorted(starts))
        self.assertEqual(record["pollIntervalsMs"], [b - a for a, b in zip(starts, starts[1:])])
        for p in polls:
            self.assertLessEqual(p["startMs"], p["timeMs"])
        # Other operations of the command service are not polls.
        self.content(self.admin.submit(text="echo x")["id"])
        self.assertEqual(len(self.admin.activity()["polls"]), 3)


if __name__ == "__main__":
    unittest.main()
