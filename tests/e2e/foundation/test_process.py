"""The velmora process as a whole: command line messages and exit statuses, the web
command's start and its end on a signal, the time zone, the log files and the
configuration write-back."""
import datetime
import os
import re
import signal
import stat
import sys
import unittest
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.root = harness.Root()

    def tearDown(self):
        self.root.cleanup()

    def test_help_version_and_usage_errors(self):
        rc, out, _ = harness.run(self.root, [])
        self.assertEqual(rc, 0)
        self.assertIn("A PBX Manager Server", out)
        self.assertIn("GLOBAL OPTIONS", out)

        rc, out, _ = harness.run(self.root, ["--version"])
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^velmora version \d{4}-\d\d-\d\d \d\d:\d\d:\d\d-[0-9a-z]+-.+\n$")

        # A missing required flag is a usage error: status 2, as for a refused command line.
        for args in (["web"], ["-level", "5", "web"], ["web", "extra"]):
            rc, out, err = harness.run(self.root, args)
            self.assertEqual((rc, out), (2, "not set config file path, add -config param"), args)
            self.assertNotIn("Server Start", err)

        # A global flag after the sub-command is not a flag of that command.
        rc, out, err = harness.run(self.root, ["web", "-level", "5", "-config", self.root.config()])
        self.assertEqual(rc, 2)
        self.assertIn("Incorrect Usage: flag provided but not defined: -level", err)
        self.assertIn("Run PBX Web Server", out)
        self.assertNotIn("Server Start", err)
        for args in (["-nosuchflag"], ["nosuchcommand"], ["service", "-x"], ["-level", "9", "web"]):
            rc, _, err = harness.run(self.root, args)
            self.assertEqual(rc, 2, args)
            self.assertIn("Incorrect Usage: ", err, args)

    def test_missing_configuration_ends_with_status_1(self):
        rc, out, err = harness.run(self.root, ["web", "-config", self.root.file("absent.yaml")])
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"level=error msg=\"config file not exist stat .*absent.yaml: .*\" appname=velmora-v4")
        self.assertFalse(os.path.exists(self.root.file("log")), "logged before the file hook exists")


class Web(unittest.TestCase):
    def setUp(self):
        self.root = harness.Root()

    def tearDown(self):
        self.root.cleanup()

    def start(self, args):
        # The info log, not the console, which -disableConsoleLog turns off; the log may hold
        # the lines of an earlier start.
        info = self.root.file("log/info.log")

        def waits():
            if not os.path.exists(info):
                return 0
            with open(info) as f:
                return f.read().count("Server Start Awaiting Signal")

        before = waits()
        v = harness.Velmora(self.root, args)
        self.addCleanup(v.stop)
        started = harness.wait_for(lambda: waits() > before or v.proc.poll() is not None)
        self.assertTrue(started and v.proc.poll() is None, v.stderr())
        return v

    def test_signal_ends_the_wait_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                v = self.start(["-reportCaller", "web", "--config=" + self.root.config()])
                v.proc.send_signal(sig)
                self.assertEqual(v.wait(), 0, v.stderr())
                err = v.stderr()
                self.assertGreater(err.index("msg=Exiting"), err.index("Server Start Awaiting Signal"))
                info = self.root.read("log/info.log")
                self.assertRegex(info, r'level="info" msg="Exiting" func=".*" file=".*:\d+" appname="velmora-v4"\n$')

    def test_start_reads_zone_configuration_and_integration_settings(self):
        config = self.root.config()
        v = self.start(["web", "-c", config])
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)
        err = v.stderr()
        # The zone comes first, through the logger without "appname", and sets local time.
        self.assertRegex(err.splitlines()[0], r'^time="[^"]+" level=info msg="use location Asia/Shanghai"$')
        stamp = re.search(r'time="(\d\d-\d\d \d\d:\d\d:\d\d)" level="info"', self.root.read("log/info.log"))
        self.assertIsNotNone(stamp)
        now = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai"))
        logged = datetime.datetime.strptime(f"{now.year}-{stamp.group(1)}", "%Y-%m-%d %H:%M:%S")
        self.assertLess(abs((now.replace(tzinfo=None) - logged).total_seconds()), 600, stamp.group(1))
        # Lower-case api type: printed, no AMI session and no error about it.
        self.assertIn("ApiType =  crm_vtiger\n", v.stdout())
        self.assertNotIn("not set enabled or apitype", err)

        # The identity key was written back once, privately (the file holds passwords).
        text = self.root.read("config.yaml")
        key = re.search(r"^identityKey: ([0-9a-f-]{36})$", text, re.M)
        self.assertIsNotNone(key, text)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertEqual([n for n in os.listdir(self.root.path) if n.startswith(".config")], [])
        self.assertNotIn("readable by other users", err)
        self.assertIn("loglevel: 2\n", text)
        self.assertNotIn("#", text)

        # A second start keeps the key and does not write the file.
        mtime = os.stat(config).st_mtime_ns
        v = self.start(["web", "-c", config])
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)
        self.assertEqual(os.stat(config).st_mtime_ns, mtime)
        self.assertEqual(self.root.read("config.yaml"), text)

    def test_integration_settings_missing_or_incomplete(self):
        cases = [(None, "corvana.conf"), ("[general]\napitype=CRM_zoho\n", "not set enabled or apitype")]
        for corvana, logged in cases:
            with self.subTest(corvana=corvana):
                conf = self.root.file("etc/asterisk/corvana.conf")
                if os.path.exists(conf):
                    os.unlink(conf)
                if corvana is not None:
                    self.root.write("etc/asterisk/corvana.conf", corvana)
                v = self.start(["-disableConsoleLog", "web", "-c", self.root.config()])
                v.proc.send_signal(signal.SIGTERM)
                self.assertEqual(v.wait(), 0)
                self.assertNotIn("ApiType", v.stdout())
                errors = self.root.read("log/error.log").splitlines()
                self.assertTrue(any('level="error"' in l and logged in l for l in errors), errors)
                self.assertNotIn("appname", v.stderr(), "the console is off after set-up")


