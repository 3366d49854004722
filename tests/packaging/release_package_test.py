#!/usr/bin/env python3
"""Builds the .deb and .rpm from a release build tree configured as packages
are (no tests, the real paths) and checks them as a host would meet them:
what they install, that they declare every library the programs load, the
libcurl release the code needs, lintian, and the programs' hardening.

Usage: release_package_test.py SOURCE_DIR BUILD_DIR
"""

import glob
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = None
BUILD = None

PROGRAMS = ("usr/bin/rvx_scanner", "usr/bin/rvx_api", "usr/bin/rvx")

# path -> mode of every file the packages must ship.
EXPECTED_FILES = {
    "/usr/bin/rvx_scanner": 0o755,
    "/usr/bin/rvx_api": 0o755,
    "/usr/bin/rvx": 0o755,
    "/usr/share/rvxkit/get_domains.py": 0o755,
    "/usr/share/rvxkit/cron_control.py": 0o755,
    "/usr/share/rvxkit/version.py": 0o755,
    "/usr/lib/systemd/system/zq_rvx_scanner.service": 0o644,
    "/usr/lib/tmpfiles.d/zq_rvx.conf": 0o644,
    "/etc/init.d/zq_rvx_scanner": 0o755,
    "/etc/logrotate.d/zq_rvx": 0o644,
    "/usr/share/doc/rvxkit/copyright": 0o644,
    "/usr/share/man/man1/rvx.1.gz": 0o644,
    "/usr/share/man/man1/rvx_api.1.gz": 0o644,
    "/usr/share/man/man8/rvx_scanner.8.gz": 0o644,
}
DEB_ONLY_FILES = {
    "/usr/share/doc/rvxkit/changelog.gz": 0o644,
    "/usr/share/lintian/overrides/rvxkit": 0o644,
}
EXPECTED_DIRS = {"/var/hvq/rvx"}
# Nothing an administrator changes may be shipped: the defaults are built in.
FORBIDDEN = {"/etc/rvx/config.json", "/etc/rvx"}
# Shipped files under /etc that the package manager must not overwrite when
# the administrator changed them.
CONFFILES = {"/etc/init.d/zq_rvx_scanner", "/etc/logrotate.d/zq_rvx"}

