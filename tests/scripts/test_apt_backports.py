#!/usr/bin/env python3
"""The backports source that scripts/install-deps.sh adds for qemu-user:
made from the release's own apt entry, never from a third-party repository
that names the codename; refused when that cannot be told; the file it
wrote before repaired on a re-run. Every case runs on a fixture directory
(sources, apt's lists, os-release), never on the machine's /etc."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "apt-backports.py")

DEBIAN_OS = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_CODENAME=bookworm\n'
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
DEBIAN_SOURCES = textwrap.dedent(f"""\
    Types: deb
    URIs: http://deb.debian.org/debian
    Suites: bookworm bookworm-updates
    Components: main
    Signed-By: {KEYRING}

    Types: deb
    URIs: http://deb.debian.org/debian-security
    Suites: bookworm-security
    Components: main
    Signed-By: {KEYRING}
    """)
DOCKER_LIST = ("deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg] "
               "https://download.docker.com/linux/debian bookworm stable\n")


def release_file(origin, codename, signed=True):
    body = (f"Origin: {origin}\nLabel: {origin}\nSuite: stable\nCodename: {codename}\n"
            "Architectures: amd64 i386\nComponents: main\nSHA256:\n"
            " 0123456789abcdef 1234 main/binary-amd64/Packages\n")
    if signed:
        return ("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + body
                + "-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n")
    return body


DEBIAN_LISTS = {"lists/deb.debian.org_debian_dists_bookworm_InRelease": release_file("Debian", "bookworm")}
DOCKER_LISTS = {"lists/download.docker.com_linux_debian_dists_bookworm_InRelease": release_file("Docker", "bookworm")}


def expected(uri, components="main", signed_by=KEYRING):
    text = f"Types: deb\nURIs: {uri}\nSuites: bookworm-backports\nComponents: {components}\n"
    if signed_by:
        text += "Signed-By:" + ("" if signed_by.startswith("\n") else " ") + signed_by + "\n"
    return text


DEBIAN_ENTRY = expected("http://deb.debian.org/debian")

# (what the row shows, fixture files, arguments, expected output or None,
#  text of the error or None)
CHOICE_ROWS = [
    ("a third-party .list first, both release files downloaded",
     {"sources.list.d/docker.list": DOCKER_LIST, "sources.list.d/debian.sources": DEBIAN_SOURCES,
      **DEBIAN_LISTS, **DOCKER_LISTS}, ["bookworm"], DEBIAN_ENTRY, None),
    ("a third-party .list first, nothing downloaded yet",
     {"sources.list.d/docker.list": DOCKER_LIST, "sources.list.d/debian.sources": DEBIAN_SOURCES},
     ["bookworm"], DEBIAN_ENTRY, None),
    ("a third-party entry in sources.list first, the mirror told by its Release alone",
     {"sources.list": "deb https://repo.example.com/apt bookworm main\n"
                      f"deb [signed-by={KEYRING}] http://user:pw@mirror.example.org:8080/debian_mirror/ bookworm main\n",
      "lists/repo.example.com_apt_dists_bookworm_InRelease": release_file("Example", "bookworm"),
      "lists/mirror.example.org:8080_debian%5fmirror_dists_bookworm_Release":
          release_file("Debian", "bookworm", signed=False)},
     ["bookworm"], expected("http://user:pw@mirror.example.org:8080/debian_mirror/"), None),
    ("a release file of the distribution for another codename is not the release's",
     {"sources.list": "deb http://deb.debian.org/debian bookworm main\n",
      "lists/deb.debian.org_debian_dists_bookworm_InRelease": release_file("Debian", "trixie")},
     ["bookworm"], None, "cannot tell"),
    ("only a third-party entry names the codename: refused",
     {"sources.list.d/docker.list": DOCKER_LIST, **DOCKER_LISTS}, ["bookworm"], None, "cannot tell"),
    ("only a third-party entry, nothing downloaded: refused",
     {"sources.list.d/docker.list": DOCKER_LIST}, ["bookworm"], None, "cannot tell"),
    ("this script's own file is not the machine's backports suite",
     {"sources.list.d/docker.list": DOCKER_LIST, "sources.list.d/debian.sources": DEBIAN_SOURCES,
      "sources.list.d/vn-bookworm-backports.sources":
          "Types: deb\nURIs: https://download.docker.com/linux/debian\nSuites: bookworm-backports\nComponents: stable\n"},
     ["bookworm"], DEBIAN_ENTRY, None),
    ("an embedded key of the release's entry is carried over",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES.replace(
         f"Signed-By: {KEYRING}", "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n"
                                  " -----END PGP PUBLIC KEY BLOCK-----", 1)},
     ["bookworm"], expected("http://deb.debian.org/debian", signed_by=
                            "\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----"),
     None),
    ("the codename taken from os-release",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES, **DEBIAN_LISTS}, [], DEBIAN_ENTRY, None),
    ("a disabled stanza is no entry",
     {"sources.list.d/docker.list": DOCKER_LIST,
      "sources.list.d/debian.sources": DEBIAN_SOURCES.replace("Types: deb\n", "Types: deb\nEnabled: no\n", 1)},
     ["bookworm"], None, "cannot tell"),
    # Guards: shapes that were taken rightly before as well.
    ("deb822: the release's entry, told by its release file",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES, **DEBIAN_LISTS}, ["bookworm"], DEBIAN_ENTRY, None),
    ("one-line: the entry whose archive also carries -updates",
     {"sources.list": "deb http://deb.debian.org/debian bookworm main contrib\n"
                      "deb http://deb.debian.org/debian bookworm-updates main contrib\n"},
     ["bookworm"], expected("http://deb.debian.org/debian", "main contrib", ""), None),
    ("no entry names the release: refused",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES.replace("bookworm", "trixie")}, ["bookworm"], None,
     "no apt source names bookworm"),
    ("the machine's own backports suite: nothing to add",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES.replace("bookworm-updates", "bookworm-updates bookworm-backports")},
     ["bookworm"], "", None),
]

OWN = "sources.list.d/vn-bookworm-backports.sources"
WRONG_OWN = "Types: deb\nURIs: https://download.docker.com/linux/debian\nSuites: bookworm-backports\nComponents: stable\n"

# (what the row shows, fixture files, expected content of the own file
#  afterwards or None when it is gone, expected first word printed or "")
WRITE_ROWS = [
    ("no file yet: written", {"sources.list.d/debian.sources": DEBIAN_SOURCES}, DEBIAN_ENTRY, "wrote"),
    ("a third-party file from before: rewritten",
     {"sources.list.d/docker.list": DOCKER_LIST, "sources.list.d/debian.sources": DEBIAN_SOURCES, OWN: WRONG_OWN},
     DEBIAN_ENTRY, "rewrote"),
    ("an equal file: left as it is", {"sources.list.d/debian.sources": DEBIAN_SOURCES, OWN: DEBIAN_ENTRY},
     DEBIAN_ENTRY, ""),
    ("the machine has the suite elsewhere: the file removed",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES.replace("bookworm-updates", "bookworm-updates bookworm-backports"),
      OWN: DEBIAN_ENTRY}, None, "removed"),
    ("refused: a file from before is left for the user",
     {"sources.list.d/docker.list": DOCKER_LIST, OWN: WRONG_OWN}, WRONG_OWN, ""),
]


def make_fixture(root, files):
    files = {"os-release": DEBIAN_OS, **files}
    for name in ("sources.list.d", "lists"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


def run(root, args):
    return subprocess.run([sys.executable, SCRIPT, *args, "--sources-list", os.path.join(root, "sources.list"),
                           "--sources-dir", os.path.join(root, "sources.list.d"),
                           "--lists-dir", os.path.join(root, "lists"), "--os-release", os.path.join(root, "os-release")],
                          capture_output=True, text=True, timeout=30)


class Choice(unittest.TestCase):
    def test_choice(self):
        for name, files, args, output, error in CHOICE_ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_fixture(root, files)
                r = run(root, args)
                if error is None:
                    self.assertEqual((r.returncode, r.stdout), (0, output), r.stderr)
                else:
                    self.assertEqual((r.returncode, r.stdout), (1, ""))
                    self.assertIn(error, r.stderr)

    def test_write(self):
        for name, files, content, said in WRITE_ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_fixture(root, files)
                own = os.path.join(root, OWN)
                before = os.stat(own).st_mtime_ns if os.path.exists(own) else None
                if before is not None:
                    os.utime(own, ns=(before - 10**9, before - 10**9))
                    before -= 10**9
                r = run(root, ["bookworm", "--write"])
                self.assertEqual(r.stdout.split()[:1], [said] if said else [], r.stderr)
                if content is None:
                    self.assertFalse(os.path.exists(own))
                    continue
                with open(own) as f:
                    self.assertEqual(f.read(), content)
                if not said:
                    self.assertEqual(os.stat(own).st_mtime_ns, before, "the file was written again")
                self.assertEqual(sorted(os.listdir(os.path.dirname(own))),
                                 sorted(os.path.basename(n) for n in files if n.startswith("sources.list.d/"))
                                 + ([] if OWN in files else [os.path.basename(OWN)]), "files left beside it")


if __name__ == "__main__":
    unittest.main(verbosity=2)
