#!/usr/bin/env python3
"""HTTPS on the API port through the real binary, with a test CA made here by Debian's openssl:
the PMS link with curl --cacert and with http.client, protocol versions and ciphers, plain
HTTP to the TLS port, the redirect port, Socket.IO over wss and polling (socket.io-client,
sio_tls.js), a certificate change on SIGHUP under an open WebSocket, and the start refused
for every kind of bad certificate or key. Run by CTest with the binary as argument."""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("VELMORA_REPO") or os.path.abspath(os.path.join(HERE, "../../.."))
BINARY = sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else \
    os.environ.get("VELMORA_BINARY", os.path.join(REPO, "build", "velmora"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "pms"))
from pms_e2e import free_port, wait_until  # noqa: E402

USER, PASSWORD = "pms", "pms-tls-pw"
AUTH = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """A test CA and what it signed: two certificates for localhost and 127.0.0.1 (the second
    for the reload), and a key that belongs to neither."""

    def __init__(self, d):
        self.dir = d
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=velmora test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        for name in ("server", "renewed"):
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % name, "-keyout", name + ".key",
                    "-out", name + ".csr", cwd=d)
            openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", "san.ext", "-out", name + ".pem", cwd=d)
            os.chmod(os.path.join(d, name + ".key"), 0o600)
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "other.key", cwd=d)
        os.chmod(os.path.join(d, "other.key"), 0o600)

    def path(self, name):
        return os.path.join(self.dir, name)


