"""Makes the Debian package with CPack from the build, checks its files, its control data
and that its declared dependencies cover every library the program loads, unpacks it into
a temporary root and runs the unpacked program."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
CPACK = sys.argv[2] if len(sys.argv) > 2 else "cpack"


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=True, **kw).stdout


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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_files_and_control(self):
        arch = run("dpkg", "--print-architecture").strip()
        self.assertRegex(os.path.basename(self.deb), r"^velmora_\d+\.\d+\.\d+_%s\.deb$" % arch)
        self.assertEqual(self.field("Package"), "velmora")
        self.assertEqual(self.field("Architecture"), arch)
        listing = {}
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            parts = line.split()
            listing[parts[-1].lstrip(".")] = parts[0]
        for path in ("/usr/bin/velmora", "/lib/systemd/system/VELMORA.service", "/etc/velmora/config.example.yaml",
                     "/etc/velmora/push.example.json", "/usr/share/velmora/i18n/en_US.json",
                     "/usr/share/velmora/i18n/zh_CN.json"):
            self.assertIn(path, listing, sorted(listing))
        self.assertEqual(listing["/etc/velmora/config.example.yaml"], "-rw-------", "it will hold passwords")
        self.assertEqual(listing["/usr/bin/velmora"], "-rwxr-xr-x")

        control = os.path.join(self.tmp, "control")
        run("dpkg-deb", "-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertIn("/etc/velmora/config.example.yaml", f.read().split())
        for script in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(control, script), os.X_OK), script)

        with open(os.path.join(self.root, "lib/systemd/system/VELMORA.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/bin/velmora web --config /etc/velmora/config.yaml\n", unit)
        self.assertIn("\nType=notify\n", unit)
        self.assertNotIn("@", unit)
        with open(os.path.join(self.root, "etc/velmora/config.example.yaml")) as f:
            self.assertIn("i18nPath: /usr/share/velmora/i18n\n", f.read())

    def test_dependencies_cover_every_loaded_library(self):
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}
        binary = os.path.join(self.root, "usr/bin/velmora")
        # The libraries the program names itself; theirs are their packages' business.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary))
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", binary), re.M))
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
        self.assertEqual(owners - depends, set(), "loaded but not declared")
        self.assertEqual(self.field("Recommends"), "mariadb-server, redis-server")

    def test_unpacked_program_runs(self):
        out = run(os.path.join(self.root, "usr/bin/velmora"), "--version")
        self.assertRegex(out, r"^velmora version \d{4}-\d\d-\d\d \d\d:\d\d:\d\d-[0-9a-z]+-.+\n$")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
