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

        for args in (["web"], ["-level", "5", "web"], ["web", "extra"]):
            rc, out, err = harness.run(self.root, args)
            self.assertEqual((rc, out), (0, "not set config file path, add -config param"), args)
            self.assertNotIn("Server Start", err)

        # A global flag after the sub-command is not a flag of that command.
        rc, out, err = harness.run(self.root, ["web", "-level", "5", "-config", self.root.config()])
        self.assertEqual(rc, 0)
        self.assertIn("Incorrect Usage: flag provided but not defined: -level", err)
        self.assertIn("Run PBX Web Server", out)
        self.assertNotIn("Server Start", err)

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

        # The identity key was written back once; the file kept its mode and its values.
        text = self.root.read("config.yaml")
        key = re.search(r"^identityKey: ([0-9a-f-]{36})$", text, re.M)
        self.assertIsNotNone(key, text)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o640)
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


class UnknownZone(unittest.TestCase):
    def test_unknown_zone_runs_in_utc(self):
        root = harness.Root(tzname="Nowhere/Atlantis")
        self.addCleanup(root.cleanup)
        rc, _, err = harness.run(root, ["web", "-c", root.file("absent.yaml")])
        self.assertEqual(rc, 1)
        self.assertIn('msg="use location Nowhere/Atlantis"', err)
        self.assertRegex(err, r"time=\"[^\"]+Z\" level=error msg=\"config file not exist")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