class StartFailures(unittest.TestCase):
    """A start that cannot serve ends with status 1 and says why, however it was started."""

    def setUp(self):
        self.root = harness.Root()
        self.addCleanup(self.root.cleanup)

    def config(self, **changes):
        path = self.root.config(identity_key="fixed")
        with open(path) as f:
            text = f.read()
        for key, val in changes.items():
            text = re.sub(r"(?m)^%s: .*$" % key, "%s: %s" % (key, val), text)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_bad_webport_and_dead_database(self):
        cases = [
            ({"webport": "not-a-port"}, r'webport must be a port number from 1 to 65535, not \\"not-a-port\\"'),
            ({"webport": "70000"}, r'webport must be a port number from 1 to 65535, not \\"70000\\"'),
            # Nothing listens on port 3306 of this address (MariaDB's port is fixed).
            ({"mysqlDBHost": '"127.255.255.254"'}, r"mysql ping error: "),
        ]
        for changes, message in cases:
            with self.subTest(changes=changes):
                rc, _, err = harness.run(self.root, ["web", "-c", self.config(**changes)], timeout=60)
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, message)
                self.assertNotIn("Server Start Awaiting Signal", err)

    def test_ignored_sigint_does_not_keep_a_failed_start_alive(self):
        # A background job of a shell script starts with SIGINT ignored.
        config = self.config(mysqlDBHost='"127.255.255.254"')
        v = harness.Velmora(self.root, ["web", "-c", config], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self.addCleanup(v.stop)
        self.assertEqual(v.wait(60), 1, v.stderr())
        self.assertIn("mysql ping error: ", v.stderr())

    def test_readable_configuration_is_warned_about(self):
        config = self.config()
        os.chmod(config, 0o644)
        v = harness.Velmora(self.root, ["web", "-c", config])
        self.addCleanup(v.stop)
        self.assertTrue(v.wait_stderr("Server Start Awaiting Signal"), v.stderr())
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)
        self.assertRegex(v.stderr(), r"level=warning msg=\"config file .*config.yaml is readable by other users \(mode 0644\)")
        self.assertIn("readable by other users", self.root.read("log/error.log"))
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o644, "a file with a key is not rewritten")


class UnknownZone(unittest.TestCase):
    def test_unknown_zone_runs_in_utc(self):
        root = harness.Root(tzname="Nowhere/Atlantis")
        self.addCleanup(root.cleanup)
        rc, _, err = harness.run(root, ["web", "-c", root.file("absent.yaml")])
        self.assertEqual(rc, 1)
        self.assertIn('msg="use location Nowhere/Atlantis"', err)
        self.assertRegex(err, r"time=\"[^\"]+Z\" level=error msg=\"config file not exist")

    def test_missing_zone_file_is_utc_without_an_error(self):
        root = harness.Root(tzname=None)
        self.addCleanup(root.cleanup)
        rc, out, err = harness.run(root, ["--version"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("velmora version "), out)
        self.assertNotIn("level=error", err)
        rc, _, err = harness.run(root, ["web", "-c", root.file("absent.yaml")])
        self.assertEqual(rc, 1)
        self.assertRegex(err.splitlines()[0], r'^time="[^"]+Z" level=info msg="no /etc/asterisk/ntp.conf: local time is UTC"$')
        self.assertNotIn("ntp.conf", "\n".join(err.splitlines()[1:]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
