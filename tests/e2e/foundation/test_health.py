"""What an operator sees of the running server: /healthz, /pbx/status and /metrics (parsed as
Prometheus parses the text format), with the database going away behind a proxy; the
integration settings with long and indented lines; and PBX scripts that see no descriptor
of velmora's but the standard streams."""
import base64
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

USER, PASSWORD = "pms-user", "pms secret"
LONG_TOKEN = "r" * (64 * 1024)
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DB = "health_e2e_%d" % os.getpid()


def sql(statement, db=DB):
    args = ["mariadb", "--no-defaults", "-uroot", "--socket=" + os.environ["VELMORA_TEST_MYSQL_SOCKET"], "--batch"]
    if db:
        args.append(db)
    subprocess.run(args, input=statement, capture_output=True, text=True, check=True)


def setUpModule():
    if "VELMORA_TEST_MYSQL_SOCKET" not in os.environ:
        raise unittest.SkipTest("needs the services of scripts/test")
    # A database of its own: a collection marks the rows of every hotel it can see.
    sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4;" % (DB, DB), db=None)
    with open(os.path.join(REPO, "deploy/dev-schema.sql")) as f:
        sql(f.read())
    sql("INSERT INTO t_pms_hmobile_room (hotel_id, extension_id) VALUES ('H-health', '8801')")


def tearDownModule():
    sql("DROP DATABASE IF EXISTS `%s`" % DB, db=None)


class Proxy(harness.TcpForwarder):
    """TCP forwarding from a free loopback address's port 3306 to the test MariaDB; stop()
    closes the listener and every forwarded connection, as a database that went away."""

    def __init__(self, target):
        for _ in range(50):
            host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, 3306))
            except OSError:
                s.close()
                continue
            s.listen(16)
            self.host = host
            super().__init__(s, target)
            return
        raise unittest.SkipTest("no free loopback address with port 3306")


