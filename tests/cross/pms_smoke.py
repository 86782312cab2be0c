"""Smoke test of a cross-built velmora run under user-mode emulation (scripts/cross): the
PMS link answers an authenticated check-in and a call-record poll against the private
MariaDB, and refuses a request without credentials. VELMORA_BINARY names a wrapper that
starts the foreign binary under qemu; the rest is the PMS end-to-end test's machinery."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "pms"))
import pms_e2e  # noqa: E402
from pms_e2e import GEN, OK, RELOAD, Velmora, sql  # noqa: E402

setUpModule = pms_e2e.setUpModule
tearDownModule = pms_e2e.tearDownModule


class PmsSmoke(unittest.TestCase):
    def test_checkin_and_call_records(self):
        sql("INSERT INTO t_dial_plan (id, name) VALUES (1,'DialPlanHotel1'),(3,'DialPlanHotel3');"
            "INSERT INTO t_extension_digital VALUES ('101',1);"
            "INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) "
            "VALUES ('H1','101','101','1','1');")
        v = Velmora().wait_http()
        try:
            status, text = v.post("checkin", {"action": "CHKI", "hotel_id": "H1", "extension_id": "101",
                                              "extension_name": "Ann", "name": "Ann", "surname": "Lee",
                                              "cos": "3"})
            self.assertEqual((status, json.loads(text)), (200, OK), text)
            self.assertEqual(sql("SELECT guest_name, cos FROM t_pms_hmobile_room WHERE extension_id='101'"),
                             [["Ann", "3"]])
            self.assertEqual(v.recorded(), [GEN, RELOAD])

            # A long call: duration and cost must survive the 32-bit build's narrower long.
            sql("INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, "
                "duration, bill_rate_id, bill_cost, smdr_status) VALUES ('101','0044','0044','outgoing',"
                "'2038-01-19 03:14:08','t1','4000000000','0','12345678.5000','0');")
            status, text = v.post("getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"})
            self.assertEqual(status, 200, text)
            answer = json.loads(text)
            self.assertEqual(answer["code"], 0, text)
            # The check-in also reported the room's DND as a "D" record.
            calls = [r for r in answer["SMDR"] if r["smdr_type"] == "C"]
            self.assertEqual(len(calls), 1, text)
            record = calls[0]
            self.assertEqual((record["extension_id"], record["datetime"]), ("101", "2038/01/19T03:14:08"), text)
            self.assertEqual(record["data"]["duration"], 4000000000, text)

            status, _ = v.post("getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"}, auth=False)
            self.assertEqual(status, 401)
        finally:
            v.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
