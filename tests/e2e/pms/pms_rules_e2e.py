"""The hotel's rules through the real binary, whatever the PMS sends: a refused request changes
nothing, an update changes what it names, a check-out leaves nothing that rings, confirmed
batches drain with several pollers, the oldest calls come first and every record names itself.
Run by CTest with the binary as argument."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pms_safety_e2e as base  # noqa: E402
from pms_e2e import OK, sql, wait_until  # noqa: E402
from pms_safety_e2e import add_calls, add_rooms, snapshot  # noqa: E402

setUpModule = base.setUpModule
tearDownModule = base.tearDownModule


def err(message):
    return {"code": 400, "message": message, "data": None}


class HotelRules(base.Base):
    def setUp(self):
        super().setUp()
        add_rooms("H1", ["1101", "1102", "1105"])
        add_rooms("H2", ["2101"])
        sql("INSERT INTO t_extension_digital VALUES ('9997',1);")
        for exten, hotel, name in [("1101", "H1", "Ann"), ("1105", "H1", "Bob"), ("2101", "H2", "Cy")]:
            self.assertEqual(self.answer("checkin", {"action": "CHKI", "hotel_id": hotel, "extension_id": exten,
                                                     "name": name, "surname": "Lee", "language": "EN",
                                                     "cos": "2"}), OK)
        self.v.clear_recorded()

    def test_refused_requests_change_nothing(self):
        wake = {"action": "WAKE", "hotel_id": "H1", "extension_id": "1101", "wake_action": "S", "wake_uid": "w1",
                "wake_time": "2999/03/05T07:30:00"}
        cases = [
            ("move", {"action": "MOVE", "hotel_id": "H1", "extension_id": "1101", "destination_id": "1105"},
             "destination_id 1105 has a guest", None),
            ("move", {"action": "MOVE", "hotel_id": "H2", "extension_id": "2101", "destination_id": "1102"},
             "destination_id 1102 is not a room of hotel_id H2", None),
            ("checkout", {"action": "CHKO", "hotel_id": "H2", "extension_id": "1101"},
             "extension_id 1101 is not a room of hotel_id H2", None),
            ("cos", {"action": "COS", "hotel_id": "H1", "extension_id": "1101", "cos": "7"},
             "dial plan DialPlanHotel7 not found", None),
            ("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "1101"},
             "/etc/scripts/check_dnd_pms.sh failed: exit status 3", "check_dnd_pms.sh"),
            ("cos", {"action": "COS", "hotel_id": "H1", "extension_id": "9997", "cos": "2"},
             "extension_id 9997 is not a room", None),
            ("dnd", {"action": "DND", "hotel_id": "H1", "extension_id": "9997", "active": True},
             "extension_id 9997 is not a room", None),
            ("wakeup", dict(wake, extension_id="9997"), "extension_id 9997 is not a room", None),
            ("wakeup", dict(wake, wake_action="X"), 'wake_action: "X" is neither S (set) nor C (cancel)', None),
            ("wakeup", dict(wake, wake_time="2020/03/05T07:30:00"), "wake_time: 2020/03/05T07:30:00 is in the past",
             None),
        ]
        before = snapshot()
        for route, body, message, failing in cases:
            with self.subTest(route=route, body=body):
                if failing:
                    self.replace_script(failing, "exit 3")
                self.assertEqual(self.answer(route, body), err(message))
                if failing:
                    shutil.copy(os.path.join(self.scripts, failing + ".saved"), os.path.join(self.scripts, failing))
                self.assertEqual(snapshot(), before)

    def test_update_checkout_and_records(self):
        # An update changes what it names.
        self.assertEqual(self.answer("update", {"action": "UPDATE", "hotel_id": "H1", "extension_id": "1101",
                                                "departure": "2024/03/09", "language": ""}), OK)
        self.assertEqual(sql("SELECT guest_name, guest_surname, language, cos, departure_date FROM t_pms_hmobile_room "
                             "WHERE extension_id='1101'"), [["Ann", "Lee", "", "2", "2024/03/09"]])
        # A check-out cancels the room's wake-up calls, and the PMS hears of it.
        wake = {"action": "WAKE", "hotel_id": "H1", "extension_id": "1101", "wake_action": "S", "wake_uid": "w1",
                "wake_time": "2999/03/05T07:30:00"}
        self.assertEqual(self.answer("wakeup", wake), OK)
        self.collect()
        self.v.clear_recorded()
        self.assertEqual(self.answer("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "1101"}), OK)
        self.assertEqual(sql("SELECT wake_action FROM t_wake_up_call"), [["C"]])
        self.assertIn(["set_wakeup_call_pms.sh"], self.v.recorded())
        news = self.collect()["SMDR"]
        self.assertEqual([(r["smdr_type"], r["data"]["wake_type"]) for r in news if r["smdr_type"] == "W"],
                         [("W", "C")])
        # The oldest calls first, each named by its call-log id, the same when delivered again.
        add_calls([("1101", "0044")] * 150)
        first = self.collect(batch="")
        calls = [r for r in first["SMDR"] if r["smdr_type"] == "C"]
        ids = [int(sql("SELECT id FROM t_call_log ORDER BY id LIMIT 1")[0][0]) + i for i in range(100)]
        self.assertEqual([int(r["id"]) for r in calls], ids)
        sql("INSERT INTO t_pms_charge VALUES ('H1','1102','bar','water','0','d'),('H1','1102','bar','water','0','d');")
        again = self.collect(batch="")
        self.assertEqual(again, first)
        after = self.collect(batch=first["batch"])
        charges = [r["id"] for r in after["SMDR"] if r["smdr_type"] == "P"]
        self.assertEqual(len(set(charges)), 2)

    def test_pollers_drain_a_backlog_once(self):
        for pollers in (2, 4):
            with self.subTest(pollers=pollers):
                sql("TRUNCATE TABLE t_call_log;")
                add_calls([("1101", "1102")] * 450)
                expected = sorted(int(r[0]) for r in sql("SELECT id FROM t_call_log"))
                tokens, confirmed = [""] * pollers, []
                last_out = None
                for turn in range(60):
                    p = turn % pollers
                    a = self.collect(batch=tokens[p])
                    if last_out is not None and tokens[p] == last_out["batch"]:
                        confirmed += [int(r["id"]) for r in last_out["SMDR"] if r["smdr_type"] == "C"]
                    last_out, tokens[p] = a, a["batch"]
                    if not a["SMDR"] and not any(r[0] == "0" for r in sql("SELECT smdr_status FROM t_call_log")):
                        break
                self.assertEqual(sorted(confirmed), expected)


if __name__ == "__main__":
    import unittest
    unittest.main(argv=sys.argv[:1], verbosity=2)
