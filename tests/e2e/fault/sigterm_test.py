#!/usr/bin/env python3
"""SIGTERM while the real binary is busy: concurrent PMS requests in flight and AMI events
streaming in. The process ends with status 0 after logging "Exiting"."""
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_common as fc  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402

EVENTS = [
    {"Event": "ContactStatus", "EndpointName": "7301", "ContactStatus": "Reachable",
     "URI": "sip:7301@198.51.100.31:5060"},
    {"Event": "DeviceStateChange", "Device": "PJSIP/7301", "State": "INUSE"},
    {"Event": "Newchannel", "Channel": "PJSIP/7301-00000001", "Exten": "7302", "Context": "macro-stdexten",
     "Linkedid": "1700000000.1", "Uniqueid": "1700000000.1", "CallerIDNum": "7301"},
    {"Event": "BridgeEnter", "BridgeUniqueid": "b-1", "Channel": "PJSIP/7301-00000001",
     "Context": "macro-stdexten", "Linkedid": "1700000000.1", "Exten": "7302"},
    {"Event": "Hangup", "Channel": "PJSIP/7301-00000001", "Linkedid": "1700000000.1", "Cause": "16"},
]


class Sigterm(unittest.TestCase):
    def test_sigterm_under_load_exits_0_after_exiting(self):
        db = fc.Database("sigterm")
        self.addCleanup(db.close)
        db.seed_hotel()
        db.add_calls(1, 200)
        ami = FakeAmiProcess(user=fc.AMI_USER, secret=fc.AMI_SECRET)
        self.addCleanup(ami.close)
        server = fc.Server(db, ami_port=ami.ami_port)
        self.addCleanup(server.stop)
        ami.wait("logins", 1, timeout=60)

        stop, answered = threading.Event(), [0]

        def stream_events():
            while not stop.is_set():
                ami.cmd({"cmd": "events", "events": EVENTS * 40})

        streamer = threading.Thread(target=stream_events, daemon=True)
        streamer.start()

        def pms_client(i):
            while not stop.is_set():
                body = ({"action": "GET_SMDR", "hotel_id": fc.HOTEL} if i % 3 == 0 else
                        {"action": "DND", "hotel_id": fc.HOTEL, "extension_id": fc.ROOMS[i % 20], "active": True})
                try:
                    server.post("/char-pmslink/" + ("getsmdr" if i % 3 == 0 else "dnd"), body, timeout=20)
                    answered[0] += 1
                except OSError:
                    pass  # the process is going away

        clients = [threading.Thread(target=pms_client, args=(i,), daemon=True) for i in range(60)]
        for t in clients:
            t.start()
        fc.wait_until(lambda: answered[0] >= 60, 60, "the load to get going")
        fc.wait_until(lambda: fc.redis_get("extension-contact-addr_delay-7301") != "", 30, "events to be consumed")
        time.sleep(1)  # let the load run a while before the signal
        self.assertTrue(server.alive())

        server.proc.send_signal(signal.SIGTERM)
        try:
            rc = server.proc.wait(30)
        finally:
            stop.set()
        self.assertEqual(rc, 0, server.logs()[-3000:])
        err = server.v.stderr()
        self.assertIn("msg=Exiting", err)
        self.assertRegex(server.root.read("log/info.log"), r'msg="Exiting"')
        for t in clients + [streamer]:
            t.join(30)


if __name__ == "__main__":
    fc.binary_from_argv()
    if not fc.services_present():
        print("skipped: needs the private services of scripts/test")
        sys.exit(0)
    unittest.main(verbosity=2)
