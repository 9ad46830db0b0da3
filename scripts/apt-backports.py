#!/usr/bin/env python3
"""Makes the apt source entry (deb822) for the backports suite of this
release from the release's own entry: the same archive, components and key,
with only the suite's name changed.

  python3 scripts/apt-backports.py [CODENAME] [--write] [--sources-list FILE]
      [--sources-dir DIR] [--lists-dir DIR] [--os-release FILE]

CODENAME defaults to VERSION_CODENAME of the os-release file. Prints the
entry, or nothing when the machine has the backports suite already. With
--write it writes the entry to vn-CODENAME-backports.sources in the sources
directory instead, only when that file's content differs (it removes the file
when the machine has the suite already), and prints what it changed.

The release's own entry is an entry naming the codename whose release file,
as apt downloaded it into its lists, names the distribution (ID of the
os-release file) as its origin and the codename; failing that, one whose
archive also carries CODENAME-updates or CODENAME-security and whose release
file, if downloaded, names no other origin. A third-party repository that
happens to name the codename ("bookworm stable") is never taken. Entries of
the files vn-*-backports.sources (this script's) are not looked at.

Exits 1, with the reason on stderr, when no entry names the release or none
of those naming it can be told to be the release's own.
"""
import argparse
import glob
import os
import re
import sys
import tempfile

OWN_FILE = "vn-{}-backports.sources"
# The characters that apt's URItoFileName quotes besides controls, space
# and non-ASCII.
LISTS_QUOTED = set('\\|{}[]<>"^~_=!@#$%^&*')


