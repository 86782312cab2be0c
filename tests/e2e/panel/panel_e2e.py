"""The front-desk panel through the real binary: velmora runs with the demo hotel, a fake AMI
and no CRM (amiWithoutCrm), and a headless chromium drives the page (panel_browser.js). The
HTTP side of the panel (redirect, embedded files, the Socket.IO client bundle, the state
endpoint) is checked directly. Run by CTest with the binary as argument."""
import base64
import gzip
import json
import os
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pms"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_ami"))
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, REPO, sql  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
ROOMS = ["10%02d" % i for i in range(1, 13)]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def redis_cli(*args):
    env = os.environ
    return subprocess.run(["redis-cli", "-h", env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
                           "-p", env.get("VELMORA_TEST_REDIS_PORT", "6379"), *args],
                          capture_output=True, text=True, check=True).stdout


def setUpModule():
    pms_e2e.setUpModule()
    with open(os.path.join(REPO, "deploy/demo-data.sql")) as f:
        sql(f.read())
    # A few rooms in use, so that the grid shows its kinds of tile.
    sql("UPDATE t_pms_hmobile_room SET action='CHKI', guest_name='Ada', guest_surname='Lovelace', vip_level='1' "
        "WHERE extension_id='1002';"
        "UPDATE t_pms_hmobile_room SET action='CHKI', guest_name='Grace', guest_surname='Hopper', "
        "waiting_message=1 WHERE extension_id='1003';"
        "UPDATE t_pms_hmobile_room SET action='CHKI', guest_name='Jos\u00e9', guest_surname='<b>Garc\u00eda</b>' "
        "WHERE extension_id='1007';"
        "INSERT INTO t_wake_up_call (hotel_id, exten, call_date_time, wake_action, wake_uid, wake_time, smdr_status) "
        "VALUES ('H1','1002','2099-01-02 07:30','S','w1','2099/01/02T07:30:00','1'),"
        "('H1','1002','2099-01-01 06:45','S','w2','2099/01/01T06:45:00','1'),"
        "('H1','1003','2000-01-01 06:45','S','w0','2000/01/01T06:45:00','1'),"
        "('H1','1004','2099-01-01 06:00','C','w3','2099/01/01T06:00:00','1');")
    # The panel's own record of a room's last wake-up result (what an AMI WakeUpStatus leaves);
    # other tests replay real wake-up calls of these room numbers into the shared Redis.
    redis_cli("DEL", *["velmora-panel-wakeup-%s" % r for r in ROOMS])
    redis_cli("SET", "velmora-panel-wakeup-1002", json.dumps({"result": "NOANSWER", "time": "2026-12-15 06:15:40"}))


def tearDownModule():
    redis_cli("DEL", "velmora-panel-wakeup-1002")
    pms_e2e.tearDownModule()


