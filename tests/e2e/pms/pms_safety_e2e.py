"""What a hotel's PMS must be able to rely on, through the real binary and MariaDB: no record
lost when it does not get the answer, none delivered twice, no guest wiped by a request that
is answered "success", one room's actions applied one after another, any Unicode text, and
no PMS request waiting behind slow CRM look-ups or another room's slow script.
Run by CTest with the binary as argument."""
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_crm"))
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, OK, sql, wait_until  # noqa: E402

DB = pms_e2e.DB
TABLES = ["t_pms_hmobile_room", "t_wake_up_call", "t_pms_charge", "t_pms_room_status", "t_dial_plan",
          "t_extension_digital", "t_call_log", "t_bill_rate"]


def setUpModule():
    pms_e2e.setUpModule()


def tearDownModule():
    pms_e2e.tearDownModule()


def snapshot():
    return {t: sorted(map(tuple, sql("SELECT * FROM %s" % t))) for t in TABLES}


def add_rooms(hotel, extens):
    values = ",".join("('%s','%s','%s','1','1')" % (hotel, e, e) for e in extens)
    sql("INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) VALUES %s;"
        "INSERT INTO t_extension_digital VALUES %s;" % (values, ",".join("('%s',1)" % e for e in extens)))


def add_calls(pairs):
    """Unreported internal calls (src, dest); each call's duration is its index, to tell them apart."""
    for start in range(0, len(pairs), 200):
        chunk = pairs[start:start + 200]
        sql("INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, duration, "
            "bill_rate_id, bill_cost, smdr_status) VALUES " + ",".join(
                "('%s','%s','%s','internal','2024-03-05 08:00:00','t','%d','0','0.0000','0')" % (s, d, d, start + i)
                for i, (s, d) in enumerate(chunk)) + ";")


def raw_request(port, body, user=API_USER, password=API_PASS):
    import base64
    data = json.dumps(body).encode()
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return ("POST /pbx/char-pmslink/getsmdr HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (token, len(data))).encode() + data


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = pms_e2e.Velmora().wait_http()
        cls.scripts = os.path.join(cls.v.root, "etc/scripts")

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()

    def setUp(self):
        sql("".join("TRUNCATE TABLE %s;" % t for t in TABLES))
        sql("INSERT INTO t_dial_plan (id, name) VALUES (1,'DialPlanHotel1'),(2,'DialPlanHotel2'),(3,'DialPlanHotel3');")
        self.v.clear_recorded()

    def answer(self, route, body):
        status, text = self.v.post(route, body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def collect(self, hotel="H1", **extra):
        a = self.answer("getsmdr", dict({"action": "GET_SMDR", "hotel_id": hotel}, **extra))
        self.assertEqual(a["code"], 0, a)
        return a

    def replace_script(self, name, body):
        path = os.path.join(self.scripts, name)
        saved = path + ".saved"
        if not os.path.exists(saved):
            os.rename(path, saved)
            self.addCleanup(os.replace, saved, path)
        if body is None:
            return
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)


class NothingLost(Base):
    """The PMS that does not get its answer gets the same records at the next collection."""

    def fill(self):
        rooms = ["%d" % (101 + i) for i in range(12)]
        add_rooms("H1", rooms)
        add_calls([(rooms[i % 12], "0044%d" % i) for i in range(100)])
        for r in rooms:
            sql("INSERT INTO t_pms_charge VALUES " + ",".join(
                "('H1','%s','bar','item %d','0','2024/03/05T11:00:00')" % (r, i) for i in range(100)) + ";")

    def assert_all_come_again(self):
        got = self.collect()["SMDR"]
        kinds = [r["smdr_type"] for r in got]
        self.assertEqual((kinds.count("C"), kinds.count("P")), (100, 1200))
        self.assertEqual(self.collect()["SMDR"], [])

    def test_abandoned_collections(self):
        def close_at_once(s):
            s.sendall(raw_request(self.v.port, {"action": "GET_SMDR", "hotel_id": "H1"}))
            s.close()

        def time_out_while_busy(s):
            # The collection waits for a table another session holds; the PMS gives up first.
            holder = subprocess.Popen(
                ["mariadb", "--no-defaults", "-uroot", "--socket=" + os.environ["VELMORA_TEST_MYSQL_SOCKET"],
                 "--batch", "--unbuffered", DB], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holder.stdin.write("LOCK TABLES t_call_log WRITE; SELECT 'held';\n")
            holder.stdin.flush()
            try:
                while "held" not in holder.stdout.readline():
                    pass
                s.sendall(raw_request(self.v.port, {"action": "GET_SMDR", "hotel_id": "H1"}))
                s.settimeout(1.0)
                with self.assertRaises(socket.timeout):
                    s.recv(100)
                s.close()
            finally:
                holder.stdin.write("UNLOCK TABLES;\n")
                holder.stdin.close()
                holder.wait(30)
                holder.stdout.close()

        # A PMS that hangs up after part of the answer is covered only where the operating
        # system still held the rest when it hung up; confirmed batches cover it always.
        for case in [close_at_once, time_out_while_busy]:
            with self.subTest(case.__name__):
                self.setUp()
                self.fill()
                s = socket.socket()
                s.connect(("127.0.0.1", self.v.port))
                case(s)
                self.assert_all_come_again()

    def test_confirmed_batches(self):
        add_rooms("H1", ["101"])
        add_calls([("101", "0044")])
        first = self.collect(batch="")
        self.assertEqual(list(first)[:4], ["code", "description", "SMDR", "batch"])
        self.assertEqual(len(first["SMDR"]), 1)
        # Unconfirmed: the batch comes again, under its own token, and no other collection has it.
        self.assertEqual(self.collect()["SMDR"], [])
        again = self.collect(batch="not-the-token")
        self.assertEqual(again["SMDR"], first["SMDR"])
        self.assertEqual(again["batch"], first["batch"])
        add_calls([("101", "0045")])
        after = self.collect(batch=again["batch"])
        self.assertEqual([r["data"]["connected"] for r in after["SMDR"]], ["0045"])
        self.assertEqual(sql("SELECT smdr_status FROM t_call_log ORDER BY id"), [["1"], ["0"]])
        # A client without the field still gets the plain answer.
        self.assertNotIn("batch", self.collect())


class NoneTwice(Base):
    def run_collectors(self, hotels):
        seen, errors = [], []

        def collector(hotel):
            try:
                for _ in range(60):
                    records = self.collect(hotel)["SMDR"]
                    seen.extend(r["data"]["duration"] for r in records if r["smdr_type"] == "C")
                    if not records:
                        return
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=collector, args=(h,)) for h in hotels]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        return seen

    def test_concurrent_collectors(self):
        rooms = ["%d" % (101 + i) for i in range(10)]
        add_rooms("H1", rooms)
        add_calls([(rooms[i % 10], "0044") for i in range(600)])
        seen = self.run_collectors(["H1", "h1", "H1 ", "h1"])
        self.assertEqual(sorted(seen), list(range(600)))

        self.setUp()
        h2 = ["%d" % (201 + i) for i in range(10)]
        add_rooms("H1", rooms)
        add_rooms("H2", h2)
        add_calls([(rooms[i % 10], h2[i % 10]) for i in range(400)])
        seen = self.run_collectors(["H1", "H2", "h2 "])
        self.assertEqual(sorted(seen), list(range(400)))