def deb822_entries(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace():
                if key:  # a continuation line: an embedded key, for one
                    fields[key] += "\n" + line
                continue
            if ":" not in line:
                key = None
                continue
            key, value = line.split(":", 1)
            key = key.strip().lower()
            fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
            continue
        for uri in fields.get("uris", "").split():
            yield {"uri": uri, "suites": fields.get("suites", "").split(),
                   "components": fields.get("components", "").split(),
                   "signed-by": fields.get("signed-by", ""), "file": path}


def one_line_entries(path):
    # deb [option=value ...] uri suite component...
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not re.match(r"deb\s", line):
                continue
            options = {}
            rest = line[4:]
            match = re.match(r"deb\s+\[([^\]]*)\]\s*(.*)", line)
            if match:
                for option in match.group(1).split():
                    key, _, value = option.partition("=")
                    options[key] = value
                rest = match.group(2)
            words = rest.split()
            if len(words) < 2:
                continue
            yield {"uri": words[0], "suites": words[1:2], "components": words[2:],
                   "signed-by": options.get("signed-by", ""), "file": path}


def read_entries(sources_list, sources_dir, codename):
    """Every enabled deb entry in apt's reading order, but this script's own."""
    paths = [sources_list] + sorted(glob.glob(os.path.join(sources_dir, "*.list"))
                                    + glob.glob(os.path.join(sources_dir, "*.sources")))
    own = re.compile(r"vn-.*-backports\.sources$")
    entries = []
    for path in paths:
        if own.match(os.path.basename(path)):
            continue
        try:
            entries += deb822_entries(path) if path.endswith(".sources") else one_line_entries(path)
        except FileNotFoundError:
            pass
    return entries


def archive(uri):
    return uri.rstrip("/")


def lists_name(uri, suite, file):
    """The name under which apt keeps a suite's release file in its lists:
    the URI without scheme and credentials, quoted, '/' made '_'."""
    rest = re.sub(r"^[A-Za-z][A-Za-z0-9+.-]*:(//)?", "", uri)
    host, slash, path = rest.partition("/")
    host = host.rpartition("@")[2]
    text = host + "/" + (path.strip("/") + "/" if path.strip("/") else "") + f"dists/{suite}/{file}"
    quoted = "".join(f"%{ord(c):02x}" if c in LISTS_QUOTED or ord(c) <= 0x20 or ord(c) >= 0x7f else c
                     for c in text)
    return quoted.replace("/", "_")


def release_fields(lists_dir, uri, suite):
    """The fields of the suite's downloaded release file, or None."""
    for name in ("InRelease", "Release"):
        try:
            with open(os.path.join(lists_dir, lists_name(uri, suite, name)), encoding="utf-8",
                      errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        fields = {}
        for line in text.splitlines():
            if line.startswith("-----BEGIN PGP SIGNATURE"):
                break
            match = re.match(r"([A-Za-z][A-Za-z0-9-]*):\s*(.*)$", line)
            if match and match.group(1).lower() not in fields:
                fields[match.group(1).lower()] = match.group(2).strip()
        return fields
    return None


def os_release(path):
    fields = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep:
                    fields[key] = value.strip().strip('"').strip("'")
    except OSError:
        pass
    return fields


def release_entry(entries, codename, distribution, lists_dir):
    """The release's own entry, or raises LookupError with the reason."""
    naming = [e for e in entries if codename in e["suites"]]
    if not naming:
        raise LookupError(f"no apt source names {codename}")
    told, suite_told, refused = None, None, []
    for e in naming:
        fields = release_fields(lists_dir, e["uri"], codename)
        if fields is not None:
            origin, named = fields.get("origin", ""), fields.get("codename", "")
            if distribution and origin.lower() == distribution.lower() and named == codename:
                told = told or e
            else:
                refused.append(f"{e['uri']} ({e['file']}): its release file names origin "
                               f"'{origin}', codename '{named}'")
            continue
        sister = {f"{codename}-updates", f"{codename}-security"}
        if any(archive(o["uri"]) == archive(e["uri"]) and sister & set(o["suites"]) for o in entries):
            suite_told = suite_told or e
        else:
            refused.append(f"{e['uri']} ({e['file']}): no release file in {lists_dir} and no "
                           f"{codename}-updates or {codename}-security suite beside it")
    if told or suite_told:
        return told or suite_told
    raise LookupError(f"cannot tell which apt source is the {distribution or 'distribution'} "
                      f"release {codename} itself:\n  " + "\n  ".join(refused))


def backports_entry(entry, codename):
    lines = ["Types: deb", "URIs: " + entry["uri"], "Suites: " + codename + "-backports",
             "Components: " + " ".join(entry["components"] or ["main"])]
    if entry["signed-by"]:
        # An embedded key starts on the next line.
        lines.append("Signed-By:" + ("" if entry["signed-by"].startswith("\n") else " ") + entry["signed-by"])
    return "\n".join(lines) + "\n"


def write_whole(path, text):
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".vn-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main():
    parser = argparse.ArgumentParser(description="the apt source entry of this release's backports suite")
    parser.add_argument("codename", nargs="?")
    parser.add_argument("--write", action="store_true",
                        help="write vn-CODENAME-backports.sources in the sources directory when it differs")
    parser.add_argument("--sources-list", default="/etc/apt/sources.list")
    parser.add_argument("--sources-dir", default="/etc/apt/sources.list.d")
    parser.add_argument("--lists-dir", default="/var/lib/apt/lists")
    parser.add_argument("--os-release", default="/etc/os-release")
    args = parser.parse_args()
    release = os_release(args.os_release)
    codename = args.codename or release.get("VERSION_CODENAME", "")
    if not codename:
        print(f"apt-backports: no codename given and none in {args.os_release}", file=sys.stderr)
        return 1

    entries = read_entries(args.sources_list, args.sources_dir, codename)
    text = ""
    if not any(codename + "-backports" in e["suites"] for e in entries):
        try:
            text = backports_entry(release_entry(entries, codename, release.get("ID", ""), args.lists_dir),
                                   codename)
        except LookupError as e:
            own = os.path.join(args.sources_dir, OWN_FILE.format(codename))
            kept = f"\n{own} is left as it is." if os.path.exists(own) else ""
            print(f"apt-backports: {e}\nAdd a {codename}-backports entry for the release's own archive "
                  f"under {args.sources_dir} yourself.{kept}", file=sys.stderr)
            return 1
    if not args.write:
        sys.stdout.write(text)
        return 0
    path = os.path.join(args.sources_dir, OWN_FILE.format(codename))
    try:
        with open(path, encoding="utf-8") as f:
            current = f.read()
    except FileNotFoundError:
        current = None
    if not text:
        if current is not None:
            os.unlink(path)
            print(f"removed {path}: the machine has the {codename}-backports suite in another source")
    elif current != text:
        write_whole(path, text)
        print(f"{'rewrote' if current is not None else 'wrote'} {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
