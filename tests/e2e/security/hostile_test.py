"""A hotel PBX as it is attacked, against the real binary: each row is one attack and what
must happen instead. Toll fraud is judged by the Originate the fake Asterisk receives,
cross-site requests by a headless chromium page on a second origin (127.0.0.2) holding the
API credentials, guessing by the answers and the log, floods by resident memory. Every
source address of a row is its own loopback address, so one row's block never meets
another's. Run by CTest with the binary as argument."""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests/e2e/pms"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_ami"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_crm"))
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, sql, wait_until  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402
from fake_crm import FakeCrm  # noqa: E402

TOKEN = "zoho-c2d-token-hostile"
VTIGER_KEY, VTIGER_VALUE = "vtkey", "vtiger-key-value-hostile"
ZOHO_USER, ZOHO_PASS = "zohouser", "zoho-pass-hostile"
CHROMIUM = "/usr/bin/chromium"
# The documented shape of a failed sign-in line (README, "Security").
FAILED = re.compile(r'sign-in failed at (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) from (\S+) user (\S+) route ([^\s"]+)'
                    r'(?: \((\d+) more suppressed\))?')

_next_addr = [10]


def fresh_address():
    """A loopback source address no other row uses."""
    _next_addr[0] += 1
    return "127.0.%d.%d" % (_next_addr[0] // 250, 2 + _next_addr[0] % 250)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


API = basic(API_USER, API_PASS)


def setUpModule():
    pms_e2e.setUpModule()


def tearDownModule():
    pms_e2e.tearDownModule()


def settings_text(zoho_url, extra=""):
    return ("enable = yes\napitype = CRM_zoho\nzohoUrl = %s/zoho\nzohoAccessToken = zoho-access-hostile\n"
            "zohoClickToDialToken = %s\nvtigerApiKey = %s\nvtigerApiKeyValue = %s\n"
            "zohoBasicAuthUser = %s\nzohoBasicAuthPWD = %s\nzohoAuthUrl = %s/oauth\nzohoCode = c\n"
            "zohoClientId = id\nzohoClientSecret = client-secret-hostile\n%s"
            % (zoho_url, TOKEN, VTIGER_KEY, VTIGER_VALUE, ZOHO_USER, ZOHO_PASS, zoho_url, extra))


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ami = FakeAmiProcess(user="admin", secret="ami-secret-hostile")
        cls.ami.__enter__()
        cls.zoho = FakeCrm()
        cls.zoho.start()
        # Short ping time-out: sessions that never sign in go within a test's patience.
        os.environ["VELMORA_SIO_PING_TIMEOUT_MS"] = "6000"
        os.environ["VELMORA_SIO_PING_INTERVAL_MS"] = "5000"
        cls.v = pms_e2e.Velmora(settings=settings_text(cls.zoho.url), config_extra={
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(cls.ami.ami_port),
            "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-hostile"}).wait_http()
        del os.environ["VELMORA_SIO_PING_TIMEOUT_MS"], os.environ["VELMORA_SIO_PING_INTERVAL_MS"]
        cls.ami.wait("logins", 1, timeout=30)
        # Room 1107 is checked out: its phone dials in a context that bars outside calls.
        # Room 1108's endpoint is unknown to Asterisk.
        cls.ami.must({"cmd": "endpoints", "endpoints": {"1107": "hotel-checkedout", "1109": "hotel-guest",
                                                        "1110": "hotel-guest", "1111": "hotel-guest"}})
        cls.ami.must({"cmd": "on_action", "action": "Originate",
                      "response": {"Response": "Success", "Message": "Originate successfully queued"}})

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()
        cls.zoho.stop()
        cls.ami.__exit__(None, None, None)

    def setUp(self):
        sql("TRUNCATE TABLE t_extension_digital; TRUNCATE TABLE t_pms_hmobile_room;"
            "INSERT INTO t_extension_digital VALUES ('1107',1),('1108',1),('1109',1),('1110',1),('1111',1);"
            "INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status, "
            "guest_name) VALUES ('H','1109','1109','1','1','Guest');")
        self.write_settings()
        self.zoho.reset()
        self.v.clear_recorded()

    def write_settings(self, extra=""):
        with open(os.path.join(self.v.root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\n%susername = %s\npassword = %s\n" % (settings_text(self.zoho.url, extra),
                                                                     API_USER, API_PASS))

    def request(self, method, path, body=None, headers=None, auth=API, source=None, host="127.0.0.1"):
        conn = http.client.HTTPConnection(host, self.v.port, timeout=30,
                                          source_address=(source or fresh_address(), 0))
        hdrs = dict(headers or {})
        if auth:
            hdrs["Authorization"] = auth
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        try:
            conn.request(method, path, body=data, headers=hdrs)
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
            try:
                return r.status, json.loads(text) if text else None
            except ValueError:
                return r.status, text
        finally:
            conn.close()

    def originates(self):
        return self.ami.must({"cmd": "actions", "action": "Originate"})["actions"]

    # --- toll fraud ------------------------------------------------------------------------

    def test_click_to_dial_stays_within_the_rooms_rights(self):
        time.sleep(1.1)  # the click-to-dial limits count per second
        not_a_number = '"to": not a number to dial (digits, with an optional leading "+")'
        rows = [
            # (what was seen, settings, body, what the answer must say, the context called in)
            ("checked-out room dials a premium number", "", {"from": "1107", "to": "00900123456"},
             None, "hotel-checkedout"),
            ("feature code *", "", {"from": "1109", "to": "*72004912345"}, not_a_number, None),
            ("feature code #", "", {"from": "1109", "to": "#31#00900"}, not_a_number, None),
            ("endpoint Asterisk does not know", "", {"from": "1108", "to": "200"},
             "cannot tell the dial plan context of extension 1108: Unable to retrieve endpoint 1108", None),
            ("number outside clickToDialAllow", "clickToDialAllow = 0049, +49\n", {"from": "1109", "to": "00900"},
             '"to": 00900 is not among the numbers clickToDialAllow lets click-to-dial call', None),
            ("number inside clickToDialAllow", "clickToDialAllow = 0049, +49\n", {"from": "1109", "to": "+4930"},
             None, "hotel-guest"),
        ]
        for what, extra, body, refused, context in rows:
            with self.subTest(what):
                self.write_settings(extra)
                before = len(self.originates())
                status, a = self.request("POST", "/pbx/call", body)
                sent = self.originates()[before:]
                if refused:
                    self.assertEqual((status, a["code"], a["message"]), (200, 400, refused))
                    self.assertEqual(sent, [])
                else:
                    self.assertEqual((status, a["code"]), (200, 0), a)
                    self.assertEqual([(o["Channel"], o["Context"], o["Exten"]) for o in sent],
                                     [("PJSIP/" + body["from"], context, body["to"])])
                    self.assertNotIn("from-internal", json.dumps(sent))
                time.sleep(0.25)

    def test_calls_per_extension_per_hour(self):
        time.sleep(1.1)  # the click-to-dial limits count per second
        self.write_settings("clickToDialPerHour = 2\n")
        codes = []
        for i in range(3):
            codes.append(self.request("POST", "/pbx/call", {"from": "1110", "to": "30%d" % i})[1]["message"])
            time.sleep(0.3)
        self.assertEqual(codes, ["OK", "OK", "too many calls"])
        # Another extension still calls.
        self.assertEqual(self.request("POST", "/pbx/call", {"from": "1111", "to": "301"})[1]["code"], 0)

    # --- cross-site requests ---------------------------------------------------------------

    def test_cross_site_marks_are_refused_before_any_handler(self):
        checkout = {"action": "CHKO", "hotel_id": "H", "extension_id": "1109"}
        here = "http://127.0.0.1:%d" % self.v.port
        rows = [
            ("Origin of another site", {"Origin": "http://127.0.0.2:8000"}, 403),
            ("Origin null (sandboxed page)", {"Origin": "null"}, 403),
            ("Origin on another port", {"Origin": "http://127.0.0.1:%d" % (self.v.port + 1)}, 403),
            ("Sec-Fetch-Site cross-site", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("Sec-Fetch-Site same-site", {"Sec-Fetch-Site": "same-site"}, 403),
        ]
        before = len(self.originates())
        for what, headers, want in rows:
            for path, body in [("/pbx/char-pmslink/checkout", checkout), ("/pbx/call", {"from": "1109", "to": "00900"})]:
                with self.subTest(what, path=path):
                    status, _ = self.request("POST", path, json.dumps(body).encode(),
                                             dict(headers, **{"Content-Type": "text/plain"}))
                    self.assertEqual(status, want)
            with self.subTest(what, path="zoho receiver"):
                status, _ = self.request("GET", "/pbx/zoho/clicktodial?tonumber=00900&extension=1109&authtoken=" + TOKEN,
                                         headers=headers, auth=None)
                self.assertEqual(status, want)
        self.assertEqual(self.v.recorded(), [])
        self.assertEqual(sql("SELECT guest_name FROM t_pms_hmobile_room WHERE extension_id='1109'"), [["Guest"]])
        self.assertEqual(len(self.originates()), before)
        # What browsers send from the page's own origin, and clients that send no such header
        # (curl -d sends a form content type), are served as before.
        for headers in [{"Origin": here, "Sec-Fetch-Site": "same-origin"},
                        {"Content-Type": "application/x-www-form-urlencoded"}, {}]:
            with self.subTest("served", headers=headers):
                status, a = self.request("POST", "/pbx/char-pmslink/getsmdr",
                                         json.dumps({"action": "GET_SMDR", "hotel_id": "H"}).encode(), headers)
                self.assertEqual(status, 200)
                self.assertIsInstance(a, dict)

    def test_cross_site_form_in_chromium(self):
        if not os.path.exists(CHROMIUM) or not os.path.isdir(os.path.join(REPO, "tests/node/node_modules/puppeteer-core")):
            self.skipTest("chromium or puppeteer-core is not installed (scripts/deps installs them)")
        target = "http://127.0.0.1:%d" % self.v.port
        checkout = json.dumps({"action": "CHKO", "hotel_id": "H", "extension_id": "1109", "x": "="})
        call = json.dumps({"from": "1109", "to": "00900123", "x": "="})
        page = ("<html><body>"
                "<img src='%s/pbx/status'>"
                "<iframe name=a></iframe><iframe name=b></iframe>"
                "<form id=f1 target=a method=POST enctype=text/plain action='%s/pbx/char-pmslink/checkout'>"
                "<input name='%s' value='\"}'></form>"
                "<form id=f2 target=b method=POST enctype=text/plain action='%s/pbx/call'>"
                "<input name='%s' value='\"}'></form>"
                "<script>f1.submit();f2.submit();</script></body></html>"
                % (target, target, checkout[:-3].replace("'", "&#39;"), target, call[:-3].replace("'", "&#39;")))

        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page.encode())

            def log_message(self, *args):
                pass

        site = ThreadingHTTPServer(("127.0.0.2", 0), Page)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        before = len(self.originates())
        mark = len(self.v.output())
        try:
            out = subprocess.run(["node", os.path.join(HERE, "cross_site_browser.js")], capture_output=True,
                                 text=True, timeout=60,
                                 env=dict(os.environ, TARGET=target, USER_NAME=API_USER, USER_PASS=API_PASS,
                                          PAGE="http://127.0.0.2:%d/" % site.server_address[1], CHROMIUM=CHROMIUM))
        finally:
            site.shutdown()
            site.server_close()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        log = self.v.output()[mark:]
        wait_until(lambda: "/pbx/call" in self.v.output()[mark:], 10, "the browser's requests")
        log = self.v.output()[mark:]
        lines = [l for l in log.splitlines() if l.startswith("[HTTP]")]
        # The browser holds the credentials (its GET from the other site's page is let in)...
        self.assertTrue(any("| 200 |" in l and '"/pbx/status"' in l for l in lines), "\n".join(lines))
        # ...and its cross-site posts are refused before they change anything.
        for route in ("/pbx/char-pmslink/checkout", "/pbx/call"):
            self.assertTrue(any("| 403 |" in l and route in l for l in lines), route + "\n" + "\n".join(lines))
        self.assertEqual(self.v.recorded(), [])
        self.assertEqual(sql("SELECT guest_name FROM t_pms_hmobile_room WHERE extension_id='1109'"), [["Guest"]])
        self.assertEqual(len(self.originates()), before)

    # --- guessing --------------------------------------------------------------------------

    def sio_sign_in(self, source, auth):
        """An Engine.IO handshake and a Socket.IO connect with `auth`: the connect answer."""
        status, text = self.request("GET", "/socket.io/?EIO=4&transport=polling", auth=None, source=source)
        if status != 200:
            return status
        sid = json.loads(text[1:])["sid"]
        q = "/socket.io/?EIO=4&transport=polling&sid=" + sid
        self.request("POST", q, ("40" + json.dumps(auth)).encode(), {"Content-Type": "text/plain"}, auth=None,
                     source=source)
        _, text = self.request("GET", q, auth=None, source=source)
        return text

    def test_failed_sign_ins_are_limited_and_logged(self):
        wrong = basic(API_USER, "guess-hostile")

        def outcome_http(status):
            return {401: "denied", 429: "blocked"}.get(status, "ok")

        def outcome_sio(text):
            if isinstance(text, int):
                return "blocked" if text == 429 else "ok"
            if "Too Many Requests" in text:
                return "blocked"
            return "denied" if "Authorization Required" in text else "ok"

        routes = [
            ("basic", API_USER, lambda src, ok: outcome_http(self.request(
                "POST", "/pbx/char-pmslink/getsmdr", b"{}", auth=API if ok else wrong, source=src)[0])),
            ("socket.io", API_USER, lambda src, ok: outcome_sio(self.sio_sign_in(
                src, {"username": API_USER, "password": API_PASS if ok else "guess-hostile"}))),
            ("zoho token", "-", lambda src, ok: outcome_http(self.request(
                "GET", "/pbx/zoho/clicktodial?tonumber=x&extension=1109&authtoken=" + (TOKEN if ok else "guess"),
                auth=None, source=src)[0])),
        ]
        for what, user, attempt in routes:
            with self.subTest(what):
                src = fresh_address()
                mark = len(self.v.output())
                began = time.monotonic()
                self.assertEqual([attempt(src, False) for _ in range(10)], ["denied"] * 10)
                took = time.monotonic() - began
                # Further attempts from that address are refused, the right password too,
                # while another address signs in.
                self.assertEqual(attempt(src, True), "blocked")
                self.assertEqual(attempt(fresh_address(), True), "ok")
                time.sleep(0.2)
                log = self.v.output()[mark:]
                found = [m for m in FAILED.finditer(log) if m.group(2) == src]
                # At most one line a second per address, the ones held back counted.
                self.assertTrue(1 <= len(found) <= 2 + took, log)
                self.assertLessEqual(len(found) + sum(int(m.group(5) or 0) for m in found), 10)
                self.assertEqual(found[0].group(3), user)
                self.assertNotIn("guess-hostile", log)

    def test_failed_sign_ins_logged_in_release_mode(self):
        v = pms_e2e.Velmora(settings="enable = no\n", flags=["-release"]).wait_http()
        try:
            src = fresh_address()
            conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=10, source_address=(src, 0))
            conn.request("POST", "/pbx/char-pmslink/getsmdr", body=b"{}",
                         headers={"Authorization": basic("front desk", "secret-guess")})
            self.assertEqual(conn.getresponse().status, 401)
            conn.close()
            wait_until(lambda: FAILED.search(v.output()), 10, "the failed sign-in line")
            m = FAILED.search(v.output())
            self.assertEqual((m.group(2), m.group(3), m.group(4)), (src, "front?desk", "/pbx/char-pmslink/getsmdr"))
            line = v.output()[v.output().rfind("\n", 0, m.start()) + 1:m.end()]
            self.assertIn("warn", line.lower())
            self.assertNotIn("secret-guess", v.output())
            with open(os.path.join(v.tmp, "error.log"), "rb") as f:
                self.assertRegex(f.read().decode("utf-8", "replace"), FAILED)
        finally:
            v.stop()

    # --- accounts scoped to their job ------------------------------------------------------

    def test_each_account_opens_only_its_routes(self):
        vtiger = basic(VTIGER_KEY, VTIGER_VALUE)
        zoho = basic(ZOHO_USER, ZOHO_PASS)
        rows = [
            (vtiger, "POST", "/pbx/char-pmslink/checkout", 403),
            (vtiger, "POST", "/pbx/call", 403),
            (vtiger, "POST", "/pbx/zoho/gettoken", 403),
            (vtiger, "GET", "/pbx/status", 403),
            (vtiger, "GET", "/metrics", 403),
            (vtiger, "GET", "/pbx/vtiger/lookup?phone_number=1", 200),
            (zoho, "POST", "/pbx/char-pmslink/getsmdr", 403),
            (zoho, "POST", "/pbx/call", 403),
            (zoho, "POST", "/pbx/zoho/clicktodial/registration", 403),
            (zoho, "GET", "/pbx/vtiger/lookup?phone_number=1", 403),
            (zoho, "POST", "/pbx/zoho/gettoken", 200),
            (API, "POST", "/pbx/char-pmslink/getsmdr", 200),
            (API, "GET", "/pbx/vtiger/lookup?phone_number=1", 200),
            (API, "POST", "/pbx/zoho/refresh-token", 200),
        ]
        for auth, method, path, want in rows:
            with self.subTest(method=method, path=path, auth=auth):
                status, _ = self.request(method, path, b"{}" if method == "POST" else None, auth=auth)
                self.assertEqual(status, want)
        self.assertEqual(self.v.recorded(), [])
        # Socket.IO is the API account's.
        self.assertIn("Authorization Required",
                      self.sio_sign_in(fresh_address(), {"username": VTIGER_KEY, "password": VTIGER_VALUE}))
        self.assertIn('40{"sid"', self.sio_sign_in(fresh_address(), {"username": API_USER, "password": API_PASS}))

    # --- secrets out of logs and URLs ------------------------------------------------------

    def test_secrets_stay_out_of_the_request_log(self):
        mark = len(self.v.output())
        self.request("GET", "/pbx/zoho/clicktodial?tonumber=200&extension=1109&authtoken=" + TOKEN, auth=None)
        self.request("GET", "/pbx/vtiger/lookup?phone_number=1&password=hunter2&api_key=k3y&Token=t0k&x=1")
        wait_until(lambda: "/pbx/vtiger/lookup" in self.v.output()[mark:], 10, "the request log")
        log = self.v.output()[mark:]
        for secret in (TOKEN, "hunter2", "k3y", "t0k"):
            self.assertNotIn(secret, log)
        self.assertIn('"/pbx/zoho/clicktodial?***"', log)
        self.assertIn('"/pbx/vtiger/lookup?phone_number=1&password=***&api_key=***&Token=***&x=1"', log)

    def test_registration_goes_only_to_the_configured_address(self):
        body = {"zohouser": "z1", "extension": "1109"}
        status, a = self.request("POST", "/pbx/zoho/clicktodial/registration", body,
                                 {"Host": "evil.example"})
        self.assertEqual((status, a["code"]), (200, 400))
        self.assertIn("zohoClickToDialUri", a["message"])
        self.write_settings("zohoClickToDialUri = https://pbx.hotel.example/pbx/zoho/clicktodial\n")
        status, a = self.request("POST", "/pbx/zoho/clicktodial/registration",
                                 dict(body, uri="https://evil.example/steal"))
        self.assertEqual((a["code"], a["message"]),
                         (400, '"uri": not accepted; the address is the setting zohoClickToDialUri'))
        self.assertEqual(self.zoho.requests(), [])
        status, a = self.request("POST", "/pbx/zoho/clicktodial/registration", body, {"Host": "evil.example"})
        self.assertEqual(a["code"], 0, a)
        reqs = self.zoho.wait(1)
        self.assertEqual(dict(reqs[0]["params"])["clicktodialuri"], "https://pbx.hotel.example/pbx/zoho/clicktodial")

    # --- bounded before sign-in ------------------------------------------------------------

    def rss_kib(self):
        with open("/proc/%d/status" % self.v.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def handshakes(self, source, n):
        """n Engine.IO handshakes without credentials on one kept-alive connection; statuses."""
        conn = http.client.HTTPConnection("127.0.0.1", self.v.port, timeout=30, source_address=(source, 0))
        out = {}
        for _ in range(n):
            conn.request("GET", "/socket.io/?EIO=4&transport=polling")
            r = conn.getresponse()
            r.read()
            out[r.status] = out.get(r.status, 0) + 1
        conn.close()
        return out

    def test_handshake_flood_is_bounded(self):
        start = self.rss_kib()
        # 64 per address...
        self.assertEqual(self.handshakes(fresh_address(), 70), {200: 64, 503: 6})
        # ...and 256 in all (other rows' sessions that never signed in count too).
        opened = 64
        for _ in range(4):
            got = self.handshakes(fresh_address(), 64)
            opened += got.get(200, 0)
            if got.get(503):
                break
        self.assertLessEqual(opened, 256)
        self.assertEqual(self.handshakes(fresh_address(), 5), {503: 5})
        # A flood of 20,000 from 4 addresses at once: refused, and the process stays small.
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.handshakes(fresh_address(), 5000)))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sum(sum(r.values()) for r in results), 20000)
        self.assertLessEqual(sum(r.get(200, 0) for r in results), 256)  # at most the places freed meanwhile
        # (AddressSanitizer holds freed memory back on purpose: no figure to judge there.)
        sanitized = "ASAN_OPTIONS" in os.environ
        grown = self.rss_kib() - start
        if not sanitized:
            self.assertLess(grown, 32 * 1024, "resident memory grew by %d KiB" % grown)
        # Sessions that never sign in go after their ping time-out, and their places come back.
        wait_until(lambda: self.handshakes(fresh_address(), 1) == {200: 1}, 15, "places after the ping time-out")
        if not sanitized:
            self.assertLess(self.rss_kib() - start, 32 * 1024)

    # --- metrics strangers cannot fill -----------------------------------------------------

    def test_strangers_cannot_fill_the_metrics_labels(self):
        for i in range(100):
            self.request("FOO%d" % i, "/nowhere/%d" % i, auth=None)
            self.request("POST", "/pbx/char%%2Dpmslink/checkin?%d" % i, b"{}", auth=None)
        self.request("GET", "/healthz", auth=None)
        status, text = self.request("GET", "/metrics")
        self.assertEqual(status, 200)
        labels = set(re.findall(r'velmora_http_requests_total\{route="([^"]*)",method="([^"]*)"', text))
        self.assertNotIn("FOO", text)
        self.assertIn(("unmatched", "other"), labels)
        self.assertIn(("/healthz", "GET"), labels)
        self.assertNotIn(("other", "other"), labels)
        self.assertFalse([l for l in labels if "%" in l[0]], labels)
        self.assertIn(("/pbx/char-pmslink/checkin", "POST"), labels)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