# Every libcurl name the code uses, with the libcurl release that brought it.
# Options and flags are no symbols: a library too old for one fails at run
# time, so the packages must name the newest of these. A name missing here
# fails the test until it is added with its release.
LIBCURL_NAMES = {
    "7.88.0": "CURLU_PUNYCODE",
    "7.87.0": "CURLOPT_QUICK_EXIT",
    "7.85.0": "CURLOPT_PROTOCOLS_STR CURLOPT_REDIR_PROTOCOLS_STR",
    "7.78.0": "CURLU_ALLOW_SPACE",
    "7.68.0": "curl_multi_wakeup",
    "7.73.0": "curl_easy_option_by_id curl_easyoption",
    "7.66.0": "curl_multi_poll CURL_HTTP_VERSION_3",
    "7.65.0": "CURLUPART_ZONEID",
    "7.63.0": "CURLOPT_CURLU",
    "7.62.0": "curl_url curl_url_cleanup curl_url_get curl_url_set CURLUE_OK CURLUE_BAD_SCHEME "
              "CURLUE_UNSUPPORTED_SCHEME CURLUPART_SCHEME CURLUPART_USER CURLUPART_PASSWORD CURLUPART_PATH "
              "CURLUPART_QUERY CURLUPART_FRAGMENT "
              "CURLUPART_URL CURLUPART_HOST CURLUPART_PORT CURLU_DEFAULT_PORT CURLU_NON_SUPPORT_SCHEME "
              "CURLU_PATH_AS_IS CURLU_URLENCODE",
    "7.61.0": "CURLINFO_CONNECT_TIME_T CURLINFO_APPCONNECT_TIME_T CURLINFO_PRETRANSFER_TIME_T "
              "CURLINFO_STARTTRANSFER_TIME_T",
    "7.59.0": "CURLOPT_RESOLVER_START_FUNCTION",
    "7.54.0": "CURLOPT_SUPPRESS_CONNECT_HEADERS",
    "7.41.0": "CURLE_SSL_INVALIDCERTSTATUS",
    "7.39.0": "CURLE_SSL_PINNEDPUBKEYNOTMATCH",
    "7.50.0": "CURLINFO_HTTP_VERSION",
    "7.33.0": "CURL_HTTP_VERSION_2_0",
    "7.32.0": "CURLOPT_XFERINFOFUNCTION CURLOPT_XFERINFODATA",
    # Here and older.
    "7.28.0": "CURLOPT_NOPROGRESS CURLE_ABORTED_BY_CALLBACK CURLOPT_MAIL_FROM CURLOPT_MAIL_RCPT CURLOPT_UPLOAD "
              "CURLOPT_READFUNCTION CURLOPT_READDATA CURLOPT_INFILESIZE_LARGE curl_easy_reset CURLOPT_WRITEDATA "
              "CURLOPT_HTTPAUTH CURLAUTH_BASIC CURLOPT_USERNAME CURLOPT_PASSWORD curl_easy_escape "
              "CURLOPT_CERTINFO CURLINFO_CERTINFO curl_certinfo CURLINFO_SSL_VERIFYRESULT CURLOPT_CAINFO CURLOPT_CAPATH "
              "CURLOPT_SSLCERT CURLOPT_SSLKEY "
              "CURLE_COULDNT_RESOLVE_HOST CURLE_GOT_NOTHING CURLE_PEER_FAILED_VERIFICATION CURLE_RECV_ERROR "
              "CURLE_SEND_ERROR CURLE_SSL_CERTPROBLEM CURLE_SSL_CIPHER CURLE_SSL_CONNECT_ERROR "
              "CURLE_SSL_ENGINE_INITFAILED CURLE_SSL_ISSUER_ERROR CURLE_TOO_MANY_REDIRECTS "
              "CURLE_UNSUPPORTED_PROTOCOL CURLE_URL_MALFORMAT CURLE_USE_SSL_FAILED "
              "CURLOPT_OPENSOCKETDATA CURLOPT_OPENSOCKETFUNCTION CURL_SOCKET_BAD curl_sockaddr curl_socket_t "
              "curl_multi_wait CURL_WAIT_POLLIN CURL_WAIT_POLLOUT curl_waitfd CURLE_UNKNOWN_OPTION "
              "CURLOPT_RESOLVE CURLOPT_NOPROXY CURLOPT_PROXY CURLMOPT_MAXCONNECTS curl_multi_setopt "
              "curl_multi_strerror CURLINFO_OS_ERRNO CURLE_COULDNT_CONNECT CURLE_COULDNT_RESOLVE_PROXY "
              "CURLE_OUT_OF_MEMORY CURLOPT_LASTENTRY CURLVERSION_NOW CURL_VERSION_SSL curl_version_info "
              "curl_version_info_data CURLINFO_REDIRECT_URL CURLOPT_POSTFIELDSIZE_LARGE CURLOPT_CONNECTTIMEOUT_MS "
              "CURLOPT_TIMEOUT_MS CURLINFO_RESPONSE_CODE CURLINFO_PRIVATE CURLOPT_PRIVATE CURL_LOCK_DATA_DNS "
              "CURL_LOCK_DATA_SSL_SESSION CURL_LOCK_DATA_LAST CURLSHOPT_LOCKFUNC CURLSHOPT_SHARE "
              "CURLSHOPT_UNLOCKFUNC CURLSHOPT_USERDATA curl_share_cleanup curl_share_init curl_share_setopt "
              "curl_multi_add_handle curl_multi_cleanup curl_multi_info_read curl_multi_init "
              "curl_multi_perform curl_multi_remove_handle CURLMSG_DONE CURLM_OK "
              "CURLE_FAILED_INIT CURLE_OK CURLE_OPERATION_TIMEDOUT CURLOPT_ERRORBUFFER CURLOPT_HEADERDATA "
              "CURLOPT_HEADERFUNCTION CURLOPT_HTTPHEADER CURLOPT_NOSIGNAL CURLOPT_POST CURLOPT_POSTFIELDS "
              "CURLOPT_SHARE CURLOPT_TIMEOUT CURLOPT_URL CURLOPT_USERAGENT CURLOPT_WRITEFUNCTION "
              "CURL_ERROR_SIZE CURL_GLOBAL_ALL curl_easy_cleanup curl_easy_getinfo curl_easy_init "
              "curl_easy_perform curl_easy_setopt curl_easy_strerror curl_free curl_getdate "
              "curl_global_init curl_global_cleanup curl_slist_append curl_slist_free_all "
              "curl_slist curl_off_t curl_lock_access curl_lock_data "
              "CURLOPT_SSL_CTX_FUNCTION CURLOPT_SSL_CTX_DATA",
}