class NothingWiped(Base):
    def test_refused_requests_change_nothing(self):
        add_rooms("H1", ["101", "102"])
        guest = {"action": "CHKI", "hotel_id": "H1", "extension_id": "101", "name": "Ann", "cos": "2"}
        self.assertEqual(self.answer("checkin", guest), OK)
        sql("INSERT INTO t_pms_charge VALUES ('H1','101','bar','wine','0','d');"
            "INSERT INTO t_wake_up_call (hotel_id, exten, wake_uid, wake_action) VALUES ('H1','101','w1','S');")
        self.replace_script("setdnd.sh", "exit 3")
        cases = [
            ("move", {"action": "MOVE", "hotel_id": "H1", "extension_id": "101", "destination_id": "101"},
             "destination_id"),
            ("move", {"action": "MOVE", "hotel_id": "H1", "extension_id": "101", "destination_id": "9999"},
             "destination_id 9999"),
            ("move", {"action": "MOVE", "hotel_id": "H1", "extension_id": "101"}, "destination_id"),
            ("move", {"action": "MOVE", "hotel_id": "H1", "extension_id": "101", "destination_id": ""},
             "destination_id"),
            ("wakeup", {"action": "WAKE", "hotel_id": "H1", "extension_id": "101", "wake_action": "S",
                        "wake_uid": "w2", "wake_time": "tomorrow 7am"}, "wake_time"),
            ("dnd", {"action": "DND", "hotel_id": "H1", "extension_id": "101", "active": True},
             "/etc/scripts/setdnd.sh failed: exit status 3"),
        ]
        before = snapshot()
        self.v.clear_recorded()
        for route, body, message in cases:
            with self.subTest(route=route, body=body):
                a = self.answer(route, body)
                self.assertEqual(a["code"], 400, a)
                self.assertIn(message, a["message"])
        self.assertEqual(snapshot(), before)
        self.assertEqual(self.v.recorded(), [])

    def test_failed_script_is_named(self):
        add_rooms("H1", ["101"])
        self.replace_script("check_dnd_pms.sh", None)  # missing
        a = self.answer("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "101"})
        self.assertEqual(a["code"], 400)
        self.assertIn("/etc/scripts/check_dnd_pms.sh failed: exit status 127", a["message"])

    def test_checkout_keeps_uncollected_charges(self):
        add_rooms("H1", ["101"])
        sql("INSERT INTO t_pms_charge VALUES ('H1','101','bar','old','1','d'),('H1','101','bar','new','0','d');")
        self.assertEqual(self.answer("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "101"}), OK)
        got = [r["data"]["article"] for r in self.collect()["SMDR"] if r["smdr_type"] == "P"]
        self.assertEqual(got, ["new"])
        self.assertEqual(self.collect()["SMDR"], [])
        # Billed now, so the next check-out removes it.
        self.assertEqual(self.answer("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "101"}), OK)
        self.assertEqual(sql("SELECT COUNT(*) FROM t_pms_charge"), [["0"]])


class OneRoomAtATime(Base):
    def race(self, bodies):
        results = []
        threads = [threading.Thread(target=lambda r=r, b=b: results.append(self.answer(r, b))) for r, b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [OK] * len(bodies))

    def test_checkin_against_checkout(self):
        add_rooms("H1", ["101"])
        chki = {"action": "CHKI", "hotel_id": "H1", "extension_id": "101", "name": "Ann", "cos": "3"}
        chko = {"action": "CHKO", "hotel_id": "H1", "extension_id": "101"}
        for _ in range(20):
            self.race([("checkin", chki), ("checkout", chko)])
            row = sql("SELECT r.action, r.cos, e.dial_plan_id FROM t_pms_hmobile_room r "
                      "JOIN t_extension_digital e ON e.exten = r.extension_id")
            self.assertIn(row, [[["CHKI", "3", "3"]], [["CHKO", "1", "1"]]])

    def test_one_wakeup_id_is_one_row(self):
        add_rooms("H1", ["101"])
        wake = {"action": "WAKE", "hotel_id": "H1", "extension_id": "101", "wake_action": "S", "wake_uid": "w1",
                "wake_time": "2999/03/05T07:30:00"}
        self.race([("wakeup", wake)] * 8)
        self.assertEqual(sql("SELECT COUNT(*) FROM t_wake_up_call"), [["1"]])


class AnyText(Base):
    def test_characters_beyond_the_basic_plane(self):
        add_rooms("H1", ["101"])
        name, surname = "Zo\u00eb \U0001F600", "\U00020000\u4e2d"
        guest = {"action": "CHKI", "hotel_id": "H1", "extension_id": "101", "name": name, "surname": surname,
                 "cos": "1"}
        self.assertEqual(self.answer("checkin", guest), OK)
        got = sql("SELECT guest_name, guest_surname FROM t_pms_hmobile_room WHERE extension_id='101'")
        self.assertEqual(got, [[name, surname]])
        sql("INSERT INTO t_pms_charge VALUES ('H1','101','bar','Beer \U0001F37A x2','0','d');")
        got = [r["data"]["article"] for r in self.collect()["SMDR"] if r["smdr_type"] == "P"]
        self.assertEqual(got, ["Beer \U0001F37A x2"])
        self.assertEqual(self.collect()["SMDR"], [])

        too_long = dict(guest, surname="x" * 300)
        a = self.answer("checkin", too_long)
        self.assertEqual(a["code"], 400)
        self.assertIn('field "surname"', a["message"])
        self.assertEqual(sql("SELECT guest_surname FROM t_pms_hmobile_room WHERE extension_id='101'"), [[surname]])


class NobodyWaits(Base):
    def timed(self, route, body):
        t0 = time.monotonic()
        a = self.answer(route, body)
        return a, time.monotonic() - t0

    def test_slow_crm_and_slow_scripts(self):
        from fake_crm import FakeCrm
        rooms = ["%d" % (101 + i) for i in range(21)]
        add_rooms("H1", rooms)
        crm = FakeCrm()
        crm.start()
        self.addCleanup(crm.stop)
        crm.configure(delay=5.0, body="[]")
        with open(os.path.join(self.v.root, "etc/asterisk/corvana.conf"), "a") as f:
            f.write("vtigerUrl = %s\nvtigerBasicAuthUser = admin\nvtigerBasicAuthPWD = pw\n" % crm.url)

        def lookup(i):
            try:
                pms_e2e.urllib.request.urlopen(pms_e2e.urllib.request.Request(
                    "http://127.0.0.1:%d/pbx/vtiger/lookup?phone_number=%d" % (self.v.port, i),
                    headers={"Authorization": "Basic " + __import__("base64").b64encode(
                        ("%s:%s" % (API_USER, API_PASS)).encode()).decode()}), timeout=30).read()
            except Exception:  # noqa: BLE001  (the look-ups' own answers are not what is tested)
                pass

        # Check-ins whose PBX script takes 3 s, on twenty rooms.
        self.replace_script("gen_pjsip_conf", "sleep 3")
        pending = [threading.Thread(target=lookup, args=(i,), daemon=True) for i in range(200)]
        pending += [threading.Thread(target=self.answer, daemon=True, args=(
            "checkin", {"action": "CHKI", "hotel_id": "H1", "extension_id": r, "cos": "1"})) for r in rooms[1:]]
        for t in pending:
            t.start()
        wait_until(lambda: len(crm.requests()) >= 100, 20, "look-ups reaching the CRM")
        _, took = self.timed("getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"})
        self.assertLess(took, 2.0)
        _, took = self.timed("wmsg", {"action": "WMSG", "hotel_id": "H1", "extension_id": "101", "active": True})
        self.assertLess(took, 2.0)
        for t in pending:
            t.join(40)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
