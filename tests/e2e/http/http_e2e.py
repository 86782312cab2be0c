#!/usr/bin/env python3
"""End to end: the real velmora binary with the private MariaDB and Redis that scripts/test
starts and a private PBX root without a CRM (so no AMI session). Each test talks to it
over HTTP only and checks answers, headers and what it prints."""
import base64
import gzip
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.environ.get("VELMORA_REPO") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
BINARY = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else \
    os.environ.get("VELMORA_BINARY", os.path.join(REPO, "build", "velmora"))

ACCOUNTS = "username = pms\npassword = pms<&>pw\nvtigerApiKey = apikey\nvtigerApiKeyValue = apivalue\n"
ROUTES = [
    ("POST", "/pbx/char-pmslink/checkin"), ("POST", "/pbx/char-pmslink/update"),
    ("POST", "/pbx/char-pmslink/move"), ("POST", "/pbx/char-pmslink/checkout"),
    ("POST", "/pbx/char-pmslink/cos"), ("POST", "/pbx/char-pmslink/dnd"),
    ("POST", "/pbx/char-pmslink/wmsg"), ("POST", "/pbx/char-pmslink/wakeup"),
    ("POST", "/pbx/char-pmslink/getsmdr"), ("GET", "/pbx/vtiger/lookup"),
    ("POST", "/pbx/zoho/gettoken"), ("POST", "/pbx/zoho/refresh-token"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def basic(user_pass, scheme="Basic"):
    return scheme + " " + base64.b64encode(user_pass.encode()).decode()


class Velmora:
    """One velmora process in a private root."""

    def __init__(self, settings=ACCOUNTS, release=False, port=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-http-e2e-")
        d = self.tmp.name
        root = os.path.join(d, "root")
        os.makedirs(os.path.join(root, "etc/asterisk"))
        with open(os.path.join(root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\n" + settings)
        with open(os.path.join(root, "etc/asterisk/ntp.conf"), "w") as f:
            f.write("[ntp]\nTZNAME = UTC\n")
        with open(os.path.join(d, "push.json"), "w") as f:
            json.dump({"events": [], "allEventPushUrl": ""}, f)
        os.makedirs(os.path.join(d, "i18n"))
        self.port = port or free_port()
        self.logs_paths = [os.path.join(d, "info.log"), os.path.join(d, "error.log")]
        env = os.environ
        config = {
            "identityKey": "e2e", "pbxnumber": "e2e",
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": "1", "asteriskAMIUser": "x", "asteriskAMISecret": "x",
            "mysqlDBHost": env.get("VELMORA_TEST_MYSQL_HOST", "127.0.0.1"),
            "mysqlDBUser": env.get("VELMORA_TEST_MYSQL_USER", "root"),
            "mysqlDBSecret": env.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
            "mysqlDBName": env.get("VELMORA_TEST_MYSQL_DB", "velmora"),
            "redisDBHost": env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
            "redisDBPort": env.get("VELMORA_TEST_REDIS_PORT", "6379"), "redisDBSecret": "",
            "logInfoPath": self.logs_paths[0], "logErrorPath": self.logs_paths[1],
            "webhost": "127.0.0.1", "webport": self.port,
            "pushConfig": os.path.join(d, "push.json"), "i18nPath": os.path.join(d, "i18n"),
        }
        config_path = os.path.join(d, "config.yaml")
        with open(config_path, "w") as f:  # JSON is YAML
            json.dump(config, f)
        os.chmod(config_path, 0o600)
        self.out_path = os.path.join(d, "velmora.out")
        self.out = open(self.out_path, "wb")
        args = [BINARY] + (["--release"] if release else []) + ["web", "-config", config_path]
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=dict(env, VELMORA_ROOT=root))

    def wait_serving(self):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("velmora exited:\n" + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False
        wait_until(up, 30, "velmora's HTTP port")
        return self

    def output(self):
        text = ""
        for p in [self.out_path] + self.logs_paths:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.tmp.cleanup()


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = Velmora().wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()

    def test_listen_address_and_route_table_in_debug_mode(self):
        out = wait_until(lambda: "http addr: 127.0.0.1:%d" % self.v.port in self.v.output() and self.v.output(),
                         10, "the listen address line")
        printed = [(m, p) for m, p in ROUTES if ("%-7s %s" % (m, p)) in out]
        self.assertEqual(printed, ROUTES, out)
        positions = [out.index("%-7s %s" % r) for r in ROUTES]
        self.assertEqual(positions, sorted(positions), "registration order")

    def test_authentication(self):
        cases = [
            ("POST", "/pbx/zoho/gettoken", None, 401),
            ("POST", "/pbx/char-pmslink/checkin", basic("pms:pms<&>pw", "basic"), 401),
            ("POST", "/pbx/char-pmslink/checkin", basic("pms:wrong"), 401),
            ("POST", "/pbx/char-pmslink/checkin", basic("pms:pms<&>pw"), 200),
            # The vtiger key opens the vtiger look-up only: it travels to the CRM with every callback.
            ("POST", "/pbx/char-pmslink/checkin", basic("apikey:apivalue"), 403),
        ]
        for method, path, auth, status in cases:
            with self.subTest(path=path, auth=auth):
                headers = {"Authorization": auth} if auth else {}
                got, h, body = self.v.request(method, path, headers, b'{"action":"NOPE"}')
                self.assertEqual(got, status)
                if status == 401:
                    self.assertEqual(h.get("www-authenticate"), 'Basic realm="Authorization Required"')
                    self.assertEqual(body, b"")
                elif status == 403:
                    self.assertIsNone(h.get("www-authenticate"))
                else:
                    self.assertEqual(h.get("content-type"), "application/json; charset=utf-8")
                    envelope = json.loads(body)
                    self.assertEqual(list(envelope), ["code", "message", "data"])
                    self.assertIsNone(envelope["data"])

    def test_not_found_and_trailing_slash(self):
        auth = {"Authorization": basic("pms:pms<&>pw")}
        cases = [
            ("GET", "/pbx/char-pmslink/checkin", 404, None),
            ("GET", "/nothing-here", 404, None),
            ("GET", "/", 302, "/panel/"),  # the front-desk panel
            ("GET", "/pbx/vtiger/lookup/?from=1", 301, "/pbx/vtiger/lookup?from=1"),
            ("POST", "/pbx/char-pmslink/checkin/", 307, "/pbx/char-pmslink/checkin"),
        ]
        for method, path, status, location in cases:
            with self.subTest(method=method, path=path):
                got, h, body = self.v.request(method, path, {}, b"" if method == "POST" else None)
                self.assertEqual(got, status)
                self.assertEqual(h.get("location"), location)
                if status == 404:
                    self.assertEqual(body, b"404 page not found")
        # A redirected POST keeps its method and body and then reaches the handler.
        got, _, body = self.v.request("POST", "/pbx/char-pmslink/checkin", auth, b'{"action":"NOPE"}')
        self.assertEqual(got, 200)

    def test_gzip(self):
        auth = {"Authorization": basic("pms:pms<&>pw")}
        got, h, plain = self.v.request("POST", "/pbx/char-pmslink/checkin", auth, b'{"action":"NOPE"}')
        self.assertNotIn("content-encoding", h)
        got, h, packed = self.v.request("POST", "/pbx/char-pmslink/checkin",
                                        dict(auth, **{"Accept-Encoding": "gzip"}), b'{"action":"NOPE"}')
        self.assertEqual(h.get("content-encoding"), "gzip")
        self.assertEqual(h.get("vary"), "Accept-Encoding")
        self.assertEqual(gzip.decompress(packed), plain)

    def test_oversized_body_and_header(self):
        got, _, _ = self.v.request("POST", "/pbx/char-pmslink/checkin", {}, b"x" * ((1 << 20) + 1))
        self.assertEqual(got, 413)
        got, _, _ = self.v.request("GET", "/pbx/vtiger/lookup", {"X-Pad": "p" * 20000})
        self.assertEqual(got, 431)
        got, _, _ = self.v.request("GET", "/pbx/vtiger/lookup")
        self.assertEqual(got, 401)
        self.assertIsNone(self.v.proc.poll())

    def test_transfer_encoding_other_than_chunked_is_refused(self):
        # What follows the head would be a second request to a server that took the body as
        # empty; it must never be answered.
        smuggled = b"GET /pbx/vtiger/lookup HTTP/1.1\r\nHost: x\r\n\r\n"
        for path in ("/pbx/char-pmslink/checkin", "/socket.io/?EIO=4&transport=polling&sid=x"):
            for te in (b"gzip", b"xchunked", b"chunked, gzip"):
                with self.subTest(path=path, te=te):
                    with socket.create_connection(("127.0.0.1", self.v.port), timeout=5) as s:
                        s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te +
                                  b"\r\n\r\n" + smuggled)
                        got = b""
                        while True:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            got += chunk
                    self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got)
                    self.assertEqual(got.count(b"HTTP/1.1 "), 1, got)

    def test_request_lines_in_debug_mode(self):
        self.v.request("GET", "/debug-line-probe")
        wait_until(lambda: '"/debug-line-probe"' in self.v.output(), 10, "the request line")
        line = [l for l in self.v.output().splitlines() if '"/debug-line-probe"' in l][0]
        self.assertIn("404", line)
        self.assertIn("GET", line)


class StartVariants(unittest.TestCase):
    def test_release_mode_prints_neither_routes_nor_requests(self):
        v = Velmora(release=True).wait_serving()
        try:
            self.assertEqual(v.request("GET", "/release-probe")[0], 404)
            wait_until(lambda: "http addr:" in v.output(), 10, "the listen address line")
            out = v.output()
            self.assertNotIn("/pbx/char-pmslink/checkin", out)
            self.assertNotIn("/release-probe", out)
        finally:
            v.stop()

    def test_no_account_starts_and_refuses_everything(self):
        v = Velmora(settings="enable = \n").wait_serving()
        try:
            for auth in (None, basic(":")):
                got, _, _ = v.request("POST", "/pbx/char-pmslink/checkin", {"Authorization": auth} if auth else {}, b"{}")
                self.assertEqual(got, 401)
            wait_until(lambda: "no API account is configured" in v.output(), 10, "the no-account line")
        finally:
            v.stop()

    def test_listen_port_in_use_ends_the_process(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            v = Velmora(port=holder.getsockname()[1])
            try:
                self.assertEqual(v.proc.wait(30), 1)
                out = v.output()
                self.assertIn("http addr: 127.0.0.1:%d" % v.port, out)
                self.assertIn("in use", out)
            finally:
                v.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
