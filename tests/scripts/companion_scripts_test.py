"""Tests of the companion scripts as the build configured them.

Each script is run as the programs run it (directly, as an executable) against
a fixture tree in a temporary directory, which RVXKIT_TEST_ROOT points it at.
CTest sets RVX_SCRIPTS_DIR (the build's copies) and RVX_VERSION_FILE.
"""

import ast
import os
import stat
import subprocess
import tempfile
import textwrap
import unittest

SCRIPTS_DIR = os.environ["RVX_SCRIPTS_DIR"]
VERSION_FILE = os.environ["RVX_VERSION_FILE"]
SCRIPTS = ("get_domains.py", "cron_control.py", "version.py")


class ScriptTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="rvx-scripts-")
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def run_script(self, name, *args):
        env = dict(os.environ, RVXKIT_TEST_ROOT=self.root)
        return subprocess.run([os.path.join(SCRIPTS_DIR, name)] + list(args), env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)

    def write(self, relative, content):
        path = os.path.join(self.root, relative.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(content))
        return path

    def path(self, relative):
        return os.path.join(self.root, relative.lstrip("/"))


class GetDomainsTest(ScriptTestCase):
    DOMAINS = "/var/hvq/rvx/domains.csv"

    def domains(self):
        with open(self.path(self.DOMAINS), "rb") as f:
            return f.read().decode()

    def test_nginx_and_apache_sites_are_listed_once_sorted_with_their_scheme(self):
        self.write("/etc/nginx/conf.d/main.conf", """\
            server {
                listen 80;
                server_name Example.com www.example.com;
                location / { return 200; }
            }
            server {
                listen 443 ssl http2;   # the same site with TLS: https wins
                server_name example.com;
            }
            server { listen 80 default_server; server_name _; }
            server { server_name *.wild.example www.wild.* ~^(?<s>.+)\\.re\\.example$ .dot.example ""; }
            # server { server_name commented.example; }
            server { listen [::]:443 ssl; server_name "quoted.example"; }
            server { ssl on; server_name old-ssl.example; }
            """)
        self.write("/etc/nginx/conf.d/off.conf.disabled", "server { server_name disabled.example; }\n")
        self.write("/etc/nginx/sites-enabled/b", "server {\n  server_name b.example;\n}\n")
        self.write("/etc/apache2/sites-enabled/shop.conf", """\
            <VirtualHost *:80>
                ServerName Shop.Example
                ServerAlias www.shop.example *.shop.example
            </VirtualHost>
            <VirtualHost *:443>
                ServerName shop.example:443
                SSLEngine on
            </VirtualHost>
            <VirtualHost _default_:80>
                ServerName _default_
            </VirtualHost>
            # <VirtualHost *:80>
            #     ServerName commented2.example
            <VirtualHost 10.0.0.1:8080>
                ServerName https://tls-by-scheme.example
                ServerAlias alias1.example \\
                    alias2.example
            </VirtualHost>
            """)
        self.write("/etc/httpd/conf.d/secure.conf", """\
            <VirtualHost *:443>
              servername secure.example
            </VirtualHost>
            """)

        result = self.run_script("get_domains.py")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(self.domains(), "".join(url + "\n" for url in [
            "http://alias1.example",
            "http://alias2.example",
            "http://b.example",
            "https://example.com",
            "https://old-ssl.example",
            "https://quoted.example",
            "https://secure.example",
            "https://shop.example",
            "https://tls-by-scheme.example",
            "http://www.example.com",
            "http://www.shop.example",
        ]))

    def test_a_server_without_sites_gets_an_empty_list_and_says_where_it_looked(self):
        self.write("/etc/nginx/conf.d/catch-all.conf", "server { server_name _; }\n")
        result = self.run_script("get_domains.py")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.domains(), "")
        said = result.stderr.decode().splitlines()
        self.assertEqual(len(said), 1, result.stderr)
        self.assertTrue(said[0].startswith("get_domains.py: no site found in 1 web-server files; looked in "), said)
        for pattern in ("/etc/nginx/conf.d/*.conf", "/etc/apache2/sites-enabled/*", "/etc/httpd/conf.d/*.conf"):
            self.assertIn(self.path(pattern), said[0])

    def test_the_list_is_replaced_whole_with_no_temporary_file_left(self):
        self.write(self.DOMAINS, "http://old.example\n")
        self.write("/etc/nginx/conf.d/a.conf", "server { server_name new.example; }\n")
        before = os.stat(self.path(self.DOMAINS)).st_ino

        result = self.run_script("get_domains.py")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.domains(), "http://new.example\n")
        # A rename, not a rewrite in place: a reader holding the old file keeps it whole.
        self.assertNotEqual(os.stat(self.path(self.DOMAINS)).st_ino, before)
        self.assertEqual(os.listdir(self.path("/var/hvq/rvx")), ["domains.csv"])
        self.assertEqual(stat.S_IMODE(os.stat(self.path(self.DOMAINS)).st_mode), 0o644)

    def test_a_list_that_cannot_be_written_fails_with_one_line(self):
        # The data directory's place is taken by a file; then the list's place by a directory.
        self.write("/var/hvq/rvx", "not a directory")
        result = self.run_script("get_domains.py")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
        self.assertIn("cannot write", result.stderr.decode())

        os.unlink(self.path("/var/hvq/rvx"))
        os.makedirs(self.path(self.DOMAINS))
        result = self.run_script("get_domains.py")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
        self.assertEqual(sorted(os.listdir(self.path("/var/hvq/rvx"))), ["domains.csv"])

    def test_unreadable_or_binary_configuration_does_not_stop_the_list(self):
        path = self.write("/etc/nginx/conf.d/bin.conf", "")
        with open(path, "wb") as f:
            f.write(b"server { server_name caf\xe9.example; }\x00\xff{{{;;")
        self.write("/etc/nginx/conf.d/unclosed.conf", "server { server_name open.example;\n")
        os.makedirs(self.path("/etc/nginx/conf.d/dir.conf"))
        self.write("/etc/apache2/sites-enabled/x.conf", "<VirtualHost *:80>\nServerName unclosed.example\n")
        result = self.run_script("get_domains.py")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The byte that is no UTF-8 is kept as it was.
        with open(self.path(self.DOMAINS), "rb") as f:
            self.assertEqual(f.read(), b"http://caf\xe9.example\n")

    def test_names_with_control_characters_are_dropped_and_said_once(self):
        path = self.write("/etc/nginx/conf.d/hostile.conf", "")
        with open(path, "wb") as f:
            f.write(b"server { server_name ok.example bell\x07.example esc\x1b[2J.example c1\xc2\x9b.example"
                    b" raw\x9b.example rtl\xe2\x80\xae.example del\x7f.example; }\n"
                    b"server { server_name also\x1b]0\x07.example; }\n")
        result = self.run_script("get_domains.py")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.domains(), "http://ok.example\n")
        self.assertEqual(result.stderr, b"get_domains.py: 7 site names with control characters skipped\n")

    def test_arguments_are_refused(self):
        result = self.run_script("get_domains.py", "extra")
        self.assertEqual(result.returncode, 2)


