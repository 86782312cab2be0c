"""The contract of the HTTP API: one run of the real binary over every route it serves and
every answer each route gives (success, each kind of refusal, sign-in refused, body too
large, a service down), every exchange then checked by check_exchanges.js against the OpenAPI
description the binary serves at /pbx/openapi.json. An answer with a field the description
lacks, without a field it requires, with a value of the wrong type, or with a status it does
not list fails; so does a route the binary serves that the description lacks (the binary's
own route listing, printed at start in debug mode, is the list of routes), and a described
route or answer that the run never saw. Run by CTest with the binary as argument."""
import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# The modules below live in the source tree, which gets no compiled copies of them.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "pms"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "foundation"))
sys.path.insert(0, os.path.join(REPO, "tests", "fakes", "fake_ami"))
sys.path.insert(0, os.path.join(REPO, "tests", "fakes", "fake_crm"))
sys.path.insert(0, os.path.join(REPO, "src", "api", "admin", "openapi"))
import harness  # noqa: E402
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, sql, wait_until  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402
from fake_crm import FakeCrm  # noqa: E402
import yaml_to_json  # noqa: E402

TOKEN = "c2d-token-contract"
NODE = os.environ.get("NODE", "node")
# Failed sign-ins are limited per source address: the refusals of this run come from
# addresses of their own, a few each, and the limit itself from one more.
REFUSED_FROM = ["127.0.0.%d" % i for i in range(20, 40)]
FLOOD_FROM = "127.0.0.41"
# The accounts of the run besides the API account: each opens only its own routes.
ACCOUNTS = {"vtigerAccount": ("vt", "vt-secret"), "zohoAccount": ("zo", "zo-secret")}


