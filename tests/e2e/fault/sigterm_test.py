#!/usr/bin/env python3
"""SIGTERM while the real binary is busy: concurrent PMS requests in flight and AMI events
streaming in. The process ends with status 0 after logging "Exiting". A stop drains: a
collection under way is committed with the answer its PMS got, and CRM requests queued at
the signal still go out."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_common as fc  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402

sys.path.insert(0, os.path.join(fc.REPO, "tests/fakes/fake_crm"))
from fake_crm import FakeCrm  # noqa: E402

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


TRANSCRIPT = next(p for p in (os.path.join(fc.REPO, "../shared/ami-transcripts/16-trunk-outbound.txt"),
                              "/work/shared/ami-transcripts/16-trunk-outbound.txt") if os.path.exists(p))


def recorded_call():
    """The events of a real call (Asterisk 22: 1001 calls out over the trunk, answered, ended)."""
    with open(TRANSCRIPT, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    events = []
    for block in text.split("\r\n\r\n"):
        pairs = [line.split(": ", 1) for line in block.split("\r\n") if ": " in line]
        names = {k.lower() for k, _ in pairs}
        if pairs and pairs[0][0] == "Event" and "actionid" not in names:
            events.append(pairs)
    return events


def call_events(i):
    """The recorded call as the i-th call of a burst: every id of it made its own."""
    events = recorded_call()
    ids = {v for e in events for k, v in e if k.lower().endswith(("uniqueid", "linkedid"))}
    return [[[k, f"{v}{i:03d}" if v in ids else v] for k, v in e] for e in events]


class StopDrains(unittest.TestCase):
    def start(self, db, ami_port=None, crm_url="http://127.0.0.1:9"):
        server = fc.Server(db, ami_port=ami_port, crm_url=crm_url)
        self.addCleanup(server.stop)
        return server

    def stop_and_wait(self, server):
        server.proc.send_signal(signal.SIGTERM)
        rc = server.proc.wait(40)
        self.assertEqual(rc, 0, server.logs()[-3000:])

    def test_a_collection_cut_by_the_stop_is_committed_with_the_answer_the_pms_got(self):
        db = fc.Database("sigterm_collect")
        self.addCleanup(db.close)
        db.seed_hotel()
        db.add_calls(1, 150)
        server = self.start(db)
        # A session of our own holds every call row, so the collection's marks, which come
        # after its answer is written, wait until the stop is under way.
        env = dict(os.environ, MYSQL_PWD=os.environ.get("VELMORA_TEST_MYSQL_PASSWORD", ""))
        holder = subprocess.Popen(db._argv(db.name) + ["--unbuffered"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(holder.kill)
        holder.stdin.write("START TRANSACTION; SELECT COUNT(*) FROM t_call_log FOR UPDATE;\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "150")

        got = {}

        def collect():
            got["answer"] = server.post("/char-pmslink/getsmdr", {"action": "GET_SMDR", "hotel_id": fc.HOTEL},
                                        timeout=30)

        pms = threading.Thread(target=collect)
        pms.start()
        fc.wait_until(lambda: "answer" in got, 20, "the collection's answer")
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assertTrue(server.alive(), "the stop did not wait for the collection's marks")
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        rc = server.proc.wait(40)
        pms.join(5)
        self.assertEqual(rc, 0, server.logs()[-3000:])

        status, body = got["answer"]
        self.assertEqual(status, 200)
        delivered = sorted(int(r["data"]["duration"]) for r in body["SMDR"] if r["smdr_type"] == "C")
        self.assertTrue(delivered, body)
        marked = sorted(int(d) for (d,) in db.sql("SELECT duration FROM t_call_log WHERE smdr_status = '1'"))
        self.assertEqual(marked, delivered)

    def slow_dnd(self, server, seconds):
        """A DND request whose PBX script takes `seconds`; returns once the script runs, with
        the request's thread and the dict its answer goes into."""
        started = server.root.file("script-started")
        with open(server.root.file("etc/scripts/setdnd.sh"), "w") as f:
            f.write(f"#!/bin/sh\ntouch {started}\nsleep {seconds}\nexit 0\n")
        got = {}

        def dnd():
            try:
                got["answer"] = server.post("/char-pmslink/dnd", {"action": "DND", "hotel_id": fc.HOTEL,
                                                                  "extension_id": fc.ROOMS[0], "active": True},
                                            timeout=60)
            except OSError as e:
                got["error"] = e

        pms = threading.Thread(target=dnd, daemon=True)
        pms.start()
        fc.wait_until(lambda: os.path.exists(started), 20, "the slow script to start")
        return pms, got

    def test_a_stop_with_a_websocket_and_a_slow_request_open_answers_the_request_and_exits_0(self):
        # The parts go in reverse order only once no thread of the HTTP server or of
        # Socket.IO runs: a WebSocket Socket.IO took over from the HTTP server and a request
        # still on a worker are the two things that could reach a part already gone.
        db = fc.Database("sigterm_open")
        self.addCleanup(db.close)
        db.seed_hotel()
        server = self.start(db)

        ws = fc.WebSocket(server.port, "/socket.io/?EIO=4&transport=websocket")
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        op, opened = ws.recv()
        self.assertTrue(opened.startswith(b"0{"), opened)
        ws.send("40" + json.dumps({"username": fc.API_USER, "password": fc.API_PASS}))
        joined = b""
        while not joined.startswith(b"40"):
            op, joined = ws.recv()
        self.assertIn(b'"sid"', joined)

        pms, got = self.slow_dnd(server, 2)
        began = time.monotonic()
        self.stop_and_wait(server)
        pms.join(5)
        self.assertLess(time.monotonic() - began, 15)
        status, body = got["answer"]
        self.assertEqual(status, 200, body)
        self.assertEqual(body.get("code"), 0, body)
        _, closed = ws.texts_until_closed(5)
        self.assertTrue(closed, "the WebSocket outlived the process")

    def test_a_request_that_outlives_the_drain_does_not_keep_the_process(self):
        db = fc.Database("sigterm_stuck")
        self.addCleanup(db.close)
        db.seed_hotel()
        server = self.start(db)
        self.slow_dnd(server, 40)
        began = time.monotonic()
        self.stop_and_wait(server)
        self.assertLess(time.monotonic() - began, 20)
        self.assertIn("stop: 1 requests cut off by the end of the process", server.logs())

    def test_crm_requests_queued_at_the_stop_are_sent(self):
        db = fc.Database("sigterm_crm")
        self.addCleanup(db.close)
        db.seed_hotel()
        crm = FakeCrm().start()
        self.addCleanup(crm.stop)
        ami = FakeAmiProcess(user=fc.AMI_USER, secret=fc.AMI_SECRET)
        self.addCleanup(ami.close)
        server = self.start(db, ami_port=ami.ami_port, crm_url=crm.url)
        # The feed reads its settings per event: the key it sends goes in now.
        with open(server.root.file("etc/asterisk/corvana.conf"), "a") as f:
            f.write("vtigerApiKey = x-vtiger-api-key\nvtigerApiKeyValue = vt-sigterm\n")
        ami.wait("logins", 1, timeout=60)

        # What one call sends, measured on this very feed, so the count below does not
        # restate the feed's rules.
        ami.must({"cmd": "events", "events": call_events(0)})
        fc.wait_until(lambda: len(crm.requests()) > 0, 20, "the first call's CRM requests")
        time.sleep(1.0)
        per_call = len(crm.requests())
        crm.reset()

        # Each answer is slow, so most of the burst is still queued when the signal comes.
        crm.configure(delay=0.3)
        calls = 20
        ami.must({"cmd": "events", "events": [e for i in range(1, calls + 1) for e in call_events(i)]})
        fc.wait_until(lambda: len(crm.requests()) > 0, 20, "the burst to reach the CRM")
        self.stop_and_wait(server)
        sent = crm.requests()
        self.assertEqual(len(sent), calls * per_call,
                         "queued CRM requests were lost at the stop:\n" + json.dumps([r["target"] for r in sent])[:2000])


if __name__ == "__main__":
    fc.binary_from_argv()
    if not fc.services_present():
        print("skipped: needs the private services of scripts/test")
        sys.exit(0)
    unittest.main(verbosity=2)
