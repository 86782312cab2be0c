"""The service command against a stub systemctl that records its argument vectors."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STUB = """#!/bin/sh
for a in "$@"; do printf '%s|' "$a"; done >> "{calls}"
echo >> "{calls}"
if [ -e "{fail}" ]; then echo "Failed to $1 unit: Access denied" >&2; exit 1; fi
exit 0
"""


class Service(unittest.TestCase):
    def setUp(self):
        self.root = harness.Root()
        self.addCleanup(self.root.cleanup)
        self.bin = self.root.file("stub-bin")
        self.calls = self.root.file("systemctl-calls")
        self.fail = self.root.file("systemctl-fails")
        self.root.write("stub-bin/systemctl", STUB.format(calls=self.calls, fail=self.fail), mode=0o755)
        self.unit = self.root.file("etc/systemd/system/VELMORA.service")

    def service(self, *args):
        return harness.run(self.root, ["service"] + list(args), path_prefix=self.bin)

    def take_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            calls = [line.rstrip("\n").rstrip("|").split("|") for line in f if line.strip()]
        os.unlink(self.calls)
        return calls

    def test_install_and_uninstall(self):
        config = '/etc/velmora/my "conf" 100%.yaml'
        rc, out, _ = self.service("-action", "install", "--c", config)
        self.assertEqual((rc, out), (0, "install success\n"))
        self.assertEqual(self.take_calls(), [["daemon-reload"], ["enable", "VELMORA.service"]])
        unit = self.root.read("etc/systemd/system/VELMORA.service")
        self.assertIn("Description=VELMORA as service.\n", unit)
        exe = os.path.realpath(harness.BINARY)
        self.assertIn(f'ExecStart="{exe}" "web" "--config" "/etc/velmora/my \\"conf\\" 100%%.yaml"\n', unit)
        self.assertEqual(stat.S_IMODE(os.stat(self.unit).st_mode), 0o644)

        # systemd reads the directive only in [Unit], and starts the service when ready.
        sections = dict(re.findall(r"^\[(\w+)\]\n((?:[^\[\n].*\n|\n)*)", unit, re.M))
        self.assertIn("StartLimitIntervalSec=0\n", sections["Unit"])
        self.assertNotIn("StartLimitIntervalSec", sections["Service"])
        self.assertIn("Type=notify\n", sections["Service"])
        self.assertRegex(sections["Service"], r"(?m)^WatchdogSec=\d+$")
        if shutil.which("systemd-analyze"):
            r = subprocess.run(["systemd-analyze", "verify", self.unit], capture_output=True, text=True)
            problems = [l for l in (r.stdout + r.stderr).splitlines() if "VELMORA.service" in l]
            self.assertEqual(problems, [], r.stdout + r.stderr)

        rc, out, _ = self.service("-a", "install", "-c", config)
        self.assertEqual((rc, out), (1, "install err Init already exists: /etc/systemd/system/VELMORA.service\n"))

        rc, out, _ = self.service("-a=uninstall")
        self.assertEqual((rc, out), (0, "Uninstall success\n"))
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.take_calls()[-2:], [["disable", "VELMORA.service"], ["daemon-reload"]])

        rc, out, _ = self.service("-a", "uninstall")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("Uninstall err "), out)

    def test_packaged_unit_is_left_alone(self):
        # With the package installed, its unit is the service: a hand-written VELMORA.service
        # would shadow the alias. Both places the package's unit can be (merged /usr or not).
        for packaged in ("lib/systemd/system/velmora.service", "usr/lib/systemd/system/velmora.service"):
            with self.subTest(packaged=packaged):
                self.root.write(packaged, "[Service]\nExecStart=/usr/bin/velmora web\n")
                rc, out, _ = self.service("-a", "install", "-c", "/etc/velmora/config.yaml")
                self.assertEqual(rc, 1)
                self.assertRegex(out, r'^install err the velmora package is installed and its unit /%s is the service '
                                 r'\(alias VELMORA.service\): enable it with "systemctl enable --now velmora"' % packaged)
                self.assertFalse(os.path.lexists(self.unit))
                self.assertEqual(self.take_calls(), [])

                # The alias link of the enabled package unit is not the service command's to remove.
                os.makedirs(os.path.dirname(self.unit), exist_ok=True)
                os.symlink("/" + packaged, self.unit)
                rc, out, _ = self.service("-a", "uninstall")
                self.assertEqual(rc, 1)
                self.assertIn("Uninstall err /etc/systemd/system/VELMORA.service is the alias of the packaged unit", out)
                self.assertTrue(os.path.islink(self.unit))
                self.assertEqual(self.take_calls(), [])
                # start and stop go through the alias as before.
                self.assertEqual(self.service("-a", "start")[:2], (0, ""))
                self.assertEqual(self.take_calls(), [["start", "VELMORA.service"]])
                os.unlink(self.unit)
                os.unlink(self.root.file(packaged))

    def test_relative_config_path_is_made_absolute(self):
        os.makedirs(self.root.file("work/conf"))
        rc, out, _ = harness.run(self.root, ["service", "-a", "install", "-c", "conf/../conf/v.yaml"],
                                 path_prefix=self.bin, cwd=self.root.file("work"))
        self.assertEqual((rc, out), (0, "install success\n"))
        unit = self.root.read("etc/systemd/system/VELMORA.service")
        self.assertIn('"web" "--config" "%s"\n' % self.root.file("work/conf/v.yaml"), unit)

    def test_install_without_config_and_failing_systemctl(self):
        rc, out, _ = self.service("-a", "install")
        self.assertEqual((rc, out), (2, "install must set config path, please by  -config set"))
        self.assertFalse(os.path.exists(self.unit))

        # A failed install leaves nothing behind, so that the next one can succeed.
        open(self.fail, "w").close()
        rc, out, _ = self.service("-a", "install", "-c", "/etc/v.yaml")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r'^install err "systemctl daemon-reload" failed: exit status 1, Failed to daemon-reload unit')
        self.assertFalse(os.path.exists(self.unit))
        for action in ("start", "stop"):
            self.take_calls()
            rc, out, err = self.service("-a", action)
            self.assertEqual((rc, out), (1, ""), msg=action)
            self.assertRegex(err, r'(?m)^%s err "systemctl %s VELMORA.service" failed: exit status 1' % (action, action))
            self.assertEqual(self.take_calls(), [[action, "VELMORA.service"]])
        os.unlink(self.fail)
        rc, out, _ = self.service("-a", "install", "-c", "/etc/v.yaml")
        self.assertEqual((rc, out), (0, "install success\n"))
        for action in ("start", "stop"):
            self.assertEqual(self.service("-a", action)[:2], (0, ""), msg=action)

    def test_no_service_system_is_fatal(self):
        rc, out, err = harness.run(self.root, ["service", "-a", "start"], path=self.root.file("empty-bin"))
        self.assertEqual(rc, 1)
        self.assertRegex(err, r"level=fatal msg=\"no service system detected: systemctl not found on PATH\"")

    def test_service_run_with_the_database_down_ends_with_status_1(self):
        config = self.root.config()
        with open(config) as f:
            text = re.sub(r"(?m)^mysqlDBHost: .*$", 'mysqlDBHost: "127.255.255.254"', f.read())
        with open(config, "w") as f:
            f.write(text)
        rc, _, err = harness.run(self.root, ["service", "-c", config], path_prefix=self.bin, timeout=60)
        self.assertEqual(rc, 1, err)
        self.assertIn("mysql ping error: ", err)

    def test_unknown_action_runs_the_server_in_the_foreground(self):
        v = harness.Velmora(self.root, ["service", "-a", "restart", "-c", self.root.config()], path_prefix=self.bin)
        self.addCleanup(v.stop)
        self.assertTrue(v.wait_stderr("Server Start Awaiting Signal"), v.stderr())
        v.proc.send_signal(signal.SIGTERM)
        self.assertEqual(v.wait(), 0)
        self.assertEqual(self.take_calls(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
