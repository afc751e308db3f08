"""Stopping a local cloud ends all of its threads, also with requests and connections open."""

import http.client
import socket
import threading
import unittest

import zsigner
from support import LocalCloud
from zcloud.client import AdminClient


class StopTest(unittest.TestCase):
    def test_stop_ends_every_thread_with_requests_in_flight_and_idle_connections(self):
        before = set(threading.enumerate())
        lc = LocalCloud()
        addresses = lc.start()
        try:
            admin = AdminClient(addresses["admin"])
            admin.add_fault(service="imds", op="region", delayMs=600000)
            outcome = {}

            def slow():
                try:
                    outcome["status"] = zsigner.imds_get(addresses, "instance/region").status
                except (http.client.HTTPException, OSError) as err:
                    outcome["error"] = type(err).__name__

            caller = threading.Thread(target=slow)
            caller.start()
            self.assertTrue(admin.wait_requests(in_flight=True, timeout=60)["matched"])

            # A keep-alive connection that stays open after its answer.
            port = int(addresses["metadataAddress"].rsplit(":", 1)[1])
            idle = socket.create_connection(("127.0.0.1", port))
            self.addCleanup(idle.close)
            idle.settimeout(60)
            idle.sendall(b"GET /zvk/v1/instance/regionInfo HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(idle.recv(4096).startswith(b"HTTP/1.1 200"))
        finally:
            lc.stop()
        caller.join(60)
        self.assertFalse(caller.is_alive())
        self.assertEqual(outcome, {"error": "RemoteDisconnected"})
        self.assertEqual(set(threading.enumerate()) - before, set())


if __name__ == "__main__":
    unittest.main()
