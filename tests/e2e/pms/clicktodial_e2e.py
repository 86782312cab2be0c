"""Click-to-dial and wake-up results through the real binary: the Originate that reaches a
fake Asterisk for /pbx/call and for Zoho PhoneBridge's click-to-dial request, the refusals
and the rate limit, the registration request to a fake Zoho, and wake-up results reaching
the PMS once. Run by CTest with the binary as argument."""
import base64
import json
import os
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_ami"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_crm"))
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, sql, wait_until  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402
from fake_crm import FakeCrm  # noqa: E402

TOKEN = "c2d-token-e2e"
NOT_A_NUMBER = '"to": not a number to dial (digits, with an optional leading "+")'


def setUpModule():
    pms_e2e.setUpModule()


def tearDownModule():
    pms_e2e.tearDownModule()


class ClickToDial(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ami = FakeAmiProcess(user="admin", secret="ami-secret-e2e")
        cls.ami.__enter__()
        cls.zoho = FakeCrm()
        cls.zoho.start()
        settings = ("enable = yes\napitype = CRM_zoho\nzohoUrl = %s/zoho\nzohoAccessToken = zoho-access-e2e\n"
                    "zohoClickToDialToken = %s\nzohoClickToDialUri = https://pbx.example/pbx/zoho/clicktodial\n"
                    % (cls.zoho.url, TOKEN))
        cls.v = pms_e2e.Velmora(settings=settings, config_extra={
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(cls.ami.ami_port),
            "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-e2e"}).wait_http()
        cls.ami.wait("logins", 1, timeout=30)
        # Each room phone dials in the context of its class of service; calls go there.
        cls.ami.must({"cmd": "endpoints", "endpoints": {"710%d" % i: "cos-%d" % i for i in range(1, 8)}})
        cls.ami.must({"cmd": "on_action", "action": "Originate",
                      "response": {"Response": "Success", "Message": "Originate successfully queued"}})

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()
        cls.zoho.stop()
        cls.ami.__exit__(None, None, None)

    def setUp(self):
        # A hotel and rooms no other test uses: wake-up results wait in the shared test Redis
        # for a collection of their hotel.
        tables = ["t_pms_hmobile_room", "t_wake_up_call", "t_extension_digital", "t_call_log", "t_pms_charge"]
        sql("".join("TRUNCATE TABLE %s;" % t for t in tables))
        sql("INSERT INTO t_extension_digital VALUES ('7101',1),('7102',1),('7103',1),('7104',1),('7105',1),('7106',1),"
            "('7107',1);"
            "INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) VALUES "
            "('C2D','7101','7101','1','1'),('C2D','7102','7102','1','1'),('C2D','7103','7103','1','1');")
        self.zoho.reset()
        # The limits count per second and per answer time: start every test with a clean slate.
        time.sleep(1.1)

    def request(self, method, path, body=None, headers=None, auth=True):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.v.port, path), data=data, method=method,
                                     headers=headers or {})
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(
                ("%s:%s" % (API_USER, API_PASS)).encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                text = r.read().decode()
                return r.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            return e.code, None

    def originates(self):
        return self.ami.must({"cmd": "actions", "action": "Originate"})["actions"]

    def test_call_sends_one_originate(self):
        before = len(self.originates())
        status, a = self.request("POST", "/pbx/call", {"from": "7101", "to": "+4930123"})
        self.assertEqual(status, 200)
        self.assertEqual(a["code"], 0, a)
        sent = self.originates()[before:]
        self.assertEqual(len(sent), 1)
        got = {k: v for k, v in sent[0].items() if k != "ActionID"}
        self.assertEqual(got, {"Action": "Originate", "Channel": "PJSIP/7101", "Context": "cos-1",
                               "Exten": "+4930123", "Priority": "1", "CallerID": '"+4930123" <+4930123>',
                               "Timeout": "30000", "ChannelId": a["data"]["call_id"], "Async": "true"})

    def test_refusals_send_nothing(self):
        before = len(self.originates())
        cases = [
            ({"from": "999", "to": "123"}, '"from": unknown extension 999'),
            ({"from": "10a", "to": "123"}, '"from": not an extension number'),
            ({"from": "7101", "to": "12 3"}, NOT_A_NUMBER),
            ({"from": "7101", "to": "1+23"}, NOT_A_NUMBER),
            ({"from": "7101", "to": "+"}, NOT_A_NUMBER),
            ({"from": "7101", "to": "*72"}, NOT_A_NUMBER),
            ({"from": "7101", "to": "#123"}, NOT_A_NUMBER),
            ({"from": "", "to": "123"}, '"from": missing'),
            ({"from": "7101"}, '"to": missing'),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                status, a = self.request("POST", "/pbx/call", body)
                self.assertEqual((status, a["code"], a["message"]), (200, 400, message))
        self.assertEqual(len(self.originates()), before)

    def test_rate_limits(self):
        # Extensions no other test calls from: the per-extension count lasts the answer time.
        codes = [self.request("POST", "/pbx/call", {"from": "7104", "to": "20%d" % i})[1]["code"] for i in range(4)]
        self.assertEqual(codes, [0, 0, 0, 400])  # three ringing calls per extension
        time.sleep(1.1)
        answers = [self.request("POST", "/pbx/call", {"from": "710%d" % (5 + i % 3), "to": "30%d" % i})[1]
                   for i in range(6)]
        self.assertEqual([a["code"] for a in answers], [0, 0, 0, 0, 0, 400])  # five a second in all
        self.assertEqual(answers[-1]["message"], "too many calls")

    def test_zoho_receiver(self):
        before = len(self.originates())
        # Without the token, or with a wrong one: refused, nothing sent.
        for headers in [{}, {"authtoken": "wrong"}]:
            status, _ = self.request("POST", "/pbx/zoho/clicktodial", b"tonumber=555&extension=7101",
                                     dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"}),
                                     auth=False)
            self.assertEqual(status, 401)
        self.assertEqual(len(self.originates()), before)
        status, a = self.request("POST", "/pbx/zoho/clicktodial", b"tonumber=%2B49555&extension=7101",
                                 {"authtoken": TOKEN, "Content-Type": "application/x-www-form-urlencoded"}, auth=False)
        self.assertEqual((status, a["code"]), (200, 0), a)
        status, a = self.request("GET", "/pbx/zoho/clicktodial?tonumber=x9&extension=7101&authtoken=" + TOKEN,
                                 auth=False)
        self.assertEqual((a["code"], a["message"]), (400, NOT_A_NUMBER))
        sent = self.originates()[before:]
        self.assertEqual([(o["Channel"], o["Exten"]) for o in sent], [("PJSIP/7101", "+49555")])

    def test_zoho_registration(self):
        status, a = self.request("POST", "/pbx/zoho/clicktodial/registration",
                                 {"zohouser": "z1", "extension": "7101", "uri": "https://pbx.example/pbx/zoho/clicktodial"})
        self.assertEqual((status, a["code"]), (200, 0), a)
        status, a = self.request("DELETE", "/pbx/zoho/clicktodial/registration", {"zohouser": "z1"})
        self.assertEqual((status, a["code"]), (200, 0), a)
        reqs = self.zoho.wait(2)
        self.assertEqual([(r["method"], r["path"]) for r in reqs],
                         [("POST", "/zoho/phonebridge/v3/clicktodial"), ("DELETE", "/zoho/phonebridge/v3/clicktodial")])
        params = dict(reqs[0]["params"])
        self.assertEqual(params["clicktodialuri"], "https://pbx.example/pbx/zoho/clicktodial")
        self.assertEqual(json.loads(params["authorizationparam"]), {"name": "authtoken", "value": TOKEN})
        self.assertEqual(json.loads(params["clicktodialparam"]), [{"name": "extension", "value": "7101"}])
        self.assertEqual(params["zohouser"], "z1")
        self.assertIn(["Authorization", "Bearer zoho-access-e2e"], [list(h) for h in reqs[0]["headers"]])
        self.assertEqual(dict(reqs[1]["params"]), {"zohouser": "z1"})

    def test_wakeup_results_reach_the_pms_once(self):
        sql("INSERT INTO t_wake_up_call (hotel_id, exten, call_date_time, wake_action, wake_uid, wake_time, "
            "smdr_status) VALUES ('C2D','7101','2026-12-15 06:15','S','w1','2026/12/15T06:15:00','1'),"
            "('C2D','7102','2026-12-15 06:15','S','w2','2026/12/15T06:15:00','1');")
        results = [("7101", "ANSWER"), ("7102", "NOANSWER"), ("7103", "CHANUNAVAIL"), ("7101", "BUSY")]
        for room, result in results:
            self.ami.event([["Event", "UserEvent"], ["Channel", "Local/%s@wakeup-dial-00000001;2" % room],
                            ["CallerIDNum", "*411"], ["ConnectedLineNum", room], ["Context", "wakeup-dial"],
                            ["Exten", room], ["UserEvent", "WakeUpStatus"], ["Status", result],
                            ["ResTime", "2026-12-15 06:15:40"]])

        def collect():
            status, a = self.request("POST", "/pbx/char-pmslink/getsmdr", {"action": "GET_SMDR", "hotel_id": "C2D"})
            return [r for r in a["SMDR"] if r["smdr_type"] == "R"]

        got = []
        wait_until(lambda: got.extend(collect()) or len(got) >= 4, 20, "the wake-up results")
        self.assertEqual(sorted((r["extension_id"], r["data"]["result"], r["data"]["wake_uid"], r["datetime"])
                                for r in got),
                         [("7101", "ANSWER", "w1", "2026/12/15T06:15:40"), ("7101", "BUSY", "w1", "2026/12/15T06:15:40"),
                          ("7102", "NOANSWER", "w2", "2026/12/15T06:15:40"),
                          ("7103", "CHANUNAVAIL", "", "2026/12/15T06:15:40")])
        self.assertEqual(collect(), [])


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
