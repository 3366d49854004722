#!/usr/bin/env python3
"""Builds the .deb and .rpm from a configured build tree and checks what they
install: paths, modes and run bits.

Usage: package_contents_test.py BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None

# path -> mode of every file the packages must ship.
EXPECTED_FILES = {
    "/usr/bin/rvx_scanner": 0o755,
    "/usr/bin/rvx_api": 0o755,
    "/usr/share/rvxkit/get_domains.py": 0o755,
    "/usr/share/rvxkit/cron_control.py": 0o755,
    "/usr/share/rvxkit/version.py": 0o755,
    "/usr/lib/systemd/system/zq_rvx_scanner.service": 0o644,
    "/etc/init.d/zq_rvx_scanner": 0o755,
    "/etc/logrotate.d/zq_rvx": 0o644,
}
EXPECTED_DIRS = {"/var/hvq/rvx"}
# Nothing an administrator changes may be shipped: the defaults are built in.
FORBIDDEN = {"/etc/rvx/config.json", "/etc/rvx"}


def cpack(generator, out):
    subprocess.run(["cpack", "-G", generator, "-B", out], cwd=BUILD, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ext = ".deb" if generator == "DEB" else ".rpm"
    found = [f for f in os.listdir(out) if f.endswith(ext)]
    if len(found) != 1:
        raise AssertionError("expected one %s package in %s, found %s" % (ext, out, found))
    return os.path.join(out, found[0])


def deb_entries(package):
    listing = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split()
        perms, path = fields[0], fields[5].lstrip(".")
        if perms[0] in "-d":
            entries[path.rstrip("/") or "/"] = (perms[0], perm_bits(perms[1:]))
    return entries


def rpm_entries(package):
    dump = subprocess.run(["rpm", "-qlp", "--dump", package], check=True, capture_output=True,
                          text=True, env=dict(os.environ, HOME=tempfile.gettempdir())).stdout
    entries = {}
    for line in dump.splitlines():
        fields = line.split()
        mode = int(fields[4], 8)
        entries[fields[0]] = ("d" if mode & 0o040000 else "-", mode & 0o7777)
    return entries


def perm_bits(text):
    bits = 0
    for i, ch in enumerate(text[:9]):
        if ch != "-":
            bits |= 1 << (8 - i)
    return bits


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="rvx-pkg-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def check(self, entries):
        for path, mode in EXPECTED_FILES.items():
            self.assertIn(path, entries, path)
            self.assertEqual(entries[path], ("-", mode), path)
        for path in EXPECTED_DIRS:
            self.assertEqual(entries.get(path, ("?",))[0], "d", path)
        for path in FORBIDDEN:
            self.assertNotIn(path, entries)

    def test_deb_installs_programs_scripts_and_service_definitions(self):
        self.check(deb_entries(cpack("DEB", os.path.join(self.out, "deb"))))

    @unittest.skipUnless(shutil.which("rpmbuild"), "rpmbuild is not installed")
    def test_rpm_installs_programs_scripts_and_service_definitions(self):
        self.check(rpm_entries(cpack("RPM", os.path.join(self.out, "rpm"))))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main(verbosity=1)