class Velmora:
    def __init__(self, pki, extra, settings=""):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-tls-e2e-")
        d = self.tmp.name
        root = os.path.join(d, "root")
        os.makedirs(os.path.join(root, "etc/asterisk"))
        with open(os.path.join(root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\nusername = %s\npassword = %s\n%s" % (USER, PASSWORD, settings))
        with open(os.path.join(root, "etc/asterisk/ntp.conf"), "w") as f:
            f.write("[ntp]\nTZNAME = UTC\n")
        with open(os.path.join(d, "push.json"), "w") as f:
            json.dump({"events": [], "allEventPushUrl": ""}, f)
        os.makedirs(os.path.join(d, "i18n"))
        # The served files are copies: the reload test replaces them.
        self.cert, self.key = os.path.join(d, "tls.pem"), os.path.join(d, "tls.key")
        shutil.copy(pki.path("server.pem"), self.cert)
        shutil.copy(pki.path("server.key"), self.key)
        os.chmod(self.key, 0o600)
        self.port = free_port()
        self.logs = [os.path.join(d, "info.log"), os.path.join(d, "error.log")]
        env = os.environ
        config = {
            "identityKey": "e2e", "pbxnumber": "e2e",
            "mysqlDBHost": env.get("VELMORA_TEST_MYSQL_HOST", "127.0.0.1"),
            "mysqlDBUser": env.get("VELMORA_TEST_MYSQL_USER", "root"),
            "mysqlDBSecret": env.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
            "mysqlDBName": env.get("VELMORA_TEST_MYSQL_DB", "velmora"),
            "redisDBHost": env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
            "redisDBPort": env.get("VELMORA_TEST_REDIS_PORT", "6379"), "redisDBSecret": "",
            "logInfoPath": self.logs[0], "logErrorPath": self.logs[1],
            "webhost": "127.0.0.1", "webport": self.port,
            "pushConfig": os.path.join(d, "push.json"), "i18nPath": os.path.join(d, "i18n"),
            "webTLSCert": self.cert, "webTLSKey": self.key,
        }
        config.update({k: v(self) if callable(v) else v for k, v in extra.items()})
        config = {k: v for k, v in config.items() if v is not None}
        path = os.path.join(d, "config.yaml")
        with open(path, "w") as f:
            json.dump(config, f)
        os.chmod(path, 0o600)
        self.out_path = os.path.join(d, "velmora.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([BINARY, "web", "-config", path], stdout=self.out, stderr=subprocess.STDOUT,
                                     env=dict(env, VELMORA_ROOT=root))

    def output(self):
        text = ""
        for p in [self.out_path] + self.logs:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def wait_serving(self):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("velmora exited:\n" + self.output())
            return "http addr:" in self.output() and self._connects()
        wait_until(up, 30, "velmora's HTTPS port")
        return self

    def _connects(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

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


def client_context(pki, **versions):
    ctx = ssl.create_default_context(cafile=pki.path("ca.pem"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the old versions are the point
        for k, v in versions.items():
            setattr(ctx, k, v)
    return ctx


def setUpModule():
    global PKI_DIR, PKI
    PKI_DIR = tempfile.TemporaryDirectory(prefix="velmora-tls-pki-")
    PKI = Pki(PKI_DIR.name)


def tearDownModule():
    PKI_DIR.cleanup()


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.redirect_port = free_port()
        cls.v = Velmora(PKI, {"webRedirectPort": cls.redirect_port}).wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()

    def https(self, ctx=None):
        return http.client.HTTPSConnection("localhost", self.v.port, timeout=10, context=ctx or client_context(PKI))

    def test_routes_over_https_with_curl_and_http_client(self):
        base = "https://localhost:%d" % self.v.port
        body = '{"action":"NOPE"}'
        cases = [  # method, path, authenticated, status
            ("POST", "/pbx/char-pmslink/checkin", False, 401),
            ("POST", "/pbx/char-pmslink/checkin", True, 200),
            ("GET", "/healthz", False, 200),
            ("GET", "/metrics", True, 200),
            ("GET", "/", False, 302),
            ("GET", "/panel/", False, 200),
        ]
        for method, path, authed, status in cases:
            with self.subTest(client="curl", path=path, authed=authed):
                args = ["curl", "-sS", "--cacert", PKI.path("ca.pem"), "-o", "/dev/null", "-w", "%{http_code}",
                        "-X", method, base + path]
                if authed:
                    args += ["-u", "%s:%s" % (USER, PASSWORD)]
                if method == "POST":
                    args += ["-d", body]
                got = subprocess.run(args, capture_output=True, text=True, timeout=20)
                self.assertEqual(got.stdout, str(status), got.stderr)
        # http.client: every case on one kept-alive connection.
        conn = self.https()
        try:
            for method, path, authed, status in cases:
                with self.subTest(client="http.client", path=path, authed=authed):
                    conn.request(method, path, body=body if method == "POST" else None, headers=AUTH if authed else {})
                    r = conn.getresponse()
                    r.read()
                    self.assertEqual(r.status, status)
                    if path == "/pbx/char-pmslink/checkin" and authed:
                        self.assertEqual(r.getheader("content-type"), "application/json; charset=utf-8")
            self.assertIsNone(conn.sock.compression())
        finally:
            conn.close()
        # Without the test CA the certificate is not trusted: it is the server's own.
        fails = subprocess.run(["curl", "-sS", "-o", "/dev/null", base + "/healthz"], capture_output=True, text=True)
        self.assertNotEqual(fails.returncode, 0)

    def test_protocol_versions_and_ciphers(self):
        def attempt(**kw):
            ciphers = kw.pop("ciphers", None)
            ctx = client_context(PKI, **kw)
            if ciphers:
                ctx.set_ciphers(ciphers)
            try:
                with socket.create_connection(("127.0.0.1", self.v.port), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                        return s.version(), s.cipher()[0]
            except (ssl.SSLError, ConnectionResetError) as e:
                return "refused", type(e).__name__
        cases = [  # client settings, accepted version (None: refused)
            (dict(minimum_version=ssl.TLSVersion.TLSv1_3), "TLSv1.3"),
            (dict(maximum_version=ssl.TLSVersion.TLSv1_2), "TLSv1.2"),
            (dict(minimum_version=ssl.TLSVersion.TLSv1_1, maximum_version=ssl.TLSVersion.TLSv1_1,
                  ciphers="DEFAULT:@SECLEVEL=0"), None),
            (dict(minimum_version=ssl.TLSVersion.TLSv1, maximum_version=ssl.TLSVersion.TLSv1,
                  ciphers="DEFAULT:@SECLEVEL=0"), None),
            # Suites without forward secrecy, or CBC with SHA-1: refused on TLS 1.2.
            (dict(maximum_version=ssl.TLSVersion.TLSv1_2, ciphers="AES128-SHA:AES256-SHA:AES128-GCM-SHA256"), None),
            (dict(maximum_version=ssl.TLSVersion.TLSv1_2, ciphers="ECDHE-RSA-AES128-SHA:@SECLEVEL=0"), None),
        ]
        for settings, want in cases:
            with self.subTest(settings=settings):
                version, cipher = attempt(**dict(settings))
                if want is None:
                    self.assertEqual(version, "refused", cipher)
                else:
                    self.assertEqual(version, want)
                    if want == "TLSv1.2":
                        self.assertTrue(cipher.startswith("ECDHE-") and ("GCM" in cipher or "CHACHA" in cipher), cipher)

    def test_session_resumption(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = client_context(PKI, maximum_version=version, minimum_version=version)
                first = self.https(ctx)
                first.request("GET", "/healthz")
                first.getresponse().read()  # a TLS 1.3 ticket arrives after the handshake
                session = first.sock.session
                first.close()
                raw = socket.create_connection(("127.0.0.1", self.v.port), timeout=10)
                s = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
                try:
                    self.assertTrue(s.session_reused)
                finally:
                    s.close()

    def test_anything_but_tls_gets_no_data(self):
        cases = [
            b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n",
            b"POST /pbx/char-pmslink/checkin HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
            b"OPTIONS * HTTP/1.1\r\n\r\n",
            b"\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10" + b"\x00" * 37,  # an SSLv2 hello
            b"\x00" * 64,
        ]
        for data in cases:
            with self.subTest(data=data[:20]):
                with socket.create_connection(("127.0.0.1", self.v.port), timeout=10) as s:
                    s.sendall(data)
                    got = b""
                    try:
                        while True:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            got += chunk
                    except ConnectionResetError:
                        pass
                    self.assertEqual(got, b"")
        # The server still serves.
        conn = self.https()
        conn.request("GET", "/healthz")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_redirect_port_sends_every_request_to_https(self):
        cases = [  # method, path, headers, status, location
            ("GET", "/panel/", {"Host": "localhost:%d" % self.redirect_port}, 301,
             "https://localhost:%d/panel/" % self.v.port),
            ("HEAD", "/healthz?x=1", {"Host": "pbx.hotel.example"}, 301,
             "https://pbx.hotel.example:%d/healthz?x=1" % self.v.port),
            ("POST", "/pbx/char-pmslink/checkin", dict(AUTH, Host="127.0.0.1"), 308,
             "https://127.0.0.1:%d/pbx/char-pmslink/checkin" % self.v.port),
            ("GET", "/metrics", dict(AUTH, Host="[::1]:80"), 301, "https://[::1]:%d/metrics" % self.v.port),
            # A Host that is not a plain name cannot steer the redirect elsewhere.
            ("GET", "/", {"Host": "evil.example/@x"}, 301, "https://127.0.0.1:%d/" % self.v.port),
        ]
        for method, path, headers, status, location in cases:
            with self.subTest(method=method, path=path):
                conn = http.client.HTTPConnection("127.0.0.1", self.redirect_port, timeout=10)
                conn.putrequest(method, path, skip_host=True)
                for k, v in headers.items():
                    conn.putheader(k, v)
                body = b'{"action":"NOPE"}' if method == "POST" else b""
                if body:
                    conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
                r = conn.getresponse()
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("location"), location)
                self.assertEqual(r.read(), b"")
                conn.close()

    def test_panel_in_chromium_over_https(self):
        def spki(name):  # what chromium's --ignore-certificate-errors-spki-list takes
            key = subprocess.run(["openssl", "x509", "-in", PKI.path(name), "-pubkey", "-noout"],
                                 capture_output=True, check=True).stdout
            der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                                 capture_output=True, check=True).stdout
            digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                                    capture_output=True, check=True).stdout
            return base64.b64encode(digest).decode()
        got = subprocess.run(["node", os.path.join(HERE, "panel_tls.js"), "https://localhost:%d" % self.v.port,
                              USER, PASSWORD, spki("server.pem") + "," + spki("renewed.pem")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr + self.v.output())
        seen = json.loads(got.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["url"], "https://localhost:%d/panel/" % self.v.port)
        self.assertEqual(seen["status"], 200)
        self.assertTrue(seen["secure"])
        self.assertIn(seen["protocol"], ("TLS 1.3", "TLS 1.2"))
        self.assertEqual(seen["conn"], "on")
        self.assertEqual(seen["websockets"], ["wss://localhost:%d/socket.io/" % self.v.port])
        self.assertEqual(seen["problems"], [])

    def test_socketio_over_wss_and_polling_and_a_reload_under_an_open_websocket(self):
        env = dict(os.environ, NODE_EXTRA_CA_CERTS=PKI.path("ca.pem"))
        got = subprocess.run(["node", os.path.join(HERE, "sio_tls.js"), "https://localhost:%d" % self.v.port,
                              str(self.v.proc.pid), PKI.path("renewed.pem"), PKI.path("renewed.key"), self.v.cert,
                              self.v.key, USER, PASSWORD], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr + self.v.output())
        seen = json.loads(got.stdout.strip().splitlines()[-1])
        self.assertEqual(seen, {
            "wss_transport": "websocket", "wss_reply": "have over wss",
            "polling_reply": "have over polling", "upgraded_transport": "websocket",
            "upgraded_reply": "have after the upgrade", "burst_in_order": True,
            "certificate_changed": True, "open_websocket_after_reload": "have still here",
            "fresh_reply": "have new certificate"}, self.v.output())
        self.assertIn("TLS certificate reloaded", self.v.output())
        # A reload that fails keeps the certificate served.
        with open(self.v.cert, "w") as f:
            f.write("not a certificate\n")
        self.v.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: "TLS certificate not reloaded" in self.v.output(), 10, "the failed reload")
        conn = self.https()
        conn.request("GET", "/healthz")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()


class ZohoRegistration(unittest.TestCase):
    def test_click_to_dial_address_must_be_https_when_tls_is_on(self):
        sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_crm"))
        from fake_crm import FakeCrm
        zoho = FakeCrm()
        zoho.start()
        try:
            # The token travels with the address: with TLS on, only an https:// one is taken.
            for uri, code in (("https://pbx.hotel.example/pbx/zoho/clicktodial", 0),
                              ("http://pbx.hotel.example/pbx/zoho/clicktodial", 400)):
                settings = ("zohoUrl = %s/zoho\nzohoAccessToken = access\nzohoClickToDialToken = c2d\n"
                            "zohoClickToDialUri = %s\n" % (zoho.url, uri))
                v = Velmora(PKI, {}, settings).wait_serving()
                try:
                    conn = http.client.HTTPSConnection("localhost", v.port, timeout=10, context=client_context(PKI))
                    conn.request("POST", "/pbx/zoho/clicktodial/registration", body=json.dumps(
                        {"zohouser": "z1", "extension": "7101"}), headers=AUTH)
                    r = conn.getresponse()
                    answer = json.loads(r.read())
                    conn.close()
                    self.assertEqual((r.status, answer["code"]), (200, code), (uri, answer))
                    if code == 0:
                        params = dict(zoho.wait(1)[0]["params"])
                        self.assertEqual(params["clicktodialuri"], uri)
                    else:
                        self.assertIn("zohoClickToDialUri must be an https:// address", answer["message"])
                finally:
                    v.stop()
            self.assertEqual(len(zoho.requests()), 1, "nothing went out for the http:// address")
        finally:
            zoho.stop()


class Start(unittest.TestCase):
    def test_bad_certificate_or_key_ends_the_start(self):
        def write(name, text):
            def make(v):
                p = os.path.join(v.tmp.name, name)
                with open(p, "w") as f:
                    f.write(text)
                os.chmod(p, 0o600)
                return p
            return make

        def mode(m):
            def make(v):
                os.chmod(v.key, m)
                return v.key
            return make
        cases = [  # settings, words the error must hold
            ({"webTLSKey": PKI.path("other.key")}, ["other.key", "does not match", "tls.pem"]),
            ({"webTLSCert": "/nonexistent/cert.pem"}, ["/nonexistent/cert.pem", "No such file"]),
            ({"webTLSKey": "/nonexistent/key.pem"}, ["/nonexistent/key.pem", "No such file"]),
            ({"webTLSCert": write("garbage.pem", "hello\n")}, ["garbage.pem"]),
            ({"webTLSKey": write("garbage.key", "hello\n")}, ["garbage.key"]),
            ({"webTLSKey": mode(0o644)}, ["tls.key", "too open", "0644"]),
            ({"webTLSKey": mode(0o640)}, ["tls.key", "too open"]),
            ({"webTLSKey": None}, ["webTLSCert and webTLSKey must both be set"]),
        ]
        for settings, words in cases:
            with self.subTest(settings=list(settings)):
                v = Velmora(PKI, settings)
                try:
                    v.proc.wait(30)
                    self.assertEqual(v.proc.returncode, 1, v.output())
                    out = v.output()
                    for w in words:
                        self.assertIn(w, out)
                    self.assertNotIn("http addr", out)
                finally:
                    v.stop()

    def test_plain_http_warns_of_clear_text(self):
        v = Velmora(PKI, {"webTLSCert": None, "webTLSKey": None, "webRedirectPort": free_port()}).wait_serving()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=10)
            conn.request("GET", "/healthz")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            out = v.output()
            self.assertIn("credentials travel in clear text", out)
            self.assertIn("webRedirectPort is ignored", out)
            # A reload (systemctl reload) with TLS off is harmless: the service stays.
            v.proc.send_signal(signal.SIGHUP)
            wait_until(lambda: "nothing to reload, TLS is off" in v.output(), 10, "the SIGHUP line")
            conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=10)
            conn.request("GET", "/healthz")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            v.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
