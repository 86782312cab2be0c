#!/usr/bin/env python3
"""End to end: the real velmora binary, a fake Asterisk AMI and the fake CRM, with the
private MariaDB and Redis that scripts/test starts. One velmora per CRM kind (the api type
is fixed at start); each test talks to it only through AMI events and HTTP, and checks what
reaches the fake CRM, what the HTTP caller gets, and what the trace and logs show.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

REPO = os.environ.get("VELMORA_REPO") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
BINARY = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else \
    os.environ.get("VELMORA_BINARY", os.path.join(REPO, "build", "velmora"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_crm"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_ami"))
from fake_crm import FakeCrm  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402

API_USER, API_PASS = "pms", "pms-pass-e2e"
SECRETS = ["ami-secret-e2e", "vt-key-value-e2e", "vt-basic-pwd-e2e", "zoho-access-e2e", "zoho-client-secret-e2e",
           "zoho-device-code-e2e", "zoho-refresh-e2e", "TOKEN-FROM-ZOHO-e2e"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(pred, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Velmora:
    """One velmora process in a private root, wired to the given fakes."""

    def __init__(self, apitype, crm, ami):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-crm-e2e-")
        d = self.tmp.name
        self.root = os.path.join(d, "root")
        os.makedirs(os.path.join(self.root, "etc/asterisk"))
        os.makedirs(os.path.join(d, "log"))
        self.settings = {
            "enable": "yes", "apitype": apitype, "username": API_USER, "password": API_PASS,
            "vtigerUrl": crm.url + "/vtiger", "vtigerApiKey": "x-vtiger-api-key", "vtigerApiKeyValue": "vt-key-value-e2e",
            "vtigerBasicAuthUser": "vtuser", "vtigerBasicAuthPWD": "vt-basic-pwd-e2e",
            "zohoUrl": crm.url + "/zoho", "zohoAccessToken": "zoho-access-e2e", "zohoAuthUrl": crm.url + "/accounts",
            "zohoClientId": "cid-e2e", "zohoClientSecret": "zoho-client-secret-e2e",
            "zohoCode": "zoho-device-code-e2e", "zohoRefreshToken": "zoho-refresh-e2e",
        }
        self.write_settings()
        with open(os.path.join(self.root, "etc/asterisk/ntp.conf"), "w") as f:
            f.write("[ntp]\nTZNAME = UTC\n")
        with open(os.path.join(d, "push.json"), "w") as f:
            json.dump({"events": [], "allEventPushUrl": "http://push.example/e2e"}, f)
        os.makedirs(os.path.join(d, "i18n"))
        self.port = free_port()
        self.info_log, self.error_log = os.path.join(d, "log/info.log"), os.path.join(d, "log/error.log")
        env = os.environ
        config = {
            "identityKey": "", "pbxnumber": "e2e",
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(ami.ami_port),
            "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-e2e",
            "mysqlDBHost": env.get("VELMORA_TEST_MYSQL_HOST", "127.0.0.1"),
            "mysqlDBUser": env.get("VELMORA_TEST_MYSQL_USER", "root"),
            "mysqlDBSecret": env.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
            "mysqlDBName": env.get("VELMORA_TEST_MYSQL_DB", "velmora"),
            "redisDBHost": env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
            "redisDBPort": env.get("VELMORA_TEST_REDIS_PORT", "6379"), "redisDBSecret": "",
            "logInfoPath": self.info_log, "logErrorPath": self.error_log,
            "webhost": "127.0.0.1", "webport": self.port,
            "pushConfig": os.path.join(d, "push.json"), "i18nPath": os.path.join(d, "i18n"),
        }
        self.config_path = os.path.join(d, "config.yaml")
        with open(self.config_path, "w") as f:  # JSON is YAML
            json.dump(config, f)
        os.chmod(self.config_path, 0o600)
        self.out_path = os.path.join(d, "velmora.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([BINARY, "web", "-config", self.config_path], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=dict(env, VELMORA_ROOT=self.root))
        wait_until(self._http_up, 30, "velmora's HTTP port")

    def write_settings(self, **changes):
        s = dict(self.settings, **changes)
        with open(os.path.join(self.root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\n" + "".join("%s = %s\n" % (k, v) for k, v in s.items() if v is not None))

    def _http_up(self):
        if self.proc.poll() is not None:
            raise AssertionError("velmora exited:\n" + self.output())
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def logs(self):
        text = ""
        for p in (self.info_log, self.error_log):
            if os.path.exists(p):
                with open(p, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def request(self, method, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method, data=b"" if method == "POST" else None)
        req.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % (API_USER, API_PASS)).encode()).decode())
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.tmp.cleanup()


def params(rec):
    return [tuple(p) for p in rec["params"]]


TRANSCRIPTS = os.path.join(REPO, "tests/fixtures/ami-transcripts")


def transcript(name):
    """What a real Asterisk sent on one AMI connection, after its greeting line."""
    with open(os.path.join(TRANSCRIPTS, name + ".txt"), "rb") as f:
        data = f.read().decode("latin-1")
    return data[data.index("\r\n") + 2:]


def by_call(got, key):
    """The queries each call received, in the order they arrived."""
    calls = {}
    for r in got:
        p = dict(params(r))
        calls.setdefault(p[key], []).append(r["query"])
    return calls


class CrmCase(unittest.TestCase):
    APITYPE = None

    @classmethod
    def setUpClass(cls):
        cls.crm = FakeCrm().start()
        cls.ami = FakeAmiProcess(user="admin", secret="ami-secret-e2e")
        cls.v = Velmora(cls.APITYPE, cls.crm, cls.ami)
        cls.ami.wait("ready", 1, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()
        cls.ami.close()
        cls.crm.stop()

    def setUp(self):
        self.crm.reset()
        self.v.write_settings()

    def events(self, *evs):
        self.ami.must({"cmd": "events", "events": list(evs)})

    def replay(self, name):
        """Pushes a transcript in uneven pieces, as TCP reads would split it."""
        data, at, sizes = transcript(name), 0, (1, 5, 97, 1500, 6000)
        for i in range(10_000):
            if at >= len(data):
                break
            n = sizes[i % len(sizes)]
            self.ami.must({"cmd": "raw", "data": data[at:at + n]})
            at += n

    def assert_no_secrets(self):
        text = self.v.output() + self.v.logs()
        for s in SECRETS:
            self.assertNotIn(s, text)


class VtigerEndToEnd(CrmCase):
    APITYPE = "CRM_vtiger"
    PATH = "/vtiger/modules/PhoneCalls/callbacks/Generic.php"

    def test_real_calls_become_callbacks_in_order(self):
        # Recordings of a real Asterisk: a wake-up call (nothing for the CRM), a call out over
        # the trunk and a click-to-call Originate; each call's callbacks arrive in order.
        for name in ("12-wakeup-call", "16-trunk-outbound", "10-originate-click-to-call"):
            self.replay(name)
        got = self.crm.wait(6, 10)
        self.assertEqual(len(got), 6)
        self.assertEqual(by_call(got, "call_id"), {
            "1797315393.27": [
                "from=1001&to=5551234&event=call_initiated&call_id=1797315393.27&direction=outbound",
                "from=1001&to=5551234&event=call_connected&call_id=1797315393.27",
                "call_id=1797315393.27&event=call_hangup"],
            "1797315324.7": [
                "from=1001&to=1002&event=call_initiated&call_id=1797315324.7&direction=outbound",
                "from=1001&to=1002&event=call_connected&call_id=1797315324.7",
                "call_id=1797315324.7&event=call_hangup"]})
        self.assertEqual(got[0]["path"], self.PATH)
        self.assertIn(["X-Vtiger-Api-Key", "vt-key-value-e2e"], got[0]["headers"])
        self.assertEqual(len(self.crm.wait(7, 1)), 6)
        # The event trace is buffered briefly, so it may trail the requests it caused.
        out = wait_until(lambda: "callDest = 1001\n" in self.v.output() and self.v.output(), 10, "the event trace")
        self.assertIn("=" * 43 + " \n", out)
        self.assertIn("AMIPushUrl = http://push.example/e2e\n", out)
        self.assertIn("callDest = 1001\n", out)
        self.assert_no_secrets()

    def test_settings_are_read_per_event(self):
        def dial(linkedid):
            return {"Event": "DialBegin", "Channel": "PJSIP/1001-1", "DestChannel": "PJSIP/1002-2", "Linkedid": linkedid}
        self.v.write_settings(vtigerUrl=None)
        # The line of this event, not one an earlier test of this velmora left in its log.
        before = self.v.logs().count("not set vtigerUrl")
        self.events(dial("1765000000.21"))
        wait_until(lambda: self.v.logs().count("not set vtigerUrl") > before, 10, "the 'not set vtigerUrl' log line")
        self.v.write_settings()
        self.events(dial("1765000000.22"))
        got = self.crm.wait(1, 10)
        self.assertEqual([dict(params(r))["call_id"] for r in got], ["1765000000.22"])
        # Nothing of the call that rang while vtigerUrl was missing follows later either.
        self.assertEqual(len(self.crm.wait(2, 1)), 1)

    def test_black_holed_crm_does_not_stall_intake(self):
        self.crm.configure(mode="never")
        def dial(linkedid):
            return {"Event": "DialBegin", "Channel": "PJSIP/1001-1", "DestChannel": "PJSIP/1002-2", "Linkedid": linkedid}
        self.events(*[dial("bh.%d" % i) for i in range(30)])
        # Each request is held for 10 s, yet all arrive well within that: no call waits for
        # another.
        self.assertEqual(len(self.crm.wait(30, 8)), 30)
        self.crm.configure(mode="answer")
        self.events(dial("after"))
        got = self.crm.wait(31, 8)
        self.assertIn(("call_id", "after"), [p for r in got for p in params(r)])

    def test_lookup_endpoint(self):
        self.crm.configure(body='{"success":true,"result":[]}')
        status, body = self.v.request("GET", "/pbx/vtiger/lookup?id=3&phone_number=%2B4930")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"code": 0, "message": "OK", "data": '{"success":true,"result":[]}'})
        got = self.crm.wait(1, 10)
        self.assertEqual(got[0]["path"], "/vtiger/restapi/v1/vtiger/default/lookup")
        self.assertEqual(params(got[0]), [("type", "phone"), ("value", "+4930")])
        self.assertIn(["Authorization", "Basic " + base64.b64encode(b"vtuser:vt-basic-pwd-e2e").decode()],
                      got[0]["headers"])
        status, body = self.v.request("GET", "/pbx/vtiger/lookup?id=x1")
        self.assertEqual(json.loads(body)["code"], 400)
        self.assert_no_secrets()


class ZohoEndToEnd(CrmCase):
    APITYPE = "CRM_zoho"

    def notify(self, got):
        return [dict(params(r)) for r in got]

    def test_received_call_ringing_answered_ended_once(self):
        lid = "1765000100.1"
        self.events(
            {"Event": "DialBegin", "Context": "macro-stdexten", "Linkedid": lid, "DestConnectedLineNum": "0301234",
             "DestCallerIDNum": "1001", "Channel": "PJSIP/trunk-1", "CallerIDNum": "0301234"},
            {"Event": "BridgeEnter", "Context": "macro-stdexten", "Linkedid": lid, "Timestamp": "100.25",
             "CallerIDNum": "1001", "ConnectedLineNum": "0301234", "Channel": "PJSIP/1001-2"},
            {"Event": "HangupRequest", "Context": "macro-stdexten", "Linkedid": lid, "Timestamp": "142.9",
             "ConnectedLineNum": "0301234", "CallerIDName": "Anna & Bob", "Channel": "PJSIP/1001-2"},
            {"Event": "HangupRequest", "Context": "macro-stdexten", "Linkedid": lid, "Timestamp": "143.1",
             "Channel": "PJSIP/trunk-1"},
            # A later call, so that anything the second hang-up sent would be seen before it.
            {"Event": "DialBegin", "Context": "macro-stdexten", "Linkedid": "1765000100.2"})
        got = self.notify(self.crm.wait(4, 10))
        self.assertEqual(len(got), 4)
        states = sorted((n["id"], n["state"]) for n in got)
        self.assertEqual(states, [(lid, "answered"), (lid, "ended"), (lid, "ringing"), ("1765000100.2", "ringing")])
        ended = next(n for n in got if n["state"] == "ended")
        self.assertEqual(ended["duration"], "42")
        self.assertEqual((ended["from"], ended["to"]), ("0301234", "1001"))  # the call's pair, never a name
        self.assertRegex(ended["start_time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(len(self.crm.wait(5, 1)), 4)
        wait_until(lambda: "durationTime=42\n" in self.v.output(), 10, "the duration trace")
        self.assert_no_secrets()

    def test_real_calls_become_notifications_in_order(self):
        # A call from the trunk, and a call forwarded by an AGI that quotes its value.
        self.replay("17-trunk-inbound")
        self.ami.must({"cmd": "raw", "data": transcript("18-call-forward-agi").replace(
            "FORWARD_DEST 1002", 'FORWARD_DEST "1002"')})
        got = self.crm.wait(6, 10)
        self.assertEqual(len(got), 6)
        calls = by_call(got, "id")
        for lid, pair in (("1797315400.29", "from=5551230000&to=1002"), ("1797315406.31", "from=1001&to=1003")):
            queries = calls[lid]
            self.assertEqual([q.split("&id=")[0] for q in queries],
                             ["type=received&state=ringing", "type=received&state=answered", "type=received&state=ended"])
            for q in queries:
                self.assertIn("&id=%s&%s" % (lid, pair), q)
        self.assertEqual(len(self.crm.wait(7, 1)), 6)

    def test_unanswered_calls(self):
        self.events(
            {"Event": "DialBegin", "Context": "macro-stdexten", "Linkedid": "m.1"},
            {"Event": "HangupRequest", "Context": "macro-stdexten", "Linkedid": "m.1", "ConnectedLineNum": "030"},
            {"Event": "DialBegin", "Context": "macro-trunkdial-failover", "Linkedid": "u.1"},
            {"Event": "HangupRequest", "Context": "macro-trunkdial-failover", "Linkedid": "u.1", "Cause": "17",
             "Causetxt": "User busy"})
        got = self.notify(self.crm.wait(4, 10))
        finals = {n["id"]: n for n in got if n["state"] not in ("ringing",)}
        self.assertEqual(finals["m.1"]["state"], "missed")
        self.assertNotIn("duration", finals["m.1"])
        self.assertEqual((finals["u.1"]["type"], finals["u.1"]["state"], finals["u.1"]["status"]),
                         ("dialed", "unattended", "busy"))

    def test_calls_cut_by_a_lost_session_end_once(self):
        # An answered call is under way when the AMI session is lost: once velmora is logged
        # in again, the call gets its one final notification, and the call's later events
        # (it may still run on Asterisk) send nothing more.
        lid, callee_id = "1765000200.1", "1765000200.2"
        caller = {"Channel": "PJSIP/1001-00000a01", "Uniqueid": lid, "Linkedid": lid, "CallerIDNum": "1001"}
        callee = {"Channel": "PJSIP/1002-00000a02", "Uniqueid": callee_id, "Linkedid": lid, "CallerIDNum": "1002"}
        bridge = {"BridgeUniqueid": "b-e2e-1", "BridgeType": "basic", "BridgeTechnology": "simple_bridge"}

        def ev(base, **headers):  # Event first: it tells an event from a response
            return {"Event": headers.pop("Event"), **base, **headers}
        self.events(
            ev(caller, Event="Newchannel", Context="from-internal", Exten="1002", Timestamp="200.0"),
            ev(callee, Event="Newchannel", Context="from-internal", Exten="s", Timestamp="200.1"),
            ev(caller, Event="DialBegin", Context="macro-stdexten", Exten="s", DestChannel=callee["Channel"],
                 DestUniqueid=callee_id, DestLinkedid=lid, DestCallerIDNum="1002", DialString="1002",
                 Timestamp="200.2"),
            ev(callee, **bridge, Event="BridgeEnter", Context="from-internal", Exten="", Timestamp="201.0"),
            ev(caller, **bridge, Event="BridgeEnter", Context="macro-stdexten", Exten="s", Timestamp="201.0"),
            ev(caller, Event="Newstate", Context="macro-stdexten", Exten="s", Timestamp="230.5"))
        self.assertEqual([n["state"] for n in self.notify(self.crm.wait(2, 10))], ["ringing", "answered"])
        logins = self.ami.must({"cmd": "stats"})["logins"]
        self.ami.must({"cmd": "drop"})
        self.ami.wait("logins", logins + 1, timeout=30)
        self.ami.wait("ready", 1, timeout=30)
        got = self.notify(self.crm.wait(3, 10))
        self.assertEqual(len(got), 3)
        self.assertEqual((got[2]["id"], got[2]["state"], got[2]["from"], got[2]["to"], got[2]["duration"]),
                         (lid, "ended", "1001", "1002", "29"))
        self.events(
            ev(caller, Event="HangupRequest", Context="macro-stdexten", Exten="s", Timestamp="240.0"),
            ev(callee, Event="Hangup", Context="from-internal", Exten="", Cause="16", Timestamp="240.1"),
            ev(caller, Event="Hangup", Context="macro-stdexten", Exten="s", Cause="16", Timestamp="240.1"),
            {"Event": "DialBegin", "Context": "macro-stdexten", "Linkedid": "1765000200.9"})
        got = self.notify(self.crm.wait(4, 10))
        self.assertEqual([(n["id"], n["state"]) for n in got[3:]], [("1765000200.9", "ringing")])
        self.assertEqual(len(self.crm.wait(5, 1)), 4)
        wait_until(lambda: "AMI session restarted: 1 call(s)" in self.v.output(), 10, "the session restart trace")

    def test_non_200_answer_is_logged(self):
        self.crm.configure(status=500, reason="Internal Server Error", body="boom")
        self.events({"Event": "DialBegin", "Context": "macro-stdexten", "Linkedid": "n.1"})
        self.crm.wait(1, 10)
        wait_until(lambda: "non 200 status from - 500 Internal Server Error" in self.v.logs(), 10, "the non-200 line")
        got = self.crm.requests()
        self.assertIn(["Authorization", "Bearer zoho-access-e2e"], got[0]["headers"])

    def test_token_endpoints(self):
        self.crm.configure(body='{"access_token":"TOKEN-FROM-ZOHO-e2e"}')
        for path, crm_path in (("/pbx/zoho/gettoken", "/accounts/oauth/v3/device/token"),
                               ("/pbx/zoho/refresh-token", "/accounts/oauth/v2/token")):
            status, body = self.v.request("POST", path)
            self.assertEqual(json.loads(body), {"code": 0, "message": "OK", "data": '{"access_token":"TOKEN-FROM-ZOHO-e2e"}'})
            self.assertEqual(self.crm.requests()[-1]["path"], crm_path)
        self.v.write_settings(zohoClientSecret=None)
        status, body = self.v.request("POST", "/pbx/zoho/gettoken")
        self.assertEqual(json.loads(body)["code"], 400)
        self.assert_no_secrets()


if __name__ == "__main__":
    unittest.main(verbosity=2)
