#!/usr/bin/env python3
"""The real binary while its peers go away: MariaDB stopped mid-run (PMS requests answer
error envelopes, the process stays up, and requests succeed again once MariaDB is back,
without a restart) and Redis restarted (the cache is written again once it is back). Runs
alone: it stops the services every other test uses."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_common as fc  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402


def services(cmd):
    subprocess.run([os.environ["VELMORA_SERVICES"], cmd, os.environ["VELMORA_TEST_SERVICES_DIR"]], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)


class ServicesRestart(unittest.TestCase):
    def setUp(self):
        self.db = fc.Database("restart")
        self.addCleanup(self.db.close)
        self.db.seed_hotel()
        self.ami = FakeAmiProcess(user=fc.AMI_USER, secret=fc.AMI_SECRET)
        self.addCleanup(self.ami.close)
        self.server = fc.Server(self.db, ami_port=self.ami.ami_port)
        self.addCleanup(self.server.stop)
        self.ami.wait("logins", 1, timeout=60)
        self.pid = self.server.proc.pid

    def dnd(self, active):
        return self.server.post("/char-pmslink/dnd", {"action": "DND", "hotel_id": fc.HOTEL,
                                                      "extension_id": fc.ROOMS[1], "active": active}, timeout=60)

    def test_mariadb_stopped_mid_run(self):
        self.assertEqual(self.dnd(True)[1]["code"], 0)
        services("mysql-stop")
        try:
            for active in (False, True):
                status, body = self.dnd(active)
                self.assertEqual(status, 200)
                self.assertEqual((body["code"], body["data"]), (400, None), body)
                self.assertTrue(body["message"], body)
            self.assertTrue(self.server.alive())
        finally:
            services("mysql-start")
        # Back without a restart: the pool replaces its broken connections by itself.
        fc.wait_until(lambda: self.dnd(False)[1]["code"] == 0, 60, "requests to succeed again")
        self.assertEqual(self.server.proc.pid, self.pid)
        self.assertTrue(self.server.alive())
        self.assertEqual(self.db.sql(f"select dnd from t_pms_hmobile_room where extension_id='{fc.ROOMS[1]}'"),
                         [["0"]])

    def contact(self, exten):
        self.ami.event({"Event": "ContactStatus", "EndpointName": exten, "ContactStatus": "Reachable",
                        "URI": f"sip:{exten}@198.51.100.{int(exten) % 200}:5060"})

    def test_redis_restarted(self):
        # The start-up sync empties the mirror before it asks for the contacts: a write that
        # came before that would be wiped, and this one is never sent again.
        self.ami.wait("actions", 1, timeout=30, action="PJSIPShowContacts")
        self.contact("7401")
        fc.wait_until(lambda: fc.redis_get("extension-contact-addr_delay-7401") != "", 20, "the first cache write")
        services("redis-stop")
        try:
            self.contact("7402")  # lost with Redis; must not stall the event intake
            time.sleep(0.5)
            self.assertTrue(self.server.alive())
        finally:
            services("redis-start")
        # Events after the restart are written again (the first may meet the stale connection).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and fc.redis_get("extension-contact-addr_delay-7403") == "":
            self.contact("7403")
            time.sleep(0.5)
        self.assertNotEqual(fc.redis_get("extension-contact-addr_delay-7403"), "", "cache writes did not resume")
        self.assertTrue(self.server.healthy())
        self.assertEqual(self.server.proc.pid, self.pid)


if __name__ == "__main__":
    fc.binary_from_argv()
    if not fc.services_present() or not os.environ.get("VELMORA_SERVICES") or \
            not os.environ.get("VELMORA_TEST_SERVICES_DIR"):
        print("skipped: needs the private services of scripts/test")
        sys.exit(0)
    unittest.main(verbosity=2)
