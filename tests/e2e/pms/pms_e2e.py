"""The PMS link through the real velmora binary: HTTP with basic authentication, rows in a
private database on the test MariaDB, and the PBX's scripts replaced by stubs that record
their argument vectors. Run by CTest with the binary as argument."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.path.abspath(os.environ.get("VELMORA_BINARY") or (sys.argv[1] if len(sys.argv) > 1 else "")) if (os.environ.get("VELMORA_BINARY") or len(sys.argv) > 1) else ""
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
API_USER, API_PASS = "pms", "pms-secret-e2e"
DB = "pms_e2e_%d" % os.getpid()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    if not pred():
        raise AssertionError("timed out waiting for " + what)


def sql(statement, db=DB):
    """Runs SQL as root over the test server's socket; returns rows as lists of texts."""
    args = ["mariadb", "--no-defaults", "-uroot", "--socket=" + os.environ["VELMORA_TEST_MYSQL_SOCKET"],
            "--batch", "--skip-column-names", "--raw", "--default-character-set=utf8mb4"]
    if db:
        args.append(db)
    out = subprocess.run(args, input=statement, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


class Velmora:
    def __init__(self, level=None, password=None, settings="enable = no\n", config_extra=None, flags=None, tz="UTC"):
        self.tmp = tempfile.mkdtemp(prefix="velmora-pms-e2e-")
        self.root = os.path.join(self.tmp, "root")
        subprocess.run([os.path.join(REPO, "tests/fakes/pbx_scripts/install.sh"), self.root], check=True)
        os.makedirs(os.path.join(self.root, "etc/asterisk"), exist_ok=True)
        with open(os.path.join(self.root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\n%susername = %s\npassword = %s\n" % (settings, API_USER, API_PASS))
        with open(os.path.join(self.root, "etc/asterisk/ntp.conf"), "w") as f:
            f.write("[ntp]\nTZNAME = %s\n" % tz)
        with open(os.path.join(self.tmp, "push.json"), "w") as f:
            json.dump({"events": [], "allEventPushUrl": ""}, f)
        os.makedirs(os.path.join(self.tmp, "i18n"))
        self.argv_log = os.path.join(self.tmp, "argv.log")
        self.info_log = os.path.join(self.tmp, "info.log")
        self.port = free_port()
        env = os.environ
        self.secret = env.get("VELMORA_TEST_MYSQL_PASSWORD", "") if password is None else password
        config = {
            "identityKey": "k", "mysqlDBHost": env["VELMORA_TEST_MYSQL_HOST"],
            "mysqlDBUser": env["VELMORA_TEST_MYSQL_USER"], "mysqlDBSecret": self.secret, "mysqlDBName": DB,
            "redisDBHost": env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
            "redisDBPort": env.get("VELMORA_TEST_REDIS_PORT", "6379"),
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(free_port()),
            "logInfoPath": self.info_log, "logErrorPath": os.path.join(self.tmp, "error.log"),
            "webhost": "127.0.0.1", "webport": self.port,
            "pushConfig": os.path.join(self.tmp, "push.json"), "i18nPath": os.path.join(self.tmp, "i18n"),
        }
        config.update(config_extra or {})
        self.config = os.path.join(self.tmp, "config.yaml")
        with open(self.config, "w") as f:  # JSON is YAML
            json.dump(config, f)
        os.chmod(self.config, 0o600)
        self.out_path = os.path.join(self.tmp, "out.txt")
        self.out = open(self.out_path, "wb")
        args = ([BINARY] + (["-level", str(level)] if level is not None else []) + (flags or [])
                + ["web", "-config", self.config])
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=dict(env, VELMORA_ROOT=self.root, VELMORA_STUB_LOG=self.argv_log))

    def wait_http(self):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("velmora exited:\n" + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False
        wait_until(up, 60, "velmora's HTTP port")
        return self

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def info(self):
        if not os.path.exists(self.info_log):
            return ""
        with open(self.info_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def post(self, route, body, auth=True, content_type="text/plain"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/pbx/char-pmslink/%s" % (self.port, route), data=data,
                                     method="POST", headers={"Content-Type": content_type})
        if auth:
            token = base64.b64encode(("%s:%s" % (API_USER, API_PASS)).encode()).decode()
            req.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def recorded(self):
        if not os.path.exists(self.argv_log):
            return []
        with open(self.argv_log) as f:
            return [json.loads(line)["argv"] for line in f]

    def clear_recorded(self):
        if os.path.exists(self.argv_log):
            os.remove(self.argv_log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


OK = {"code": 0, "message": "OK", "data": {"description": "success"}}
GEN = ["gen_pjsip_conf", "pjsip"]
RELOAD = ["asterisk", "-rx", "core reload"]


def setUpModule():
    if not BINARY or "VELMORA_TEST_MYSQL_SOCKET" not in os.environ:
        raise unittest.SkipTest("needs VELMORA_BINARY and the services of scripts/test")
    sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4;" % (DB, DB), db=None)
    with open(os.path.join(REPO, "deploy/dev-schema.sql")) as f:
        sql(f.read())


def tearDownModule():
    sql("DROP DATABASE IF EXISTS `%s`" % DB, db=None)


class PmsLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.v = Velmora().wait_http()

    @classmethod
    def tearDownClass(cls):
        cls.v.stop()

    def setUp(self):
        tables = ["t_pms_hmobile_room", "t_wake_up_call", "t_pms_charge", "t_pms_room_status", "t_dial_plan",
                  "t_extension_digital", "t_call_log", "t_bill_rate"]
        sql("".join("TRUNCATE TABLE %s;" % t for t in tables))
        sql("INSERT INTO t_dial_plan (id, name) VALUES (1,'DialPlanHotel1'),(2,'DialPlanHotel2'),(3,'DialPlanHotel3');"
            "INSERT INTO t_extension_digital VALUES ('101',1),('102',1);"
            "INSERT INTO t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) VALUES "
            "('H1','101','101','1','1'),('H1','102','102','1','1');")
        self.v.clear_recorded()

    def answer(self, route, body, **kw):
        status, text = self.v.post(route, body, **kw)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def test_stay_checkin_move_checkout(self):
        guest = {"action": "CHKI", "hotel_id": "H1", "extension_id": "101", "extension_name": "Ann",
                 "name": "Ann", "surname": "Lee", "cos": "3"}
        self.assertEqual(self.answer("checkin", guest), OK)
        self.assertEqual(sql("SELECT guest_name, cos, smdr_status FROM t_pms_hmobile_room WHERE extension_id='101'"),
                         [["Ann", "3", "0"]])
        self.assertEqual(sql("SELECT dial_plan_id FROM t_extension_digital WHERE exten='101'"), [["3"]])
        self.assertEqual(self.v.recorded(), [GEN, RELOAD])

        self.v.clear_recorded()
        move = {"action": "MOVE", "hotel_id": "H1", "extension_id": "101", "destination_id": "102"}
        self.assertEqual(self.answer("move", move), OK)
        self.assertEqual(sql("SELECT extension_id, guest_name, cos FROM t_pms_hmobile_room ORDER BY extension_id"),
                         [["101", "", "1"], ["102", "Ann", "3"]])
        self.assertEqual(sql("SELECT exten, dial_plan_id FROM t_extension_digital ORDER BY exten"),
                         [["101", "1"], ["102", "3"]])
        self.assertEqual(self.v.recorded(), [["check_dnd_pms.sh", "MOVE", "101", "102"],
                                             ["setwmsg_pms.sh", "move", "101", "off", "102"],
                                             GEN, RELOAD])

        self.v.clear_recorded()
        self.assertEqual(self.answer("checkout", {"action": "CHKO", "hotel_id": "H1", "extension_id": "102"}), OK)
        self.assertEqual(sql("SELECT extension_name, cos, smdr_status, action_date FROM t_pms_hmobile_room "
                             "WHERE extension_id='102'"), [["102", "1", "1", ""]])
        self.assertEqual(self.v.recorded(), [["check_dnd_pms.sh", "CHKO", "102"],
                                             ["setwmsg_pms.sh", "set", "102", "off"], GEN, RELOAD])

    def test_values_reach_scripts_as_one_word_and_run_nothing(self):
        # Short enough for the extension column: only rooms get as far as a script.
        marker = "/tmp/pw%d" % os.getpid()
        for value in ["1001; touch " + marker, "$(touch %s)" % marker, "`touch %s`" % marker, "x' 'y"]:
            sql("INSERT INTO t_pms_hmobile_room (hotel_id, extension_id) VALUES ('H1', '%s')" % value.replace("'", "''"))
            self.v.clear_recorded()
            body = {"action": "DND", "hotel_id": "H1", "extension_id": value, "active": True}
            self.assertEqual(self.answer("dnd", body), OK)
            self.assertEqual(self.v.recorded(), [["setdnd.sh", value, "on"]])
            self.assertFalse(os.path.exists(marker), value)

    def test_errors_are_envelopes(self):
        cases = [
            ("checkin", b"", None),
            ("dnd", b'{"action":"DND","active":"yes"}', None),
            ("cos", b'{"action":"cos","extension_id":"101","cos":"2"}', "Action error"),
            ("getsmdr", b'{"action":"GET_SMDR"}', "HotelId NULL"),
            ("getsmdr", b'{"action":"GET_SMDR","hotel_id":"nowhere"}', "Hotel extension null"),
            ("cos", b'{"action":"COS","hotel_id":"H1","extension_id":"101","cos":"7"}', "dial plan DialPlanHotel7 not found"),
        ]
        for route, body, message in cases:
            with self.subTest(route=route, body=body):
                a = self.answer(route, body)
                self.assertEqual(a["code"], 400)
                self.assertIsNone(a["data"])
                if message:
                    self.assertEqual(a["message"], message)
        self.assertEqual(sql("SELECT dial_plan_id FROM t_extension_digital WHERE exten='101'"), [["1"]])
        self.assertEqual(self.v.recorded(), [])

    def test_unauthenticated_request_runs_nothing(self):
        status, _ = self.v.post("dnd", {"action": "DND", "extension_id": "101", "active": True}, auth=False)
        self.assertEqual(status, 401)
        self.assertEqual(self.v.recorded(), [])

    def test_collection_answer_and_wakeup(self):
        self.assertEqual(self.answer("wakeup", {"action": "WAKE", "hotel_id": "H1", "extension_id": "101",
                                                "wake_action": "S", "wake_uid": "u1",
                                                "wake_time": "2999/03/05T07:30:00"}), OK)
        wait_until(lambda: ["set_wakeup_call_pms.sh"] in self.v.recorded(), 30, "the wake-up script")
        sql("INSERT INTO t_pms_charge VALUES ('H1','101','bar','<b>&','0','2024/03/05T11:00:00');"
            "INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, duration, "
            "bill_rate_id, bill_cost, smdr_status) VALUES ('101','0044','0044','outgoing','2024-03-05 08:00:01',"
            "'t1','30','0','0.0000','0');")
        status, text = self.v.post("getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"})
        self.assertEqual(status, 200)
        self.assertTrue(text.startswith('{"code":0,"description":"data","SMDR":[{"smdr_type":"C","datetime":'
                                        '"2024/03/05T08:00:01","extension_id":"101","data":{"call_type":"O"'), text)
        self.assertIn('"article":"\\u003cb\\u003e\\u0026"', text)
        kinds = [r["smdr_type"] for r in json.loads(text)["SMDR"]]
        self.assertEqual(kinds, ["C", "P", "W"])
        self.assertEqual(self.v.post("getsmdr", {"action": "GET_SMDR", "hotel_id": "H1"})[1],
                         '{"code":0,"description":"data","SMDR":[]}')

    def test_mysql_url_logged_without_password(self):
        text = self.v.output() + self.v.info()
        self.assertIn("mysql url %s:@tcp(%s:3306)/%s?charset=utf8mb4" % (
            os.environ["VELMORA_TEST_MYSQL_USER"], os.environ["VELMORA_TEST_MYSQL_HOST"], DB), text)
        self.assertNotIn(self.v.secret, text)
        # Without the level flag, statements are not echoed.
        self.answer("dnd", {"action": "DND", "extension_id": "101"})
        self.assertNotIn("t_pms_hmobile_room", self.v.output())


class StartUp(unittest.TestCase):
    def test_level_5_echoes_statements(self):
        v = Velmora(level=5).wait_http()
        try:
            status, _ = v.post("wmsg", {"action": "WMSG", "extension_id": "echo-probe", "active": True})
            self.assertEqual(status, 200)
            wait_until(lambda: "echo-probe" in v.output(), 10, "the statement echo")
            line = next(l for l in v.output().splitlines() if "echo-probe" in l)
            self.assertIn("[mysql]", line)
            self.assertIn("`t_pms_hmobile_room`", line)
            self.assertIn("ms", line)
        finally:
            v.stop()

    def test_refused_login_ends_the_process(self):
        v = Velmora(password="wrong-password-e2e")
        try:
            rc = v.proc.wait(60)
            self.assertNotEqual(rc, 0)
            self.assertIn("mysql ping error: ", v.output())
            self.assertNotIn("wrong-password-e2e", v.output() + v.info())
        finally:
            v.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