def parse_prometheus(text):
    """A strict reader of the text exposition format 0.0.4; returns {family: {"type": t,
    "samples": [(name, labels, value)]}} or raises AssertionError naming the bad line."""
    name_re = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
    label_re = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"\s*(,|$)')
    families, order, current = {}, [], None
    assert text.endswith("\n"), "the exposition ends with a line feed"
    for n, line in enumerate(text[:-1].split("\n"), 1):
        if line.startswith("#"):
            m = re.fullmatch(r"# (HELP|TYPE) (" + name_re + r") (.+)", line)
            assert m, "line %d: bad comment %r" % (n, line)
            kind, fam, rest = m.groups()
            f = families.setdefault(fam, {"type": "untyped", "samples": [], "help": None})
            if kind == "TYPE":
                assert rest in ("counter", "gauge", "histogram", "summary", "untyped"), "line %d" % n
                assert not f["samples"], "line %d: TYPE after samples of %s" % (n, fam)
                f["type"] = rest
            else:
                assert f["help"] is None, "line %d: second HELP for %s" % (n, fam)
                f["help"] = rest
            if fam != current:
                assert fam not in order, "line %d: family %s is not contiguous" % (n, fam)
                order.append(fam)
                current = fam
            continue
        m = re.fullmatch(r"(" + name_re + r")(\{([^}]*)\})? (\S+)", line)
        assert m, "line %d: bad sample %r" % (n, line)
        sample, _, label_text, value = m.groups()
        labels = {}
        rest = label_text or ""
        while rest:
            lm = label_re.match(rest)
            assert lm, "line %d: bad labels %r" % (n, label_text)
            assert lm.group(1) not in labels, "line %d: repeated label" % n
            labels[lm.group(1)] = lm.group(2)
            rest = rest[lm.end():]
        assert re.fullmatch(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|[+-]Inf|NaN", value), "line %d: %r" % (n, value)
        fam = current
        assert fam is not None and (sample == fam or (families[fam]["type"] == "histogram" and sample in (
            fam + "_bucket", fam + "_sum", fam + "_count"))), "line %d: %s outside its family %s" % (n, sample, fam)
        families[fam]["samples"].append((sample, labels, float(value)))
    for fam, f in families.items():
        keys = [(s, tuple(sorted(l.items()))) for s, l, _ in f["samples"]]
        assert len(keys) == len(set(keys)), "duplicate series in " + fam
        if f["type"] == "counter":
            assert all(v >= 0 for _, _, v in f["samples"]), fam
        if f["type"] == "histogram":
            series = {}
            for s, l, v in f["samples"]:
                key = tuple(sorted((k, x) for k, x in l.items() if k != "le"))
                series.setdefault(key, {"buckets": [], "sum": None, "count": None})
                if s.endswith("_bucket"):
                    series[key]["buckets"].append((float(l["le"]), v))
                elif s.endswith("_count"):
                    series[key]["count"] = v
                else:
                    series[key]["sum"] = v
            for key, h in series.items():
                bounds = [b for b, _ in h["buckets"]]
                assert bounds == sorted(bounds) and bounds[-1] == math.inf, (fam, key)
                counts = [c for _, c in h["buckets"]]
                assert counts == sorted(counts), (fam, key, "buckets are cumulative")
                assert h["count"] == counts[-1] and h["sum"] is not None, (fam, key)
    return families


def value(families, fam, sample=None, **labels):
    for s, l, v in families[fam]["samples"]:
        if s == (sample or fam) and all(l.get(k) == x for k, x in labels.items()):
            return v
    return None


class Health(unittest.TestCase):
    def setUp(self):
        corvana = ("[general]\nenable = no\nzohoRefreshToken = %s\nusername = %s\n    password = %s\n"
                   % (LONG_TOKEN, USER, PASSWORD))
        self.root = harness.Root(tzname="UTC", corvana=corvana)
        self.addCleanup(self.root.cleanup)

    def start(self, proxy=None):
        config = self.root.config(identity_key="fixed")
        with open(config) as f:
            text = re.sub(r'(?m)^mysqlDBName: .*$', 'mysqlDBName: "%s"' % DB, f.read())
        if proxy:
            text = re.sub(r'(?m)^mysqlDBHost: .*$', 'mysqlDBHost: "%s"' % proxy.host, text)
        with open(config, "w") as f:
            f.write(text)
        with open(config) as f:
            self.port = int(re.search(r"(?m)^webport: (\d+)$", f.read()).group(1))
        v = harness.Velmora(self.root, ["-release", "web", "-c", config])
        self.addCleanup(v.stop)
        up = harness.wait_for(lambda: v.proc.poll() is not None or self.get("/healthz")[0] != 0)
        self.assertTrue(up and v.proc.poll() is None, v.stderr())
        return v

    def get(self, path, auth=None, method="GET", body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method, data=body)
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers.get("Content-Type", ""), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type", ""), e.read().decode()
        except OSError:
            return 0, "", ""

    def test_health_status_and_metrics(self):
        self.start()
        self.assertEqual(self.get("/healthz")[::2], (200, "ok\n"))
        # The account with the indented password after a 64 KiB line admits; others do not.
        for path in ("/metrics", "/pbx/status"):
            self.assertEqual(self.get(path)[0], 401, path)
            self.assertEqual(self.get(path, auth=(USER, "wrong"))[0], 401, path)
        self.assertEqual(self.get("/nowhere")[0], 404)
        self.assertEqual(self.get("/pbx/char-pmslink/getsmdr", auth=(USER, PASSWORD), method="POST",
                                  body=b'{"action":"GET_SMDR","hotel_id":"H-health"}')[0], 200)

        status, ctype, body = self.get("/pbx/status", auth=(USER, PASSWORD))
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("application/json"), ctype)
        st = json.loads(body)
        self.assertRegex(st["version"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d-")
        self.assertGreaterEqual(st["uptimeSeconds"], 0)
        self.assertEqual(st["database"], {"reachable": True, "error": None})
        self.assertEqual(st["redis"], {"reachable": True, "error": None})
        self.assertEqual(st["ami"], {"connected": False, "connectedSince": None, "lastEvent": None, "reconnects": 0})
        self.assertEqual(st["crm"]["apiType"], "")
        self.assertEqual((st["crm"]["sent"], st["crm"]["failed"], st["crm"]["dropped"]), (0, 0, 0))
        self.assertEqual([c["hotelId"] for c in st["collections"]], ["H-health"])
        self.assertRegex(st["collections"][0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(st["socketio"], {"clients": 0, "dropped": 0})

        status, ctype, text = self.get("/metrics", auth=(USER, PASSWORD))
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        fams = parse_prometheus(text)
        self.assertTrue(all(f.startswith("velmora_") for f in fams), sorted(fams))
        if shutil.which("promtool"):
            r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(value(fams, "velmora_database_up"), 1)
        self.assertEqual(value(fams, "velmora_redis_up"), 1)
        self.assertEqual(value(fams, "velmora_ami_connected"), 0)
        self.assertEqual(value(fams, "velmora_smdr_collections_total"), 1)
        self.assertEqual(value(fams, "velmora_crm_requests_total", outcome="dropped"), 0)
        reqs = "velmora_http_requests_total"
        self.assertEqual(value(fams, reqs, route="/healthz", method="GET", status="200"), 2)
        self.assertEqual(value(fams, reqs, route="/metrics", method="GET", status="401"), 2)
        self.assertEqual(value(fams, reqs, route="unmatched", method="GET", status="404"), 1)
        self.assertEqual(value(fams, reqs, route="/pbx/char-pmslink/getsmdr", method="POST", status="200"), 1)
        hist = "velmora_http_request_duration_seconds"
        self.assertEqual(value(fams, hist, hist + "_count", route="/pbx/status", method="GET"), 3)
        self.assertEqual(fams[hist]["type"], "histogram")

    def test_unreachable_database_is_503_with_a_reason(self):
        target = (os.environ.get("VELMORA_TEST_MYSQL_HOST", "127.0.0.1"), 3306)
        proxy = Proxy(target)
        self.start(proxy)
        self.assertEqual(self.get("/healthz")[0], 200)
        proxy.stop()
        status, _, body = self.get("/healthz")
        self.assertEqual(status, 503)
        self.assertRegex(body, r"^database unreachable: [^\n]+\n$")
        status, _, body = self.get("/pbx/status", auth=(USER, PASSWORD))
        self.assertEqual(status, 200)
        self.assertFalse(json.loads(body)["database"]["reachable"])
        fams = parse_prometheus(self.get("/metrics", auth=(USER, PASSWORD))[2])
        self.assertEqual(value(fams, "velmora_database_up"), 0)

    def test_scripts_see_only_the_standard_streams(self):
        # The stub lists the descriptors of the shell that runs it: a helper it left in the
        # background would hold exactly these.
        seen = self.root.file("fds.txt")
        script = self.root.write("etc/scripts/setwmsg_pms.sh", "#!/bin/bash\nls -l /proc/$$/fd > %s\n" % seen,
                                 mode=0o755)
        v = self.start()
        # Connections that a leak would hand on: a Socket.IO-style idle client, a request.
        idle = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(idle.close)
        status, _, body = self.get("/pbx/char-pmslink/wmsg", auth=(USER, PASSWORD), method="POST",
                                   body=b'{"action":"WMSG","hotel_id":"H-health","extension_id":"8801","active":true}')
        self.assertEqual(status, 200, body)
        self.assertTrue(harness.wait_for(lambda: os.path.exists(seen) and os.path.getsize(seen) > 0, 10))
        # Besides the standard streams only bash's own hold on the script it runs.
        with open(seen) as f:
            fds = [l.split()[-3] for l in f.read().splitlines() if " -> " in l and not l.endswith(" -> " + script)]
        self.assertEqual(sorted(fds), ["0", "1", "2"])
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)


    def test_systemd_readiness_and_watchdog(self):
        # The notification socket systemd would give a Type=notify service with a watchdog.
        path = self.root.file("notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(30)
        env = {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"}
        old = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            v = self.start()
        finally:
            for k, val in old.items():
                if val is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = val
        messages = [sock.recv(4096).decode() for _ in range(4)]
        self.assertEqual(messages[0], "READY=1\nSTATUS=serving the API on port %d" % self.port)
        self.assertEqual(messages[1:], ["WATCHDOG=1"] * 3)
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