def redis_forwarder(port):
    """TCP forwarding to Redis; stop() is Redis gone away (the 503 of /healthz)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    return harness.TcpForwarder(listener, ("127.0.0.1", port))


def setUpModule():
    pms_e2e.setUpModule()


def tearDownModule():
    pms_e2e.tearDownModule()


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Contract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ami = FakeAmiProcess(user="admin", secret="ami-secret-contract")
        cls.ami.__enter__()
        cls.crm = FakeCrm().start()
        cls.redis = redis_forwarder(int(os.environ.get("VELMORA_TEST_REDIS_PORT", "6379")))
        cls.settings = (
            "enable = no\n"
            "vtigerUrl = {crm}/vtiger\nvtigerBasicAuthUser = vt\nvtigerBasicAuthPWD = vt-secret\n"
            "zohoAuthUrl = {crm}/zohoauth\nzohoCode = dev-code\nzohoClientId = client\nzohoClientSecret = csecret\n"
            "zohoRefreshToken = refresh\nzohoUrl = {crm}/zoho\nzohoAccessToken = access\n"
            "zohoBasicAuthUser = zo\nzohoBasicAuthPWD = zo-secret\n"
            "zohoClickToDialToken = {token}\nzohoClickToDialUri = https://pbx.example/pbx/zoho/clicktodial\n"
        ).format(crm=cls.crm.url, token=TOKEN)
        cls.v = pms_e2e.Velmora(settings=cls.settings, config_extra={
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(cls.ami.ami_port),
            "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-contract",
            "redisDBPort": str(cls.redis.port), "amiWithoutCrm": True}).wait_http()
        cls.ami.wait("logins", 1, timeout=30)
        # Click-to-dial calls in the context of the extension's own phone; 1004 has none.
        cls.ami.must({"cmd": "endpoints", "endpoints": {"1001": "room-cos-2", "1002": "room-cos-1",
                                                        "1003": "room-cos-1"}})
        cls.ami.must({"cmd": "on_action", "action": "Originate",
                      "response": {"Response": "Success", "Message": "Originate successfully queued"}})
        cls.corvana = os.path.join(cls.v.root, "etc/asterisk/corvana.conf")
        cls.exchanges = []
        cls.refused = 0

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()
        cls.crm.stop()
        cls.redis.stop()
        cls.ami.__exit__(None, None, None)

    # --- requests ---------------------------------------------------------------------

    def call(self, case, method, path, body=None, auth="api", headers=None, source=None, length=None):
        """One request; the exchange is kept for the check. `auth`: "api", None, or a header."""
        hdrs = dict(headers or {})
        if auth == "api":
            hdrs["Authorization"] = basic(API_USER, API_PASS)
        elif auth:
            hdrs["Authorization"] = auth
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.v.port, timeout=30,
                                          source_address=(source, 0) if source else None)
        try:
            if length is not None:
                # Only the length is sent: the server refuses from the header at once.
                conn.putrequest(method, path)
                for k, v in hdrs.items():
                    conn.putheader(k, v)
                conn.putheader("Content-Length", str(length))
                conn.endheaders()
            else:
                conn.request(method, path, body=data, headers=hdrs)
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
            exchange = {"case": case, "method": method, "path": path.split("?")[0], "status": r.status,
                        "content_type": r.getheader("Content-Type", ""), "body": text,
                        "headers": {k.lower(): v for k, v in r.getheaders()},
                        "request": data.decode("utf-8", "replace") if data and length is None else ""}
        finally:
            conn.close()
        self.exchanges.append(exchange)
        return exchange

    def answer(self, case, method, path, body=None, **kw):
        ex = self.call(case, method, path, body, **kw)
        self.assertEqual(ex["status"], 200, ex)
        return json.loads(ex["body"])

    def refused_signin(self, case, method, path, auth=None, **kw):
        """A request without (or with wrong) credentials, from an address of its own."""
        source = REFUSED_FROM[self.refused // 4 % len(REFUSED_FROM)]
        type(self).refused += 1
        return self.call(case, method, path, auth=auth or basic("nobody", "wrong"), source=source, **kw)

    def settings_without(self, *keys):
        lines = [l for l in self.settings.splitlines() if l.split(" = ")[0] not in keys]
        self.write_settings("\n".join(lines) + "\n")

    def write_settings(self, text):
        with open(self.corvana, "w") as f:
            f.write("[general]\n%susername = %s\npassword = %s\n" % (text, API_USER, API_PASS))
        time.sleep(0.3)  # the settings cache hears of the change through inotify

    def script(self, name, exit_code):
        path = os.path.join(self.v.root, "etc/scripts", name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit %d\n" % exit_code)
        os.chmod(path, 0o755)

    def restore_script(self, name):
        subprocess.run(["install", "-m", "0755", os.path.join(REPO, "tests/fakes/pbx_scripts/record_argv.sh"),
                        os.path.join(self.v.root, "etc/scripts", name)], check=True)

    # --- the run ----------------------------------------------------------------------

    def seed(self):
        tables = ["t_pms_hmobile_room", "t_wake_up_call", "t_pms_charge", "t_pms_room_status", "t_dial_plan",
                  "t_extension_digital", "t_call_log", "t_bill_rate"]
        sql("".join("TRUNCATE TABLE %s;" % t for t in tables))
        sql("INSERT INTO t_dial_plan (id, name) VALUES (1,'DialPlanHotel1'),(2,'DialPlanHotel2'),(3,'DialPlanHotel3');"
            "INSERT INTO t_extension_digital VALUES ('1001',1),('1002',1),('1003',1),('1004',1),('2001',1);"
            "INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) VALUES "
            "('H1','1001','1001','1','1'),('H1','1002','1002','1','1'),('H1','1003','1003','1','1'),"
            "('H2','2001','2001','1','1');"
            "INSERT INTO t_bill_rate (id, bill_unit) VALUES (1,'60');"
            "INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, duration, "
            "bill_rate_id, bill_cost, smdr_status) VALUES "
            "('+4930123456','1001','1001','incoming','2026-12-15 08:00:01','trunk1','42','0','0.0000','0'),"
            "('1001','004930555','004930555','outgoing','2026-12-15 09:10:00','trunk1','75','1','0.1200','0'),"
            "('1002','1003','1003','internal','2026-12-15 09:30:00','','12','0','0.0000','0');"
            "INSERT INTO t_pms_charge (hotel_id, extension_id, charge_type, charge_article, smdr_status, action_date) "
            "VALUES ('H1','1001','MINIBAR','2 water','0','2026/12/15T10:00:00');"
            "INSERT INTO t_pms_room_status (hotel_id, extension_id, room_status, worker_maid_id, smdr_status, "
            "action_date) VALUES ('H1','1002','3','M17','0','2026/12/15T11:00:00');")

    def pms_cases(self):
        p = "/pbx/char-pmslink/"
        guest = {"action": "CHKI", "hotel_id": "H1", "extension_id": "1001", "extension_name": "Ada", "name": "Ada",
                 "surname": "Lovelace", "language": "EN", "level": "1", "arrival": "2026/12/15",
                 "departure": "2026/12/18", "cos": "2"}
        self.assertEqual(self.answer("checkin", "POST", p + "checkin", guest)["code"], 0)
        self.answer("checkin: wrong action", "POST", p + "checkin", dict(guest, action="chki"))
        self.answer("checkin: no dial plan", "POST", p + "checkin", dict(guest, cos="9"))
        self.answer("checkin: not JSON", "POST", p + "checkin", b"action=CHKI")
        self.answer("checkin: value too long", "POST", p + "checkin", dict(guest, surname="x" * 300))
        self.answer("checkin: not an extension", "POST", p + "checkin", dict(guest, extension_id="9997"))
        self.answer("checkin: another hotel's room", "POST", p + "checkin", dict(guest, extension_id="2001"))
        self.answer("update", "POST", p + "update",
                    {"action": "UPDATE", "hotel_id": "H1", "extension_id": "1001", "departure": "2026/12/19", "cos": "2"})
        self.answer("update: wrong action", "POST", p + "update", {"action": "CHKI"})
        self.answer("update: not a room", "POST", p + "update",
                    {"action": "UPDATE", "hotel_id": "H1", "extension_id": "1004", "cos": "2"})
        self.answer("update: another hotel", "POST", p + "update",
                    {"action": "UPDATE", "hotel_id": "H2", "extension_id": "1001", "cos": "2"})
        self.answer("cos", "POST", p + "cos", {"action": "COS", "hotel_id": "H1", "extension_id": "1001", "cos": "3"})
        self.answer("cos: no dial plan", "POST", p + "cos",
                    {"action": "COS", "hotel_id": "H1", "extension_id": "1002", "cos": "7"})
        self.answer("cos: another hotel", "POST", p + "cos",
                    {"action": "COS", "hotel_id": "H2", "extension_id": "1002", "cos": "2"})
        self.answer("dnd", "POST", p + "dnd", {"action": "DND", "hotel_id": "H1", "extension_id": "1001", "active": True})
        self.answer("dnd: active as text", "POST", p + "dnd",
                    {"action": "DND", "hotel_id": "H1", "extension_id": "1001", "active": "yes"})
        self.script("setdnd.sh", 3)
        self.answer("dnd: script fails", "POST", p + "dnd",
                    {"action": "DND", "hotel_id": "H1", "extension_id": "1001", "active": False})
        self.restore_script("setdnd.sh")
        self.answer("dnd: not a room", "POST", p + "dnd",
                    {"action": "DND", "hotel_id": "H1", "extension_id": "9997", "active": True})
        self.answer("wmsg", "POST", p + "wmsg", {"action": "WMSG", "hotel_id": "H1", "extension_id": "1001", "active": True})
        self.answer("wmsg: wrong action", "POST", p + "wmsg", {"action": "DND", "extension_id": "1001"})
        self.answer("wmsg: another hotel", "POST", p + "wmsg",
                    {"action": "WMSG", "hotel_id": "H2", "extension_id": "1001", "active": True})
        wake = {"action": "WAKE", "hotel_id": "H1", "extension_id": "1001", "wake_action": "S", "wake_uid": "w1",
                "wake_time": "2030/01/02T07:30:00"}
        self.assertEqual(self.answer("wakeup", "POST", p + "wakeup", wake)["code"], 0)
        self.answer("wakeup: bad time", "POST", p + "wakeup", dict(wake, wake_time="tomorrow 7:30"))
        self.answer("wakeup: wrong action", "POST", p + "wakeup", dict(wake, action="WAKEUP"))
        self.answer("wakeup: not an object", "POST", p + "wakeup", [wake])
        self.answer("wakeup: in the past", "POST", p + "wakeup", dict(wake, wake_time="2020/01/02T07:30:00"))
        self.answer("wakeup: unknown wake_action", "POST", p + "wakeup", dict(wake, wake_action="X"))
        self.answer("wakeup: not a room", "POST", p + "wakeup", dict(wake, extension_id="9997"))
        self.answer("wakeup: another hotel", "POST", p + "wakeup", dict(wake, hotel_id="H2"))
        # A wake-up result, as the PBX's dialplan reports one, for the collection's R record.
        sql("INSERT INTO t_wake_up_call (hotel_id, exten, call_date_time, wake_action, wake_uid, wake_time, smdr_status,"
            " action_date) VALUES ('H1','1002','2026-12-15 06:15','S','w2','2026/12/15T06:15:00','1','')")
        self.ami.event([["Event", "UserEvent"], ["Channel", "Local/1002@wakeup-dial-00000001;2"],
                        ["CallerIDNum", "*411"], ["ConnectedLineNum", "1002"], ["Context", "wakeup-dial"],
                        ["Exten", "1002"], ["UserEvent", "WakeUpStatus"], ["Status", "ANSWER"],
                        ["ResTime", "2026-12-15 06:15:40"]])
        records = []
        def collect():
            a = self.answer("getsmdr", "POST", p + "getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"})
            records.extend(a["SMDR"])
            return any(r["smdr_type"] == "R" for r in records)
        wait_until(collect, 20, "the wake-up result in a collection")
        self.assertEqual({r["smdr_type"] for r in records}, {"C", "P", "S", "W", "D", "R"}, records)
        # The panel's picture while rooms are occupied, with a phone's state in the mirror.
        self.ami.event([["Event", "ExtensionStatus"], ["Exten", "1001"], ["Context", "ext-local"],
                        ["Hint", "PJSIP/1001,CustomPresence:1001"], ["Status", "0"], ["StatusText", "Idle"]])
        wait_until(lambda: self.answer("panel state: occupied", "GET", "/pbx/panel/state?hotel_id=H1")["data"]["rooms"][0]
                   ["status"] is not None, 10, "the extension status in the panel state")
        first = self.answer("getsmdr: confirming, first", "POST", p + "getsmdr",
                            {"action": "GET_SMDR", "hotel_id": "H1", "batch": ""})
        self.answer("getsmdr: confirming, next", "POST", p + "getsmdr",
                    {"action": "GET_SMDR", "hotel_id": "H1", "batch": first["batch"]})
        self.answer("getsmdr: no hotel", "POST", p + "getsmdr", {"action": "GET_SMDR"})
        self.answer("getsmdr: unknown hotel", "POST", p + "getsmdr", {"action": "GET_SMDR", "hotel_id": "H9"})
        self.answer("getsmdr: wrong action", "POST", p + "getsmdr", {"action": "GETSMDR", "hotel_id": "H1"})
        self.answer("getsmdr: batch not a text", "POST", p + "getsmdr",
                    {"action": "GET_SMDR", "hotel_id": "H1", "batch": 1})
        move = {"action": "MOVE", "hotel_id": "H1", "extension_id": "1001", "destination_id": "1003"}
        a = self.answer("move", "POST", p + "move", move)
        self.assertEqual(a["code"], 0, a)
        self.answer("move: no destination", "POST", p + "move", dict(move, destination_id=""))
        self.answer("move: to itself", "POST", p + "move", dict(move, destination_id="1001"))
        self.answer("move: not a room", "POST", p + "move", dict(move, extension_id="1003", destination_id="9997"))
        self.answer("move: into another hotel", "POST", p + "move", dict(move, extension_id="1003", destination_id="2001"))
        self.answer("move: into a guest's room", "POST", p + "move", dict(move, extension_id="1002", destination_id="1003"))
        self.answer("move: from another hotel", "POST", p + "move",
                    dict(move, hotel_id="H2", extension_id="1003", destination_id="1001"))
        self.answer("checkout", "POST", p + "checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "1003"})
        self.answer("checkout: wrong action", "POST", p + "checkout", {"action": "CHECKOUT", "extension_id": "1003"})
        self.answer("checkout: not a room", "POST", p + "checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "9997"})
        self.script("check_dnd_pms.sh", 2)
        self.answer("checkout: script fails", "POST", p + "checkout",
                    {"action": "CHKO", "hotel_id": "H1", "extension_id": "1002"})
        self.restore_script("check_dnd_pms.sh")

    def click_to_dial_cases(self):
        c = self.answer("call", "POST", "/pbx/call", {"from": "1001", "to": "+4930123456"})
        self.assertEqual(c["code"], 0, c)
        for name, body in [("missing", {"from": "1001"}), ("unknown extension", {"from": "1009", "to": "123"}),
                           ("not a number", {"from": "1001", "to": "12 3"}), ("not JSON", b"from=1001")]:
            self.answer("call: " + name, "POST", "/pbx/call", body)
        self.answer("call: no endpoint context", "POST", "/pbx/call", {"from": "1004", "to": "+4930123456"})
        self.write_settings(self.settings + "clickToDialAllow = 0049, +49\n")
        self.answer("call: not an allowed number", "POST", "/pbx/call", {"from": "1001", "to": "+4430123456"})
        self.write_settings(self.settings + "clickToDialPerHour = 0\n")
        self.answer("call: over the hourly limit", "POST", "/pbx/call", {"from": "1002", "to": "+4930123456"})
        self.write_settings(self.settings)
        form = {"Content-Type": "application/x-www-form-urlencoded", "authtoken": TOKEN}
        time.sleep(1.1)  # the per-second limit of click-to-dial
        a = self.answer("zoho click-to-dial: form", "POST", "/pbx/zoho/clicktodial",
                        b"tonumber=%2B4930123456&extension=1002", auth=None, headers=form)
        self.assertEqual(a["code"], 0, a)
        self.answer("zoho click-to-dial: query", "GET",
                    "/pbx/zoho/clicktodial?tonumber=004930123456&extension=1003&authtoken=" + TOKEN, auth=None)
        self.answer("zoho click-to-dial: query, refused", "GET",
                    "/pbx/zoho/clicktodial?tonumber=x9&extension=1002&authtoken=" + TOKEN, auth=None)
        self.answer("zoho click-to-dial: form, refused", "POST", "/pbx/zoho/clicktodial",
                    b"tonumber=%2A72&extension=1002", auth=None, headers=form)
        self.refused_signin("zoho click-to-dial: wrong token", "GET",
                            "/pbx/zoho/clicktodial?tonumber=1&extension=1002", headers={"authtoken": "wrong"})
        self.refused_signin("zoho click-to-dial: no token", "POST", "/pbx/zoho/clicktodial",
                            b"tonumber=1&extension=1002", headers={"Content-Type": form["Content-Type"]})
        self.crm.configure(status=200, body='{"status":"success"}')
        reg = "/pbx/zoho/clicktodial/registration"
        self.assertEqual(self.answer("registration", "POST", reg, {"zohouser": "4000000012345", "extension": "1001"})["code"], 0)
        self.assertEqual(self.answer("withdrawal", "DELETE", reg, {"zohouser": "4000000012345"})["code"], 0)
        self.answer("registration: bad extension", "POST", reg, {"zohouser": "z", "extension": "10a"})
        self.crm.configure(status=400, reason="Bad Request", body='{"code":"INVALID_DATA"}')
        self.answer("registration: zoho refuses", "POST", reg, {"zohouser": "z", "extension": "1001"})
        self.answer("withdrawal: zoho refuses", "DELETE", reg, {"zohouser": "z"})
        self.crm.configure(status=200, reason="OK", body='{"success":true}')

    def crm_cases(self):
        self.crm.configure(status=200, body='[{"id":"12x7","firstname":"Ada","phone":"4930"}]')
        self.answer("vtiger lookup", "GET", "/pbx/vtiger/lookup?id=1&phone_number=%2B4930")
        self.answer("vtiger lookup: id not a number", "GET", "/pbx/vtiger/lookup?id=x&phone_number=4930")
        self.crm.configure(status=200, body='{"access_token":"1000.a","refresh_token":"1000.r","expires_in":3600}')
        self.answer("zoho gettoken", "POST", "/pbx/zoho/gettoken")
        self.crm.configure(status=401, reason="Unauthorized", body='{"error":"invalid_code"}')
        self.answer("zoho refresh-token (zoho refuses; relayed)", "POST", "/pbx/zoho/refresh-token")
        self.settings_without("vtigerBasicAuthPWD", "zohoCode", "zohoRefreshToken", "zohoUrl")
        self.answer("vtiger lookup: not set", "GET", "/pbx/vtiger/lookup?phone_number=4930")
        self.answer("zoho gettoken: not set", "POST", "/pbx/zoho/gettoken")
        self.answer("zoho refresh-token: not set", "POST", "/pbx/zoho/refresh-token")
        self.answer("registration: not set", "POST", "/pbx/zoho/clicktodial/registration", {"extension": "1001"})
        self.answer("withdrawal: not set", "DELETE", "/pbx/zoho/clicktodial/registration", {"zohouser": "z"})
        self.write_settings(self.settings)

    def other_cases(self):
        self.answer("panel state", "GET", "/pbx/panel/state?hotel_id=H1")
        self.answer("panel state: unknown hotel", "GET", "/pbx/panel/state?hotel_id=H9")
        self.call("status", "GET", "/pbx/status")
        self.call("metrics", "GET", "/metrics")
        self.call("healthz", "GET", "/healthz", auth=None)
        served = self.call("openapi", "GET", "/pbx/openapi.json")
        # The binary carries the description of this tree.
        self.assertTrue(json.loads(served["body"]) == yaml_to_json.load(os.path.join(REPO, "docs/openapi.yaml")),
                        "the binary carries another description than docs/openapi.yaml: rebuild it")

    def front_door_cases(self):
        """The answers every route shares, for each operation that describes them."""
        doc = yaml_to_json.load(os.path.join(REPO, "docs/openapi.yaml"))
        ops = [(m.upper(), p, op["responses"]) for p, item in doc["paths"].items()
               for m, op in item.items() if isinstance(op, dict) and "responses" in op]
        ops_security = {(m.upper(), p): op.get("security") for p, item in doc["paths"].items()
                        for m, op in item.items() if isinstance(op, dict) and "responses" in op}
        for method, path, responses in ops:
            if "401" in responses:
                ex = self.refused_signin("sign-in refused", method, path)
                self.assertIn(ex["status"], (401, 429), ex)
            if "413" in responses:
                self.call("body too large", method, path, length=2 << 20)
            if "403" in responses and (method != "GET" or path == "/pbx/zoho/clicktodial"):
                # A browser's cross-site request: refused before the credentials are looked at.
                ex = self.call("cross-site", method, path, b"{}" if method != "GET" else None, headers={
                    "Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site", "authtoken": TOKEN})
                self.assertEqual(ex["status"], 403, ex)
            # Each account the operation names opens it; any other account is refused with 403.
            security = ops_security[(method, path)]
            named = {name for s in (doc.get("security", []) if security is None else security) for name in s}
            if named and "apiAccount" not in named:
                # The token route: basic credentials, the API account's too, open nothing there.
                ex = self.call("basic credentials on the token route", method, path,
                               b"tonumber=1&extension=1002" if method != "GET" else None, headers={
                                   "Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual(ex["status"], 401, ex)
            for scheme, (user, password) in ACCOUNTS.items():
                if "apiAccount" not in named:
                    continue
                ex = self.call("account " + scheme, method, path, b"{}" if method != "GET" else None,
                               auth=basic(user, password))
                if scheme in named:
                    self.assertEqual(ex["status"], 200, ex)
                else:
                    self.assertEqual(ex["status"], 403, ex)
        # Redis gone: /healthz answers 503, the status and the panel say so.
        self.redis.stop()
        wait_until(lambda: self.call("healthz: redis down", "GET", "/healthz", auth=None)["status"] == 503, 20,
                   "the 503 of /healthz")
        wait_until(lambda: not json.loads(self.call("status: redis down", "GET", "/pbx/status")["body"])["redis"]
                   ["reachable"], 10, "the status of a Redis gone")
        self.call("panel state: redis down", "GET", "/pbx/panel/state")
        # Last, from an address of its own: failed sign-ins past the limit, then every route
        # from that address (429 where the server limits sign-ins).
        for _ in range(12):
            self.call("sign-in flood", "GET", "/pbx/status", auth=basic("nobody", "wrong"), source=FLOOD_FROM)
        for method, path, responses in ops:
            if "429" in responses:
                self.call("after the flood", method, path, b"{}" if method != "GET" else None,
                          auth=basic("nobody", "wrong"), source=FLOOD_FROM)

    def routes(self):
        wait_until(lambda: "http addr:" in self.v.output(), 10, "the route listing")
        out = self.v.output()
        found = []
        for line in out.splitlines():
            if line.startswith("[HTTP-debug] "):
                method, path = line[len("[HTTP-debug] "):].split()
                found.append((method, path))
        self.assertTrue(found, out)
        return found

    def test_every_route_and_answer_is_described(self):
        self.seed()
        routes = self.routes()
        self.pms_cases()
        self.click_to_dial_cases()
        self.crm_cases()
        self.other_cases()
        self.front_door_cases()
        with tempfile.TemporaryDirectory(prefix="velmora-contract-") as d:
            doc_path = os.path.join(d, "openapi.json")
            with open(doc_path, "w") as f:
                f.write(next(e["body"] for e in self.exchanges if e["case"] == "openapi"))
            ex_path = os.path.join(d, "exchanges.json")
            with open(ex_path, "w") as f:
                json.dump({"routes": ["%s %s" % r for r in routes], "exchanges": self.exchanges}, f, indent=1)
            if os.environ.get("VELMORA_CONTRACT_KEEP"):
                with open(os.environ["VELMORA_CONTRACT_KEEP"], "w") as f:
                    json.dump({"routes": ["%s %s" % r for r in routes], "exchanges": self.exchanges}, f, indent=1)
            r = subprocess.run([NODE, os.path.join(HERE, "check_exchanges.js"), doc_path, ex_path],
                               capture_output=True, text=True, timeout=60)
        sys.stdout.write(r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