def version_key(text):
    return tuple(int(part) for part in re.findall(r"\d+", text))


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, errors="replace", **kwargs).stdout


def cpack(generator, out):
    subprocess.run(["cpack", "-G", generator, "-B", out], cwd=BUILD, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ext = ".deb" if generator == "DEB" else ".rpm"
    found = [f for f in os.listdir(out) if f.endswith(ext) and not f.endswith(".ddeb")]
    if len(found) != 1:
        raise AssertionError("expected one %s package in %s, found %s" % (ext, out, found))
    return os.path.join(out, found[0])


def deb_entries(package):
    entries = {}
    for line in run(["dpkg-deb", "-c", package]).splitlines():
        fields = line.split()
        perms, path = fields[0], fields[5].lstrip(".")
        if perms[0] in "-d":
            entries[path.rstrip("/") or "/"] = (perms[0], perm_bits(perms[1:]))
    return entries


def rpm_query(package, *what):
    return run(["rpm", "-qp", *what, package], env=dict(os.environ, HOME=tempfile.gettempdir()))


def rpm_entries(package):
    entries = {}
    for line in rpm_query(package, "-l", "--dump").splitlines():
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


def needed_libraries(binary):
    out = run(["readelf", "-d", binary])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def relations(field):
    """{package: [minimum version or None]} of a Depends field."""
    found = {}
    for item in field.split(","):
        match = re.match(r"\s*([a-z0-9.+-]+)(?:\s*\(\s*>=\s*([^)\s]+)\s*\))?", item)
        if match:
            found.setdefault(match.group(1), []).append(match.group(2))
    return found


def debian_package_of(soname):
    """The installed Debian package that ships `soname` for this architecture."""
    paths = re.findall(r"^\s*" + re.escape(soname) + r" \(libc6,x86-64[^)]*\) => (\S+)$",
                       run(["ldconfig", "-p"]), re.M)
    if not paths:
        paths = re.findall(r"^\s*" + re.escape(soname) + r" \([^)]*\) => (\S+)$", run(["ldconfig", "-p"]), re.M)
    for path in paths:
        # With a merged /usr, dpkg may know the file under the other name.
        for candidate in (path, path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path):
            found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":", 1)[0]
    raise AssertionError("no installed package ships %s" % soname)


def libcurl_names_used():
    names = set()
    pattern = re.compile(r"\b(CURL[A-Z]*_[A-Z0-9_]+|curl_[a-z_]+)\b")
    for directory in ("src", "cmd"):
        for path in glob.glob(os.path.join(SOURCE, directory, "**", "*.[ch]pp"), recursive=True):
            with open(path, encoding="utf-8") as f:
                names.update(pattern.findall(f.read()))
    return names


def libcurl_release_needed(test):
    introduced = {name: release for release, names in LIBCURL_NAMES.items() for name in names.split()}
    used = libcurl_names_used()
    test.assertTrue(used, "no libcurl name found in the sources")
    unknown = sorted(used - introduced.keys())
    test.assertEqual(unknown, [], "add these libcurl names to LIBCURL_NAMES with their release")
    return max((introduced[name] for name in used), key=version_key)


class ReleasePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="rvx-pkg-")
        cls.deb = cpack("DEB", os.path.join(cls.out, "deb"))
        ddebs = glob.glob(os.path.join(cls.out, "deb", "*-dbgsym_*.ddeb"))
        cls.ddeb = ddebs[0] if len(ddebs) == 1 else None
        cls.tree = os.path.join(cls.out, "tree")
        run(["dpkg-deb", "-x", cls.deb, cls.tree])
        cls.control = run(["dpkg-deb", "-f", cls.deb])
        cls.depends = relations(run(["dpkg-deb", "-f", cls.deb, "Depends"]))
        cls.rpm = cpack("RPM", os.path.join(cls.out, "rpm")) if shutil.which("rpmbuild") else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def check_contents(self, entries, files):
        for path, mode in files.items():
            self.assertIn(path, entries, path)
            self.assertEqual(entries[path], ("-", mode), path)
        for path in EXPECTED_DIRS:
            self.assertEqual(entries.get(path, ("?",))[0], "d", path)
        for path in FORBIDDEN:
            self.assertNotIn(path, entries)

    def test_deb_installs_programs_scripts_and_service_definitions(self):
        self.check_contents(deb_entries(self.deb), {**EXPECTED_FILES, **DEB_ONLY_FILES})
        conffiles = run(["dpkg-deb", "--info", self.deb, "conffiles"]).split()
        self.assertEqual(set(conffiles), CONFFILES)

    def test_rpm_installs_programs_scripts_and_service_definitions(self):
        if not self.rpm:
            self.skipTest("rpmbuild is not installed")
        entries = rpm_entries(self.rpm)
        self.check_contents(entries, EXPECTED_FILES)
        for path in DEB_ONLY_FILES:
            self.assertNotIn(path, entries)
        self.assertEqual(set(rpm_query(self.rpm, "--configfiles").split()), CONFFILES)

    def test_packaged_programs_and_scripts_use_the_real_paths(self):
        for script in ("get_domains.py", "cron_control.py"):
            with open(os.path.join(self.tree, "usr/share/rvxkit", script), encoding="utf-8") as f:
                self.assertIn('\nROOT_PREFIX = ""\n', f.read(), script)
        for program in PROGRAMS:
            strings = run(["readelf", "-p", ".rodata", os.path.join(self.tree, program)])
            self.assertIn("/var/hvq/rvx/", strings, program)
            self.assertNotIn(os.path.realpath(BUILD), strings, program)

    def test_deb_depends_on_the_package_of_every_library_the_programs_load(self):
        for program in PROGRAMS:
            for soname in needed_libraries(os.path.join(self.tree, program)):
                package = debian_package_of(soname)
                self.assertIn(package, self.depends, "%s needs %s from %s" % (program, soname, package))

    def test_deb_names_each_package_once(self):
        repeated = {name: versions for name, versions in self.depends.items() if len(versions) > 1}
        self.assertEqual(repeated, {})

    def test_deb_programs_are_stripped_into_the_dbgsym_package_keeping_their_function_names(self):
        self.assertIsNotNone(self.ddeb, "no rvxkit-dbgsym .ddeb beside the .deb")
        debug_tree = os.path.join(self.out, "dbgsym")
        run(["dpkg-deb", "-x", self.ddeb, debug_tree])
        for program in PROGRAMS:
            path = os.path.join(self.tree, program)
            sections = run(["readelf", "-S", "-W", path])
            self.assertNotIn(".symtab", sections, program)
            self.assertNotIn(".debug_info", sections, program)
            build_id = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", run(["readelf", "-n", path]))
            self.assertIsNotNone(build_id, program)
            if program.endswith("/rvx"):
                continue  # sends no error reports: it is linked stripped
            self.assertIn(".gnu_debugdata", sections, program)
            debug_file = os.path.join(debug_tree, "usr/lib/debug/.build-id", build_id.group(1),
                                      build_id.group(2) + ".debug")
            self.assertIn(".debug_info", run(["readelf", "-S", "-W", debug_file]), program)

    def test_rpm_programs_are_stripped_keeping_their_function_names(self):
        if not self.rpm:
            self.skipTest("rpmbuild is not installed")
        with open(self.rpm, "rb") as package:
            archive = subprocess.run(["rpm2archive", "-"], stdin=package, check=True, capture_output=True).stdout
        tree = os.path.join(self.out, "rpm-tree")
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            # The package was built by this test; the filter only where this Python has it.
            tar.extractall(tree, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        for program in PROGRAMS:
            path = os.path.join(tree, program)
            sections = run(["readelf", "-S", "-W", path])
            self.assertNotIn(".symtab", sections, program)
            self.assertNotIn(".debug_info", sections, program)
            if not program.endswith("/rvx"):
                self.assertIn(".gnu_debugdata", sections, program)
            # The same build as the .deb's: the .ddeb's debug files fit it.
            self.assertEqual(run(["readelf", "-n", path]), run(["readelf", "-n", os.path.join(self.tree, program)]),
                             program)

    def test_a_program_stripped_as_the_deb_strips_them_still_names_its_functions(self):
        # The same build flags, symbolisation and stripping as the shipped
        # programs, on a small program that prints its own stack trace.
        work = os.path.join(self.out, "trace")
        os.makedirs(work)
        probe = os.path.join(work, "trace_probe")
        run(["g++", "-std=c++23", "-O2", "-g", "-fno-omit-frame-pointer", "-fPIE", "-pie",
             "-DBOOST_STACKTRACE_USE_BACKTRACE", os.path.join(SOURCE, "tests/packaging/trace_probe.cpp"),
             "-o", probe, "-lbacktrace", "-ldl"])
        bare = probe + ".bare"
        shutil.copy(probe, bare)
        run(["cmake", "-DPROGRAM=" + probe, "-DWORKDIR=" + work, "-P",
             os.path.join(SOURCE, "packaging/minidebuginfo.cmake")])
        for program in (probe, bare):
            run(["objcopy", "--strip-unneeded", program])  # as cpack strips into the .ddeb
        self.assertIn("traceprobe::innermostFrameOfTheProbe()", run([probe]))
        self.assertIn("traceprobe::outerFrameOfTheProbe()", run([probe]))
        # Without the section, the same stripping loses the names.
        self.assertNotIn("traceprobe::", run([bare]))

    def test_deb_asks_for_the_newest_glibc_symbol_version_the_programs_use(self):
        newest = "0"
        for program in PROGRAMS:
            symbols = run(["objdump", "-T", os.path.join(self.tree, program)])
            for version in re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)\b", symbols):
                newest = max(newest, version, key=version_key)
        minimums = [v for v in self.depends.get("libc6", []) if v]
        self.assertTrue(minimums, self.depends)
        self.assertGreaterEqual(version_key(max(minimums, key=version_key)), version_key(newest))

    def test_deb_and_rpm_ask_for_the_libcurl_release_the_code_needs(self):
        needed = libcurl_release_needed(self)
        minimums = [v for v in self.depends.get("libcurl4", []) if v]
        self.assertTrue(minimums, self.depends)
        self.assertGreaterEqual(version_key(max(minimums, key=version_key)), version_key(needed))
        if self.rpm:
            requires = rpm_query(self.rpm, "--requires")
            found = re.findall(r"^libcurl >= (\S+)$", requires, re.M)
            self.assertEqual(len(found), 1, requires)
            self.assertGreaterEqual(version_key(found[0]), version_key(needed))

    def test_rpm_requires_every_library_the_programs_load(self):
        if not self.rpm:
            self.skipTest("rpmbuild is not installed")
        requires = set(rpm_query(self.rpm, "--requires").split("\n"))
        for program in PROGRAMS:
            for soname in needed_libraries(os.path.join(self.tree, program)):
                self.assertIn(soname + "()(64bit)", requires, program)

    def test_lintian_finds_nothing_beyond_the_explained_overrides(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        found = subprocess.run(["lintian", "--allow-root", "--tag-display-limit", "0", "--info", "--pedantic",
                                "--fail-on", "error,warning,info,pedantic", self.deb],
                               capture_output=True, text=True)
        self.assertEqual((found.returncode, found.stdout), (0, ""), found.stderr)

    def test_programs_are_hardened(self):
        if not shutil.which("hardening-check"):
            self.skipTest("hardening-check is not installed")
        # --nocfprotection: Debian 12's own C start files (Scrt1.o, crti.o,
        # crtn.o) carry no CET marks, so no program linked there can have them;
        # the code is built with -fcf-protection for hosts whose files do.
        found = subprocess.run(["hardening-check", "--nocfprotection",
                                *(os.path.join(self.tree, p) for p in PROGRAMS)],
                               capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
        for line in found.stdout.splitlines():
            if line.startswith(" Control flow integrity"):
                continue
            self.assertNotIn(": no", line, found.stdout)


class TestBuildRoot(unittest.TestCase):
    """A build with tests never points its fixed paths at this machine."""

    def configure(self, *options):
        build = os.path.realpath(tempfile.mkdtemp(prefix="rvx-cfg-"))
        self.addCleanup(shutil.rmtree, build, True)
        done = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", *options],
                              capture_output=True, text=True)
        return build, done

    def test_tests_without_a_prefix_get_one_in_the_build_tree(self):
        build, done = self.configure()
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(build, "src/vars/include/vars/buildconfig.hpp"), encoding="utf-8") as f:
            config = f.read()
        self.assertIn('kRootPrefix[] = "%s/root";' % build, config)

    def test_tests_refuse_the_real_root(self):
        _, done = self.configure("-DRVX_ROOT_PREFIX=/")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("the tests would change this machine", done.stderr)


if __name__ == "__main__":
    SOURCE = os.path.realpath(sys.argv.pop(1))
    BUILD = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=1)