class Panel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ami = FakeAmiProcess(user="admin", secret="ami-secret-panel")
        cls.ami.__enter__()
        hints = [{"Exten": r, "Context": "ext-local", "Hint": "PJSIP/%s,CustomPresence:%s" % (r, r),
                  "Status": {"1005": "4", "1007": "1"}.get(r, "0"),
                  "StatusText": {"1005": "Unavailable", "1007": "InUse"}.get(r, "Idle")} for r in ROOMS]
        cls.ami.must({"cmd": "hints", "list": hints})
        cls.ami.must({"cmd": "contacts", "list": [
            {"ObjectName": "%s;@c%s" % (r, r), "ViaAddr": "192.0.2.%d" % int(r[2:]),
             "Uri": "sip:%s@192.0.2.%d:5060" % (r, int(r[2:])), "RoundtripUsec": "900"} for r in ROOMS]})
        cls.ami.must({"cmd": "db", "family": "DND", "key": "1009", "value": "yes"})
        # The front desk's phone dials in its own context; the panel's calls go there.
        cls.ami.must({"cmd": "endpoints", "endpoints": {"1001": "front-desk"}})
        cls.ami.must({"cmd": "on_action", "action": "Originate",
                      "response": {"Response": "Success", "Message": "Originate successfully queued"}})
        cls.v = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, webport=None):
        # No CRM at all: the live state comes from the AMI session the setting starts.
        extra = {"asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(cls.ami.ami_port),
                 "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-panel", "amiWithoutCrm": True}
        if webport:
            extra["webport"] = webport
        cls.v = pms_e2e.Velmora(settings="enable = no\n", config_extra=extra)
        if webport:
            cls.v.port = webport
        cls.v.wait_http()
        cls.ami.wait("logins", 1, timeout=30)
        # The state sync at login asks for every room's DND; the mirror holds an answer only
        # once velmora has read it, a moment after the last one went out.
        cls.ami.wait("actions", len(ROOMS), timeout=30, action="DBGet")
        pms_e2e.wait_until(lambda: redis_cli("GET", "extension-dnd-1009").strip() == "yes", 10,
                           "the DND mirror in Redis")
        pms_e2e.wait_until(lambda: '"statusText":"InUse"' in redis_cli("GET", "extension-status-1007"), 10,
                           "the extension states in Redis")

    @classmethod
    def tearDownClass(cls):
        if cls.v:
            cls.v.stop()
        cls.ami.__exit__(None, None, None)

    @classmethod
    def restart_velmora(cls):
        port, logins = cls.v.port, cls.ami.must({"cmd": "stats"})["logins"]
        cls.v.stop()
        cls.v = None
        sql("UPDATE t_pms_hmobile_room SET action='CHKI', guest_name='Alan', guest_surname='Turing' "
            "WHERE extension_id='1011'")
        cls.start(webport=port)
        cls.ami.wait("logins", logins + 1, timeout=30)
        # The new session's state sync is through (its DND reads come after the clean-up).
        cls.ami.wait("actions", 2 * len(ROOMS), timeout=30, action="DBGet")
        pms_e2e.wait_until(lambda: "InUse" in redis_cli("GET", "extension-status-1007"), 10, "the new sync")

    def get(self, path, auth=True, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.v.port, path), headers=headers or {})
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(
                ("%s:%s" % (API_USER, API_PASS)).encode()).decode())
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=30) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def test_pages_and_client_bundle(self):
        status, headers, _ = self.get("/", auth=False)
        self.assertEqual((status, headers.get("Location")), (302, "/panel/"))
        status, headers, _ = self.get("/panel", auth=False)
        self.assertEqual((status, headers.get("Location")), (301, "/panel/"))
        for path, kind, marker in [("/panel/", "text/html", b"<form id=\"signin\""),
                                   ("/panel/panel.js", "application/javascript", b"'/pbx/panel/state'"),
                                   ("/panel/panel.css", "text/css", b".tile")]:
            with self.subTest(path=path):
                status, headers, body = self.get(path, auth=False)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(kind), headers)
                self.assertIn(marker, body)
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        status, _, _ = self.get("/panel/missing.js", auth=False)
        self.assertEqual(status, 404)

        # The client bundle is the pinned npm package's own file, plain or compressed.
        bundle = os.path.join(REPO, "resources/panel/sioclient/package-lock.json")
        with open(bundle) as f:
            version = json.load(f)["packages"]["node_modules/socket.io-client"]["version"]
        status, headers, plain = self.get("/socket.io/socket.io.js", auth=False)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("application/javascript"))
        self.assertTrue(plain.startswith(b"/*!\n * Socket.IO v" + version.encode()), plain[:60])
        status, headers, packed = self.get("/socket.io/socket.io.js?v=1", auth=False,
                                           headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers.get("Content-Encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(packed), plain)
        # Other paths under /socket.io/ still belong to the Socket.IO server.
        status, _, body = self.get("/socket.io/?EIO=4&transport=polling", auth=False)
        self.assertNotEqual(status, 404, body)

    def test_state_endpoint(self):
        status, _, body = self.get("/pbx/panel/state", auth=False)
        self.assertEqual(status, 401)
        status, headers, body = self.get("/pbx/panel/state")
        self.assertEqual(status, 200)
        a = json.loads(body)
        self.assertEqual(a["code"], 0, a)
        d = a["data"]
        self.assertEqual((d["hotels"], d["hotel_id"], d["live"]), (["H1"], "H1", True))
        self.assertEqual([r["extension_id"] for r in d["rooms"]], ROOMS)
        rooms = {r["extension_id"]: r for r in d["rooms"]}
        r2 = rooms["1002"]
        self.assertEqual((r2["checked_in"], r2["guest_name"], r2["wakeup_next"], r2["wakeup_last"]),
                         (True, "Ada", "2099/01/01T06:45:00", {"result": "NOANSWER", "time": "2026-12-15 06:15:40"}))
        self.assertEqual((rooms["1001"]["checked_in"], rooms["1001"]["wakeup_next"], rooms["1001"]["wakeup_last"]),
                         (False, "", None))
        self.assertEqual(rooms["1003"]["wakeup_next"], "")  # only a call in the past
        self.assertEqual(rooms["1004"]["wakeup_next"], "")  # a cancelled call
        self.assertTrue(rooms["1003"]["message_waiting"])
        self.assertTrue(rooms["1009"]["live_dnd"])
        self.assertFalse(rooms["1001"]["live_dnd"])
        self.assertEqual(rooms["1007"]["status"]["statusText"], "InUse")
        self.assertEqual(rooms["1007"]["guest_surname"], "<b>Garc\u00eda</b>")
        self.assertNotIn(b"<b>", body)  # the envelope escapes markup

        status, _, body = self.get("/pbx/panel/state?hotel_id=nowhere")
        a = json.loads(body)
        self.assertEqual((status, a["code"], a["data"]), (200, 400, None))
        self.assertIn("nowhere", a["message"])

    def test_in_the_browser(self):
        if not os.path.exists(CHROMIUM):
            self.skipTest("chromium is not installed (scripts/deps installs it)")
        shots = os.environ.get("PANEL_SHOTS") or os.path.join(self.v.tmp, "shots")
        os.makedirs(shots, exist_ok=True)
        before = len(self.ami.must({"cmd": "actions", "action": "Originate"})["actions"])
        env = dict(os.environ, PANEL_URL="http://127.0.0.1:%d" % self.v.port, PANEL_USER=API_USER,
                   PANEL_PASS=API_PASS, PANEL_AMI_CONTROL=str(self.ami.control_port), PANEL_SHOTS=shots,
                   PANEL_ROOMS=str(len(ROOMS)))
        # The browser's chatter goes to a file: a full stderr pipe would stall it.
        errors = open(os.path.join(shots, "panel_browser.stderr"), "w+")
        node = subprocess.Popen(["node", os.path.join(HERE, "panel_browser.js")], env=env, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        lines = []
        try:
            for line in node.stdout:
                lines.append(line)
                if line.startswith("{") and json.loads(line).get("restart"):
                    self.restart_velmora()
                    node.stdin.write("restarted\n")
                    node.stdin.flush()
            node.wait(timeout=90)
        finally:
            if node.poll() is None:
                node.kill()
                node.wait()
            node.stdin.close()
            node.stdout.close()
        errors.seek(0)
        err = errors.read()
        errors.close()
        self.assertEqual(node.returncode, 0, err + "".join(lines))
        r = json.loads(lines[-1])
        self.assertLess(r["ringingMs"], 1000)
        self.assertLess(r["dndMs"], 1000)
        self.assertEqual(r["ringingText"], "ringing")
        states = {t["ext"]: (t["state"], t["dnd"]) for t in r["rooms"]}
        self.assertEqual(states["1005"], ("unavailable", "off"))
        self.assertEqual(states["1007"], ("busy", "off"))
        self.assertEqual(states["1009"], ("idle", "on"))
        self.assertEqual({t["ext"]: t["guest"] for t in r["rooms"]}["1007"], "Jos\u00e9 <b>Garc\u00eda</b>")
        # The account stays in the page's memory only.
        self.assertNotIn(API_PASS, r["afterSignIn"]["url"] + r["afterSignIn"]["storage"])
        self.assertEqual((r["afterSignIn"]["cookies"], r["afterSignIn"]["password"]), (0, ""))
        sent = self.ami.must({"cmd": "actions", "action": "Originate"})["actions"][before:]
        self.assertEqual([(a["Channel"], a["Context"], a["Exten"]) for a in sent], [("PJSIP/1001", "front-desk", "1006")])
        self.assertTrue(os.path.getsize(os.path.join(shots, "panel.png")) > 10000)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
