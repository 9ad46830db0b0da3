#!/usr/bin/env python3
"""Prints an apt source entry (deb822) for the backports suite of this
release, made from the machine's own entry for the release: the same
archive, components and key, with only the suite's name changed. Prints
nothing when the machine already has the backports suite.

  python3 scripts/apt-backports.py CODENAME

Exits 1 when no entry of the machine names the release.
"""
import glob
import re
import sys


def deb822_entries(path):
    with open(path, encoding="utf-8") as f:
        for stanza in re.split(r"\n\s*\n", f.read()):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or line[:1].isspace() or ":" not in line:
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
            if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
                continue
            yield {
                "uris": fields.get("uris", "").split(),
                "suites": fields.get("suites", "").split(),
                "components": fields.get("components", "").split(),
                "signed-by": fields.get("signed-by", ""),
            }


def one_line_entries(path):
    # deb [option=value ...] uri suite component...
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line.startswith("deb "):
                continue
            options = {}
            match = re.match(r"deb\s+\[([^\]]*)\]\s+(.*)", line)
            rest = line[4:]
            if match:
                for option in match.group(1).split():
                    key, _, value = option.partition("=")
                    options[key] = value
                rest = match.group(2)
            words = rest.split()
            if len(words) < 3:
                continue
            yield {"uris": words[:1], "suites": words[1:2], "components": words[2:],
                   "signed-by": options.get("signed-by", "")}


def main():
    codename = sys.argv[1]
    entries = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            entries += one_line_entries(path)
        except OSError:
            pass
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        entries += deb822_entries(path)
    if any(codename + "-backports" in e["suites"] for e in entries):
        return 0
    for e in entries:
        if codename in e["suites"] and e["uris"]:
            print("Types: deb")
            print("URIs: " + " ".join(e["uris"]))
            print("Suites: " + codename + "-backports")
            print("Components: " + " ".join(e["components"] or ["main"]))
            if e["signed-by"]:
                print("Signed-By: " + e["signed-by"])
            return 0
    print(f"apt-backports: no apt source names {codename}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
