"""Makes the Debian package with CPack from the build and looks at it as a Debian maintainer
and a security review would: its files, modes and control data, lintian (no error, no
warning), the unit's confinement (`systemd-analyze security --offline`), the binary's
hardening (readelf), and dependencies that cover every library the program loads with the
versions dpkg-shlibdeps asks for. Then it runs the unpacked program.

Installing and purging on a clean Debian 12 is scripts/package-check's."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
CPACK = sys.argv[2] if len(sys.argv) > 2 else "cpack"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAX_EXPOSURE = 4.5


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=True, **kw).stdout


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"(?m)^%s:[A-Z]+=(.*)$" % re.escape(name), f.read())
    return m.group(1) if m else None


def unit_settings(text):
    """{(section, key): [values]} of a unit file."""
    section, out = None, {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.setdefault((section, key), []).append(value)
    return out


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("dpkg-deb is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="velmora-package-")
        run(CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)
        cls.listing = {}
        for line in run("dpkg-deb", "-c", cls.deb).splitlines():
            parts = line.split()
            cls.listing[parts[-1].lstrip(".").rstrip("/") or "/"] = (parts[0], parts[1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def test_name_files_and_control(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.assertRegex(os.path.basename(self.deb), r"^velmora_\d+\.\d+\.\d+_%s\.deb$" % arch)
        self.assertEqual(self.field("Package"), "velmora")
        self.assertEqual(self.field("Architecture"), arch)
        maintainer = cache_value("VELMORA_MAINTAINER")
        self.assertEqual(self.field("Maintainer"), maintainer)
        # A synopsis and a real extended description.
        description = self.field("Description").splitlines()
        self.assertLessEqual(len(description[0]), 80)
        self.assertGreaterEqual(len([l for l in description[1:] if l.strip(" .")]), 5, description)

        expected = {
            "/usr/bin/velmora": "-rwxr-xr-x",
            "/lib/systemd/system/velmora.service": "-rw-r--r--",
            # Templates of the live files, which hold passwords: closed like them.
            "/etc/velmora/config.example.yaml": "-rw-------",
            "/etc/velmora/push.example.json": "-rw-------",
            "/usr/share/velmora/i18n/en_US.json": "-rw-r--r--",
            "/usr/share/velmora/i18n/zh_CN.json": "-rw-r--r--",
            "/usr/share/doc/velmora/copyright": "-rw-r--r--",
            "/usr/share/doc/velmora/changelog.gz": "-rw-r--r--",
            "/usr/share/doc/velmora/README.md": "-rw-r--r--",
            "/usr/share/doc/velmora/database.md": "-rw-r--r--",
            "/usr/share/doc/velmora/examples/corvana.conf": "-rw-r--r--",
            "/usr/share/doc/velmora/examples/pbx-tables.sql": "-rw-r--r--",
            "/usr/share/man/man1/velmora.1.gz": "-rw-r--r--",
            "/usr/share/lintian/overrides/velmora": "-rw-r--r--",
        }
        for path, mode in expected.items():
            self.assertIn(path, self.listing, sorted(self.listing))
            self.assertEqual(self.listing[path], (mode, "root/root"), path)
        # The alias is systemd's link, made when the unit is enabled: no second unit file.
        self.assertNotIn("/lib/systemd/system/VELMORA.service", self.listing)
        # The log directory is the postinst's, so that upgrades keep the mode an operator set.
        self.assertNotIn("/var/log/velmora", self.listing)

        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), ["/etc/velmora/config.example.yaml",
                                                       "/etc/velmora/push.example.json"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run("sh", "-n", path)
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        # dh_installsystemd's steps: enable on installation, start, restart on upgrade.
        for step in ("deb-systemd-helper enable", "deb-systemd-invoke \"$action\"", "action=restart"):
            self.assertIn(step, postinst)
        self.assertIn("install -m 0600 /etc/velmora/push.example.json /etc/velmora/push.json", postinst)

        example = self.read("etc/velmora/config.example.yaml")
        self.assertIn("i18nPath: /usr/share/velmora/i18n\n", example)
        self.assertIn("webTLSCert: /etc/velmora/tls/velmora.crt\n", example)
        self.assertIn("webTLSKey: /etc/velmora/tls/velmora.key\n", example)

    def test_documentation(self):
        copyright = self.read("usr/share/doc/velmora/copyright")
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("socket.io-client", copyright)
        self.assertIn("License: Expat\n Permission is hereby granted", copyright)
        changelog = run("zcat", os.path.join(self.root, "usr/share/doc/velmora/changelog.gz"))
        version = self.field("Version")
        self.assertTrue(changelog.startswith("velmora (%s) " % version), changelog[:80])
        self.assertIn(" -- %s  " % self.field("Maintainer"), changelog)

        # Every key velmora reads from corvana.conf is in the example, each with its comment.
        corvana = self.read("usr/share/doc/velmora/examples/corvana.conf").splitlines()
        keys = {}
        for i, line in enumerate(corvana):
            m = re.match(r"^(\w+) =", line)
            if m:
                keys[m.group(1)] = corvana[i - 1]
        read_by_velmora = set()
        for top, _, files in os.walk(os.path.join(SOURCE, "src")):
            for name in files:
                if name.endswith(".cpp"):
                    with open(os.path.join(top, name)) as f:
                        text = f.read()
                    read_by_velmora |= set(re.findall(r'Get\("general", "(\w+)"\)', text))
                    read_by_velmora |= set(re.findall(r'General\(\*?ini, "(\w+)"\)', text))
                    read_by_velmora |= set(re.findall(r'kTokenSetting = "(\w+)"', text))
        self.assertGreater(len(read_by_velmora), 15)
        self.assertEqual(read_by_velmora - set(keys), set(), "keys velmora reads but the example lacks")
        for key, before in keys.items():
            self.assertTrue(before.startswith(";"), "%s has no comment" % key)

        readme = self.read("usr/share/doc/velmora/README.md")
        for heading in ("## Configuration", "## Installing on an appliance", "## The Debian package"):
            self.assertIn("\n" + heading + "\n", readme)
        for heading in ("## Tests, fuzzing and benchmarks", "### ARM packages", "## Layout"):
            self.assertNotIn(heading, readme)
        database = self.read("usr/share/doc/velmora/database.md")
        self.assertIn("GRANT SELECT, INSERT, UPDATE, DELETE", database)

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level", ">=info",
                            "--no-tag-display-limit", self.deb], capture_output=True, text=True)
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual((r.returncode, tags), (0, []), r.stdout + r.stderr)
        # Every override still matches something, or it would hide a future tag for nothing.
        self.assertNotIn("unused-override", r.stdout)

    def test_unit_is_confined_and_matches_the_service_command(self):
        unit_path = os.path.join(self.root, "lib/systemd/system/velmora.service")
        unit = unit_settings(self.read("lib/systemd/system/velmora.service"))
        self.assertEqual(unit[("Install", "Alias")], ["VELMORA.service"])
        self.assertEqual(unit[("Service", "ExecStart")],
                         ["/usr/bin/velmora -release web --config /etc/velmora/config.yaml"])
        for key in ("NoNewPrivileges", "ProtectHome", "PrivateTmp", "ProtectKernelTunables", "ProtectKernelModules",
                    "ProtectControlGroups", "RestrictNamespaces", "LockPersonality", "MemoryDenyWriteExecute"):
            self.assertEqual(unit.get(("Service", key)), ["yes"], key)
        self.assertEqual(unit[("Service", "ProtectSystem")], ["full"])
        self.assertEqual(unit[("Service", "SystemCallArchitectures")], ["native"])
        self.assertEqual(unit[("Service", "RestrictAddressFamilies")], ["AF_UNIX AF_INET AF_INET6 AF_NETLINK"])
        self.assertNotIn("CAP_SYS_ADMIN", unit[("Service", "CapabilityBoundingSet")][0])
        writable = unit[("Service", "ReadWritePaths")][0].split()
        self.assertEqual(sorted(p.lstrip("-") for p in writable), ["/etc/asterisk", "/etc/velmora"])

        # Start, readiness and restarts as the unit the service command writes.
        with open(os.path.join(SOURCE, "deploy/velmora.service.in")) as f:
            template = unit_settings(f.read())
        for key, values in template.items():
            if key in (("Unit", "Description"), ("Unit", "ConditionFileIsExecutable"), ("Service", "ExecStart")):
                continue
            self.assertEqual(unit.get(key), values, key)

        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True)
        problems = [l for l in (r.stdout + r.stderr).splitlines()
                    if "velmora.service" in l and "Command /usr/bin/velmora is not executable" not in l]
        self.assertEqual(problems, [], r.stdout + r.stderr)
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", unit_path],
                           capture_output=True, text=True)
        m = re.search(r"Overall exposure level for velmora\.service: (\d+\.\d+)", r.stdout + r.stderr)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, r.stdout)

    def test_binary_is_hardened(self):
        if cache_value("VELMORA_HARDENING") == "OFF" or cache_value("CMAKE_BUILD_TYPE") == "Debug":
            self.skipTest("a build without the hardening flags")
        binary = os.path.join(self.root, "usr/bin/velmora")
        header = run("readelf", "-hW", binary)
        self.assertRegex(header, r"Type:\s+DYN \(Position-Independent Executable file\)")
        dynamic = run("readelf", "-dW", binary)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        self.assertIn("GNU_RELRO", run("readelf", "-lW", binary))
        symbols = set(re.findall(r"\b(__\w+_chk|__stack_chk_fail)@", run("readelf", "--dyn-syms", "-W", binary)))
        self.assertIn("__stack_chk_fail", symbols, "no stack protector")
        fortified = symbols - {"__stack_chk_fail"}
        self.assertGreaterEqual(len(fortified), 3, "fortified calls: %s" % sorted(fortified))

    def test_dependencies_cover_every_loaded_library(self):
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {d.split("(")[0].strip() for d in depends}
        binary = os.path.join(self.root, "usr/bin/velmora")
        # The libraries the program names itself; theirs are their packages' business.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary))
        ldd = run("ldd", binary)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
        # The dynamic loader, which ldd names by its path alone (the program may use its
        # symbols directly, e.g. _dl_find_object for unwinding).
        resolved.update({os.path.basename(p): p for p in re.findall(r"^\s*(/\S+) \(0x", ldd, re.M)})
        owners = set()
        for soname in needed:
            self.assertIn(soname, resolved, "not found on this machine: " + soname)
            path = os.path.realpath(resolved[soname])
            found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
            if found.returncode != 0:  # merged /usr: the package may name the /lib path
                found = subprocess.run(["dpkg", "-S", path.replace("/usr/lib/", "/lib/", 1)],
                                       capture_output=True, text=True)
            self.assertEqual(found.returncode, 0, "no package owns " + path)
            owners.add(found.stdout.split(":")[0].strip())
        self.assertTrue(owners, "ldd found no library")
        self.assertEqual(owners - names, set(), "loaded but not declared")
        self.assertEqual(self.field("Recommends"), "mariadb-server, redis-server")
        self.assertIn("openssl", names, "the postinst makes the TLS certificate with it")

        # The versions are what the symbols the binary uses need (a library older than the one
        # built against is refused), as dpkg-shlibdeps reads them from the symbols files.
        if shutil.which("dpkg-shlibdeps"):
            work = os.path.join(self.tmp, "shlibdeps")
            os.makedirs(os.path.join(work, "debian"), exist_ok=True)
            with open(os.path.join(work, "debian/control"), "w") as f:
                f.write("Source: velmora\n\nPackage: velmora\nArchitecture: any\n")
            out = run("dpkg-shlibdeps", "-O", "-e", binary, cwd=work)
            wanted = [d.strip() for d in out.split("=", 1)[1].strip().split(",")]
            self.assertEqual(set(wanted) - set(depends), set(), self.field("Depends"))
            self.assertTrue(any(d.startswith("libc6 (>= ") for d in depends), depends)
            self.assertTrue(any(d.startswith("libstdc++6 (>= ") for d in depends), depends)

    def test_unpacked_program_runs(self):
        out = run(os.path.join(self.root, "usr/bin/velmora"), "--version")
        self.assertRegex(out, r"^velmora version \d{4}-\d\d-\d\d \d\d:\d\d:\d\d-[0-9a-z]+-.+\n$")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
