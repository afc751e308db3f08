"""The command service: poll, content, ack, execution updates, delivery states and faults."""

import http.client
import threading
import time
import unittest

from support import API, CloudTestCase


class CommandServiceTest(CloudTestCase):
    def setUp(self):
        super().setUp()
        # Earlier tests' commands must not show up in this test's polls (also when acknowledged
        # ones are listed again).
        for view in self.admin.commands():
            if view["deliveryState"] != "EXPIRED" or view["keepListing"]:
                self.admin.delivery(view["id"], "EXPIRED", keep_listing=False)

    def polled(self, **kw):
        resp = self.poll(**kw)
        self.assertEqual(resp.status, 200, resp.body)
        return resp.json()

    def ids(self, body):
        return [c["instanceAgentCommandId"] for c in body["commands"]]

    def test_delivery_of_one_command(self):
        cmd = self.admin.submit(text="echo hi", timeoutSeconds=60)
        first = self.polled()
        self.assertEqual(self.ids(first), [cmd["id"]])
        info = first["commands"][0]
        self.assertEqual(info["deliveryState"], "VISIBLE")
        self.assertFalse(info["isCanceled"])
        self.assertEqual(set(info), {"instanceAgentCommandId", "timeCreated", "deliveryState",
                                     "timeDeliveryStateUpdated", "isCanceled"})
        self.assertNotIn("pollingOverrideInfo", first)
        self.assertNotIn("fastPollingInfo", first)
        self.assertEqual(self.polled()["commands"][0]["deliveryState"], "PENDING")

        resp = self.ack(cmd["id"], retry_token="t1")
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual(self.polled()["commands"], [])

        content = self.content(cmd["id"])
        self.assertEqual(content.status, 200, content.body)
        self.assertTrue(content.header("etag"))
        body = content.json()
        self.assertEqual(body["content"]["source"]["sourceType"], "TEXT")
        self.assertEqual(body["content"]["source"]["text"], "echo hi")
        self.assertEqual(body["content"]["output"], {"outputType": "TEXT"})
        self.assertEqual(body["executionTimeOutInSeconds"], 60)
        self.assertEqual(body["compartmentId"], self.addresses["compartmentId"])

        for state in ("IN_PROGRESS", "SUCCEEDED"):
            self.assertEqual(self.update(cmd["id"], state, retry_token=state).status, 200)
        view = self.admin.command(cmd["id"])
        self.assertEqual(view["deliveryState"], "ACKED")
        self.assertEqual(view["lifecycleState"], "SUCCEEDED")
        self.assertEqual([a["retryToken"] for a in view["acks"]], ["t1"])
        self.assertEqual([u["lifecycleState"] for u in self.admin.updates(cmd["id"])],
                         ["IN_PROGRESS", "SUCCEEDED"])
        self.assertTrue(self.admin.wait(cmd["id"], state="terminal", timeout=0)["matched"])

    def test_limit_and_order(self):
        ids = [self.admin.submit(text=str(i))["id"] for i in range(3)]
        self.assertEqual(self.ids(self.polled(limit=2)), ids[:2])
        self.assertEqual(self.ids(self.polled(limit=10)), ids)

    def test_poll_parameters_are_checked(self):
        a = self.addresses
        base = API + "/instanceAgentPollCommands?"
        both = "compartmentId=%s&instanceId=%s" % (a["compartmentId"], a["instanceId"])
        cases = [
            ("no compartment", "instanceId=%s" % a["instanceId"], 400, "MissingParameter"),
            ("no instance", "compartmentId=%s" % a["compartmentId"], 400, "MissingParameter"),
            ("limit 0", both + "&limit=0", 400, "InvalidParameter"),
            ("limit text", both + "&limit=x", 400, "InvalidParameter"),
            ("limit twice", both + "&limit=1&limit=2", 400, "InvalidParameter"),
            ("another instance", "compartmentId=%s&instanceId=zrid1.instance.zr1.tac.other"
             % a["compartmentId"], 404, "NotAuthorizedOrNotFound"),
            ("another compartment", "compartmentId=zrid1.compartment.zr1..x&instanceId=%s"
             % a["instanceId"], 404, "NotAuthorizedOrNotFound"),
        ]
        for name, query, status, code in cases:
            with self.subTest(name):
                self.assertServiceError(self.call("GET", base + query), status, code)

    def test_bad_signature_is_401_on_every_operation(self):
        cmd = self.admin.submit(text="x")
        from support import session_key
        import zsigner

        token, _ = self.session()
        ops = [("GET", API + "/instanceAgentPollCommands?compartmentId=a&instanceId=b", None),
               ("GET", API + "/instanceAgentCommands/%s/contentInfo" % cmd["id"], None),
               ("POST", API + "/instanceAgentCommandExecutions/%s/actions/ack" % cmd["id"],
                {"instanceId": self.addresses["instanceId"]}),
               ("PUT", API + "/instanceAgentCommandExecutions/%s" % cmd["id"],
                {"lifecycleState": "SUCCEEDED",
                 "outputContent": {"outputType": "TEXT", "exitCode": 0}})]
        for method, path, body in ops:
            with self.subTest(path=path):
                resp = zsigner.signed(method, self.addresses["commands"] + path, "ST$" + token,
                                      session_key(1), body=body, ca_file=self.ca)
                self.assertServiceError(resp, 401, "NotAuthenticated")
        view = self.admin.command(cmd["id"])
        self.assertEqual((view["acks"], view["updates"], view["contentFetches"]), ([], [], 0))

    def test_override_and_fast_polling_info(self):
        override = {"isDefaultPollingOverridden": True, "pollingIntervalSeconds": 2,
                    "noCommandsTimeoutSeconds": 600}
        fast = {"fastPollingIntervalSeconds": 2, "fastPollingNoCommandsTimeoutSeconds": 9000,
                "maxParallelCommandsAllowed": 20}
        self.admin.set(pollingOverrideInfo=override, fastPollingInfo=fast)
        body = self.polled()
        self.assertEqual(body["pollingOverrideInfo"], override)
        self.assertEqual(body["fastPollingInfo"], fast)

    def test_content_variants(self):
        self.admin.create_bucket("ns", "b")
        cases = [
            (dict(tuple={"namespace": "ns", "bucket": "b", "object": "s.sh"},
                  outputTuple={"namespace": "ns", "bucket": "b", "object": "out"}),
             {"sourceType": "OBJECT_STORAGE_TUPLE", "namespaceName": "ns", "bucketName": "b",
              "objectName": "s.sh"},
             {"outputType": "OBJECT_STORAGE_TUPLE", "namespaceName": "ns", "bucketName": "b",
              "objectName": "out"}),
            (dict(sourceUri="https://example.invalid/p/x", output=None),
             {"sourceType": "OBJECT_STORAGE_URI", "sourceUri": "https://example.invalid/p/x"},
             None),
            (dict(source={"sourceType": "FUTURE", "x": 1}, omitOutput=True),
             {"sourceType": "FUTURE", "x": 1}, "absent"),
        ]
        for request, source, output in cases:
            with self.subTest(source=source["sourceType"]):
                cmd = self.admin.submit(**request)
                content = self.content(cmd["id"]).json()["content"]
                self.assertEqual(content["source"], source)
                if output == "absent":
                    self.assertNotIn("output", content)
                else:
                    self.assertEqual(content["output"], output)
                self.assertNotIn("executionTimeOutInSeconds", self.content(cmd["id"]).json())
        self.assertServiceError(self.content("zrid1.instanceagentcommand.zr1.tac.none"), 404)

    def test_par_source_and_output_urls_are_real(self):
        put = self.admin.put_object("ns", "scripts", "a/b c.sh", b"echo from object\n")
        cmd = self.admin.submit(
            sourceObject={"namespace": "ns", "bucket": "scripts", "object": "a/b c.sh"},
            outputPar={"namespace": "ns", "bucket": "scripts", "prefix": ""})
        content = self.content(cmd["id"]).json()["content"]
        import zsigner

        got = zsigner.send(content["source"]["sourceUri"], ca_file=self.ca)
        self.assertEqual((got.status, got.body), (200, b"echo from object\n"))
        self.assertEqual(put["size"], 17)
        self.assertTrue(content["output"]["outputUri"].endswith("/o/"))

    def test_cancellation_after_ack(self):
        cmd = self.admin.submit(text="sleep 100")
        self.polled()
        self.assertEqual(self.ack(cmd["id"], for_cancel=False).status, 200)
        self.admin.cancel(cmd["id"])
        info = self.polled()["commands"]
        self.assertEqual([(c["instanceAgentCommandId"], c["deliveryState"], c["isCanceled"])
                          for c in info], [(cmd["id"], "PENDING", True)])
        self.assertEqual(self.ack(cmd["id"], for_cancel=True).status, 200)
        self.assertEqual(self.polled()["commands"], [])
        view = self.admin.command(cmd["id"])
        self.assertTrue(view["cancelAcked"])
        self.assertEqual([a["isAckForCancel"] for a in view["acks"]], [False, True])
        self.assertEqual(self.update(cmd["id"], "CANCELED").status, 200)
        summary = [s for s in self.admin.summary() if s["id"] == cmd["id"]]
        self.assertEqual(summary, [{"id": cmd["id"], "deliveryState": "ACKED",
                                    "lifecycleState": "CANCELED", "isCanceled": True, "acks": 1,
                                    "cancelAcks": 1, "updates": 1, "timesListed": 2}])

    def test_cancelled_before_seen_and_cancel_ack_rules(self):
        cmd = self.admin.submit(text="x", canceled=True)
        info = self.polled()["commands"][0]
        self.assertEqual((info["deliveryState"], info["isCanceled"]), ("VISIBLE", True))
        self.assertEqual(self.ack(cmd["id"], for_cancel=True).status, 200)
        self.assertEqual(self.polled()["commands"], [])

        plain = self.admin.submit(text="y")
        self.assertServiceError(self.ack(plain["id"], for_cancel=True), 409, "Conflict")
        # A refused acknowledgement is recorded, not counted.
        self.assertEqual(self.admin.command(plain["id"])["acks"][0]["status"], 409)
        self.assertEqual([(s["acks"], s["cancelAcks"]) for s in self.admin.summary()
                          if s["id"] == plain["id"]], [(0, 0)])
        self.assertServiceError(self.ack(plain["id"], instance_id="zrid1.instance.zr1.tac.o"), 404)
        path = API + "/instanceAgentCommandExecutions/%s/actions/ack" % plain["id"]
        resp = self.call("POST", path, {})
        self.assertServiceError(resp, 400, "MissingParameter")

    def test_forced_delivery_states(self):
        cmd = self.admin.submit(text="x")
        self.admin.delivery(cmd["id"], "ACKED", keep_listing=True)
        self.assertEqual([c["deliveryState"] for c in self.polled()["commands"]], ["ACKED"])
        self.admin.delivery(cmd["id"], "EXPIRED", keep_listing=False)
        self.assertEqual(self.polled()["commands"], [])

    def test_update_bodies_are_validated(self):
        cmd = self.admin.submit(text="x")
        path = API + "/instanceAgentCommandExecutions/%s" % cmd["id"]
        text = {"outputType": "TEXT", "exitCode": 0}
        cases = [
            ("no lifecycleState", {"outputContent": text}),
            ("unknown lifecycleState", {"lifecycleState": "DONE", "outputContent": text}),
            ("no outputContent", {"lifecycleState": "SUCCEEDED"}),
            ("unknown outputType", {"lifecycleState": "SUCCEEDED",
                                    "outputContent": {"outputType": "FILE", "exitCode": 0}}),
            ("no exitCode", {"lifecycleState": "SUCCEEDED",
                             "outputContent": {"outputType": "TEXT"}}),
            ("boolean exitCode", {"lifecycleState": "SUCCEEDED",
                                  "outputContent": {"outputType": "TEXT", "exitCode": True}}),
            ("URI without outputUri", {"lifecycleState": "FAILED", "outputContent": {
                "outputType": "OBJECT_STORAGE_URI", "exitCode": 1}}),
            ("tuple without bucket", {"lifecycleState": "FAILED", "outputContent": {
                "outputType": "OBJECT_STORAGE_TUPLE", "exitCode": 1, "namespaceName": "n",
                "objectName": "o"}}),
            ("message not text", {"lifecycleState": "FAILED", "outputContent": {
                "outputType": "TEXT", "exitCode": 1, "message": 5}}),
            ("another instance", {"lifecycleState": "SUCCEEDED", "outputContent": text,
                                  "instanceId": "zrid1.instance.zr1.tac.other"}),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.assertServiceError(self.call("PUT", path, body), 400, "InvalidParameter")
        self.assertIsNone(self.admin.command(cmd["id"])["lifecycleState"])
        good = {"lifecycleState": "FAILED", "outputContent": {
            "outputType": "OBJECT_STORAGE_TUPLE", "exitCode": 2, "namespaceName": "n",
            "bucketName": "b", "objectName": "o", "message": "m"}}
        self.assertEqual(self.call("PUT", path, good).status, 200)
        self.assertEqual(self.admin.updates(cmd["id"])[-1]["body"], good)

    def test_retried_final_update_counts_once_and_later_ones_conflict(self):
        cmd = self.admin.submit(text="x")
        before = int(time.time() * 1000)
        self.assertEqual(self.update(cmd["id"], "IN_PROGRESS", retry_token="p1").status, 200)
        self.assertEqual(self.update(cmd["id"], "SUCCEEDED", retry_token="r1").status, 200)
        again = self.update(cmd["id"], "SUCCEEDED", retry_token="r1")
        self.assertEqual(again.status, 200)
        self.assertServiceError(self.update(cmd["id"], "FAILED", retry_token="r2"), 409, "Conflict")
        self.assertServiceError(self.update(cmd["id"], "IN_PROGRESS", retry_token="p2"), 409,
                                "Conflict")
        # A progress report retried after the final state is still only a retry.
        self.assertEqual(self.update(cmd["id"], "IN_PROGRESS", retry_token="p1").status, 200)
        after = int(time.time() * 1000)
        updates = self.admin.updates(cmd["id"])
        seq = [u["seq"] for u in updates]
        self.assertEqual(
            [(u["status"], u["final"], u["duplicate"], u["retryOf"], u["afterFinal"])
             for u in updates],
            [(200, False, False, None, False),   # progress
             (200, True, False, None, False),    # the final report
             (200, True, True, seq[1], False),   # its retry: the same retry token
             (409, True, False, None, True),     # a second final report
             (409, False, False, None, True),    # progress after the end
             (200, False, True, seq[0], False)])
        times = [u["timeMs"] for u in updates]
        self.assertEqual(times, sorted(times))
        self.assertTrue(before <= times[0] and times[-1] <= after, (before, times, after))
        self.assertEqual(self.admin.command(cmd["id"])["lifecycleState"], "SUCCEEDED")

    def test_relist_acked_lists_acknowledged_commands_until_their_final_update(self):
        cases = [
            # setting, listed after the ack, listed after progress, listed after the final update
            (False, False, False, False),
            (True, True, True, False),
        ]
        for relist, after_ack, after_progress, after_final in cases:
            with self.subTest(relistAcked=relist):
                self.admin.set(relistAcked=relist)
                cmd = self.admin.submit(text="x")
                self.assertEqual(self.ids(self.polled()), [cmd["id"]])
                self.assertEqual(self.ack(cmd["id"], retry_token="a-%s" % relist).status, 200)
                listed = self.polled()["commands"]
                self.assertEqual(self.ids({"commands": listed}),
                                 [cmd["id"]] if after_ack else [])
                if after_ack:
                    self.assertEqual((listed[0]["deliveryState"], listed[0]["isCanceled"]),
                                     ("ACKED", False))
                self.assertEqual(self.update(cmd["id"], "IN_PROGRESS").status, 200)
                self.assertEqual(self.ids(self.polled()), [cmd["id"]] if after_progress else [])
                self.assertEqual(self.update(cmd["id"], "SUCCEEDED").status, 200)
                self.assertEqual(self.ids(self.polled()), [cmd["id"]] if after_final else [])
                self.assertEqual(self.admin.command(cmd["id"])["deliveryState"], "ACKED")
        with self.assertRaises(Exception):
            self.admin.set(relistAcked="yes")

    def in_background(self, call):
        """Runs `call` on a thread; a function that joins it and gives its answer or error."""
        outcome = {}

        def run():
            try:
                outcome["answer"] = call()
            except (http.client.HTTPException, OSError) as err:
                outcome["error"] = type(err).__name__

        thread = threading.Thread(target=run)
        thread.start()

        def join():
            thread.join(60)
            self.assertFalse(thread.is_alive())
            return outcome

        return thread, join

    def test_held_answer_comes_after_the_request_was_applied(self):
        cmd = self.admin.submit(text="x")
        rule = self.admin.add_fault(service="commands", op="ack", holdMs=1500, times=1)
        started = time.monotonic()
        thread, join = self.in_background(lambda: self.ack(cmd["id"], retry_token="held"))
        # The service has acted while the client still waits for its answer.
        self.assertTrue(self.admin.wait(cmd["id"], min_acks=1, delivery="ACKED", timeout=30)
                        ["matched"])
        self.assertTrue(thread.is_alive())
        outcome = join()
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.assertEqual(outcome["answer"].status, 200)
        log = self.admin.requests(op="ack")[-1]
        self.assertEqual((log["status"], log["heldStatus"], log["fault"]), (200, 200, rule["id"]))
        # times=1: the next ack is answered at once.
        started = time.monotonic()
        self.assertEqual(self.ack(cmd["id"]).status, 200)
        self.assertLess(time.monotonic() - started, 1.5)

    def test_drop_after_applies_the_request_and_loses_the_answer(self):
        cases = [
            # op, hold, the request
            ("update", None, lambda c: self.update(c, "SUCCEEDED", retry_token="final")),
            ("update", 300, lambda c: self.update(c, "SUCCEEDED", retry_token="final")),
            ("ack", None, lambda c: self.ack(c, retry_token="ack")),
        ]
        for op, hold, request in cases:
            with self.subTest(op=op, hold=hold):
                self.admin.clear_faults()
                cmd = self.admin.submit(text="x")
                self.admin.add_fault(op=op, dropAfter=True, holdMs=hold, times=1)
                started = time.monotonic()
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                    request(cmd["id"])
                self.assertGreaterEqual(time.monotonic() - started, (hold or 0) / 1000.0)
                view = self.admin.command(cmd["id"])
                if op == "update":
                    self.assertEqual(view["lifecycleState"], "SUCCEEDED")
                    self.assertEqual([(u["status"], u["final"]) for u in view["updates"]],
                                     [(200, True)])
                    # The client's retry of the lost answer is a retry, not a second report.
                    self.assertEqual(request(cmd["id"]).status, 200)
                    self.assertTrue(self.admin.updates(cmd["id"])[-1]["duplicate"])
                else:
                    self.assertEqual(view["deliveryState"], "ACKED")
                    self.assertEqual([a["status"] for a in view["acks"]], [200])
                log = self.admin.requests(op=op)
                dropped = [r for r in log if r["status"] == 0]
                self.assertEqual(dropped[-1]["heldStatus"], 200)

    def test_a_held_refusal_is_held_too(self):
        cmd = self.admin.submit(text="x")
        self.admin.add_fault(op="ack", holdMs=300, times=1)
        started = time.monotonic()
        self.assertServiceError(self.ack(cmd["id"], for_cancel=True), 409, "Conflict")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.admin.requests(op="ack")[-1]["heldStatus"], 409)

    def test_held_answer_faults_are_checked(self):
        from zcloud.client import AdminError

        bad = [
            {"op": "ack", "holdMs": 100, "status": 500},
            {"op": "ack", "dropAfter": True, "drop": True},
            {"op": "ack", "holdMs": -1},
            {"op": "ack", "holdMs": "100"},
            {"op": "ack", "dropAfter": 1},
            {"op": "ack", "holdMs": 0},
        ]
        for fields in bad:
            with self.subTest(fields=fields):
                with self.assertRaises(AdminError) as caught:
                    self.admin.add_fault(**fields)
                self.assertEqual(caught.exception.status, 400)
        self.assertEqual(self.admin.faults(), [])

    def test_if_match(self):
        cmd = self.admin.submit(text="x")
        etag = self.content(cmd["id"]).header("etag")
        self.assertServiceError(self.update(cmd["id"], "IN_PROGRESS", headers={"if-match": "nope"}),
                                412, "PreconditionFailed")
        resp = self.update(cmd["id"], "IN_PROGRESS", headers={"if-match": etag})
        self.assertEqual(resp.status, 200)

    def test_fallback_port_shares_the_commands(self):
        cmd = self.admin.submit(text="x")
        self.assertEqual(self.ids(self.polled(service="iaas")), [cmd["id"]])
        self.assertEqual(self.ids(self.polled(service="commands")), [cmd["id"]])
        self.assertEqual(self.admin.command(cmd["id"])["timesListed"], 2)

    def test_faults(self):
        self.admin.add_fault(service="commands", op="poll", status=404,
                             code="NotAuthorizedOrNotFound", message="hint", times=1)
        resp = self.poll()
        self.assertServiceError(resp, 404, "NotAuthorizedOrNotFound")
        self.assertEqual(resp.json()["message"], "hint")
        self.assertEqual(self.poll().status, 200)

        self.admin.add_fault(service="commands", op="poll", status=500, skip=1, times=1)
        self.assertEqual([self.poll().status for _ in range(3)], [200, 500, 200])

        self.admin.add_fault(service="commands", op="poll", drop=True, times=1)
        with self.assertRaises(http.client.RemoteDisconnected):
            self.poll()
        self.assertEqual(self.poll(service="commands").status, 200)

        self.admin.add_fault(service="commands", op="poll", status=429)
        self.assertEqual(self.poll(service="iaas").status, 200)
        self.assertServiceError(self.poll(), 429, "TooManyRequests")
        self.admin.clear_faults()

        self.admin.add_fault(op="ack", body={"custom": True}, status=503, times=1)
        cmd = self.admin.submit(text="x")
        resp = self.ack(cmd["id"])
        self.assertEqual((resp.status, resp.json()), (503, {"custom": True}))
        self.assertEqual(self.admin.command(cmd["id"])["acks"], [])

        self.admin.add_fault(op="contentInfo", delayMs=50, times=1)
        self.assertEqual(self.content(cmd["id"]).status, 200)
        rules = self.admin.faults()
        self.assertEqual([(r["applied"], r["exhausted"]) for r in rules], [(1, True), (1, True)])
        log = self.admin.requests(op="contentInfo")
        self.assertEqual(log[-1]["fault"], rules[1]["id"])

    def test_fault_with_a_raw_body_answers_it_unchanged(self):
        from zcloud.client import AdminError

        self.admin.add_fault(op="poll", status=200, rawBody='{"commands": [', times=1)
        resp = self.poll()
        self.assertEqual((resp.status, resp.body), (200, b'{"commands": ['))
        self.assertEqual(self.polled()["commands"], [])
        self.assertEqual([r["applied"] for r in self.admin.faults()], [1])
        self.admin.clear_faults()

        bad = [
            {"op": "poll", "rawBody": "x"},  # no status to answer with
            {"op": "poll", "status": 502, "rawBody": "x", "body": {}},
            {"op": "poll", "status": 502, "rawBody": 1},
        ]
        for fields in bad:
            with self.subTest(fields=fields):
                with self.assertRaises(AdminError) as caught:
                    self.admin.add_fault(**fields)
                self.assertEqual(caught.exception.status, 400)
        self.assertEqual(self.admin.faults(), [])

    def test_wait_returns_when_the_state_is_reached_or_the_time_is_up(self):
        cmd = self.admin.submit(text="x")
        self.assertFalse(self.admin.wait(cmd["id"], state="terminal", timeout=0)["matched"])
        self.update(cmd["id"], "IN_PROGRESS")
        result = self.admin.wait(cmd["id"], state="IN_PROGRESS", min_updates=1, timeout=5)
        self.assertTrue(result["matched"])
        self.assertEqual(result["command"]["lifecycleState"], "IN_PROGRESS")


if __name__ == "__main__":
    unittest.main()