class CronControlTest(ScriptTestCase):
    ENTRY = "/etc/cron.d/zq_rvx"

    def test_install_is_idempotent_and_silent(self):
        first = self.run_script("cron_control.py", "-i")
        self.assertEqual((first.returncode, first.stdout, first.stderr), (0, b"", b""))
        inode = os.stat(self.path(self.ENTRY)).st_ino
        second = self.run_script("cron_control.py", "-i")
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b"", b""))
        self.assertEqual(os.stat(self.path(self.ENTRY)).st_ino, inode)
        self.assertEqual(stat.S_IMODE(os.stat(self.path(self.ENTRY)).st_mode), 0o644)
        self.assertEqual(os.listdir(self.path("/etc/cron.d")), ["zq_rvx"])

    def test_entry_makes_the_report_then_uploads_it_after_midnight(self):
        self.run_script("cron_control.py", "-i")
        with open(self.path(self.ENTRY)) as f:
            jobs = [line.split() for line in f if line.strip() and not line.startswith("#") and "=" not in line.split()[0]]
        self.assertEqual(len(jobs), 1)
        minute, hour, day, month, weekday, user = jobs[0][:6]
        command = " ".join(jobs[0][6:])
        self.assertEqual((hour, day, month, weekday, user), ("0", "*", "*", "*", "root"))
        self.assertTrue(0 <= int(minute) < 60)
        self.assertRegex(command, r"^/\S*/rvx_api --report-generate .*; /\S*/rvx_api --send-clickhouse ")

    def test_an_old_entry_is_rewritten(self):
        self.write(self.ENTRY, "* * * * * root /bin/false\n")
        self.assertEqual(self.run_script("cron_control.py", "-i").returncode, 0)
        with open(self.path(self.ENTRY)) as f:
            self.assertIn("--send-clickhouse", f.read())

    def test_remove_is_idempotent_and_silent(self):
        self.run_script("cron_control.py", "-i")
        for _ in range(2):
            result = self.run_script("cron_control.py", "-d")
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
            self.assertFalse(os.path.exists(self.path(self.ENTRY)))

    def test_anything_else_is_a_usage_error(self):
        for args in ([], ["-x"], ["-i", "-d"], ["--install"], ["i"], ["-i", "extra"]):
            result = self.run_script("cron_control.py", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith(b"usage: "), args)
            self.assertFalse(os.path.exists(self.path("/etc/cron.d")), args)

    def test_an_entry_that_cannot_be_written_fails_with_one_line(self):
        self.write("/etc/cron.d", "not a directory")
        result = self.run_script("cron_control.py", "-i")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)


class VersionTest(ScriptTestCase):
    def test_prints_the_version_file_and_a_newline(self):
        with open(VERSION_FILE) as f:
            version = f.readline().strip()
        result = self.run_script("version.py")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, (version + "\n").encode(), b""))


class CompatibilityTest(unittest.TestCase):
    def test_scripts_are_python_3_7_syntax_and_executable(self):
        for name in SCRIPTS:
            path = os.path.join(SCRIPTS_DIR, name)
            with open(path) as f:
                source = f.read()
            # The system interpreter the package depends on, not whichever python3
            # comes first on the search path of a daemon running as root.
            self.assertTrue(source.startswith("#!/usr/bin/python3\n"), name)
            ast.parse(source, filename=name, feature_version=(3, 7))
            self.assertTrue(os.access(path, os.X_OK), name)


if __name__ == "__main__":
    unittest.main()
