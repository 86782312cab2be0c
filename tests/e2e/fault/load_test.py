#!/usr/bin/env python3
"""200 concurrent PMS clients against the real binary for a bounded time, half on keep-alive
connections and half opening a connection per request, mixing check-in, DND and SMDR
collection while new call records keep arriving. Every request is answered, every call
record is reported exactly once, and the process's threads and descriptors come back to
their idle level afterwards."""
import collections
import http.client
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_common as fc  # noqa: E402

CLIENTS = 200
SECONDS = float(os.environ.get("VELMORA_FAULT_LOAD_SECONDS", "15"))
SEEDED_CALLS = 300


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = collections.Counter()
        self.ok = collections.Counter()
        self.failures = []
        self.durations = collections.Counter()  # call records seen, by their unique duration

    def add(self, kind, status, body):
        with self.lock:
            self.sent[kind] += 1
            if status == 200 and isinstance(body, dict) and body.get("code") == 0:
                self.ok[kind] += 1
                for rec in body.get("SMDR", []) if kind == "getsmdr" else []:
                    if rec["smdr_type"] == "C":
                        self.durations[rec["data"]["duration"]] += 1
            elif len(self.failures) < 20:
                self.failures.append((kind, status, repr(body)[:300]))


def request_for(rng, room):
    kind = rng.choice(("checkin", "dnd", "dnd", "getsmdr"))
    if kind == "checkin":
        body = {"action": "CHKI", "hotel_id": fc.HOTEL, "extension_id": room, "extension_name": room,
                "name": "Guest", "surname": "Ünïcode", "cos": str(rng.randint(1, 3))}
    elif kind == "dnd":
        body = {"action": "DND", "hotel_id": fc.HOTEL, "extension_id": room, "active": rng.random() < 0.5}
    else:
        body = {"action": "GET_SMDR", "hotel_id": fc.HOTEL}
    return kind, body


def client(server, index, stop, tally):
    rng = random.Random(index)
    keep_alive = index % 2 == 0
    conn = None
    while not stop.is_set():
        kind, body = request_for(rng, fc.ROOMS[index % len(fc.ROOMS)])
        try:
            if conn is None and keep_alive:
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            status, answer = server.post("/char-pmslink/" + kind, body, timeout=60, conn=conn)
        except (OSError, http.client.HTTPException) as e:
            status, answer = None, e
            if conn is not None:
                conn.close()
                conn = None
        tally.add(kind, status, answer)
    if conn is not None:
        conn.close()


class Load(unittest.TestCase):
    def setUp(self):
        self.db = fc.Database("load")
        self.addCleanup(self.db.close)
        self.db.seed_hotel()
        self.db.add_calls(1, SEEDED_CALLS)
        self.server = fc.Server(self.db)
        self.addCleanup(self.server.stop)

    def settled_counts(self, limit):
        """Threads and descriptors once they are at most `limit` (or the last reading)."""
        reading = self.server.counts()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (reading[0] > limit[0] or reading[1] > limit[1]):
            time.sleep(0.2)
            reading = self.server.counts()
        return reading

    def test_every_request_answered_no_record_lost_or_twice_no_leak(self):
        # Warm the pools with a few requests, so that the baseline includes them.
        for _ in range(3):
            self.assertTrue(self.server.healthy())
        base_threads, base_fds = self.server.counts()

        tally, stop = Tally(), threading.Event()
        threads = [threading.Thread(target=client, args=(self.server, i, stop, tally), daemon=True)
                   for i in range(CLIENTS)]
        for t in threads:
            t.start()
        # Call records keep arriving while the collections run.
        next_call, deadline = SEEDED_CALLS + 1, time.monotonic() + SECONDS
        peak = (0, 0)
        while time.monotonic() < deadline:
            self.db.add_calls(next_call, 10)
            next_call += 10
            peak = max(peak, self.server.counts())
            time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join(90)
        self.assertFalse(any(t.is_alive() for t in threads), "a client is still waiting for an answer")
        self.assertTrue(self.server.alive(), self.server.logs()[-3000:])

        total = sum(tally.sent.values())
        print(f"requests: {dict(tally.sent)}, answered: {dict(tally.ok)}, peak threads/fds: {peak}, "
              f"baseline: {(base_threads, base_fds)}")
        self.assertEqual(tally.failures, [])
        self.assertEqual(tally.ok, tally.sent)
        self.assertGreaterEqual(total, CLIENTS, "a client never got going")

        # Collect what is left, then every call record has gone out exactly once.
        for _ in range(100):
            status, body = self.server.post("/char-pmslink/getsmdr", {"action": "GET_SMDR", "hotel_id": fc.HOTEL})
            tally.add("getsmdr", status, body)
            if not any(r["smdr_type"] == "C" for r in body.get("SMDR", [])):
                break
        self.assertEqual(sorted(tally.durations), list(range(1, next_call)), "a call record was lost")
        twice = {d: n for d, n in tally.durations.items() if n != 1}
        self.assertEqual(twice, {}, "call records reported more than once")
        self.assertEqual(self.db.sql("select count(*) from t_call_log where smdr_status <> '1'"), [["0"]])

        # No leak: after an idle grace period the process is back near its idle level
        # (a little slack for pooled database connections and worker threads).
        threads_after, fds_after = self.settled_counts((base_threads + 4, base_fds + 8))
        self.assertLessEqual(threads_after, base_threads + 4, f"threads {base_threads} -> {threads_after}")
        self.assertLessEqual(fds_after, base_fds + 8, f"descriptors {base_fds} -> {fds_after}")
        self.assertTrue(self.server.healthy())


if __name__ == "__main__":
    fc.binary_from_argv()
    if not fc.services_present():
        print("skipped: needs the private services of scripts/test")
        sys.exit(0)
    unittest.main(verbosity=2)
