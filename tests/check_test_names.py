#!/usr/bin/env python3
"""Checks the names CTest knows in a build folder: each short and made only of name characters,
so that a name copied from one run's output selects the same test with `ctest -R` in any build.

A parameterised test whose parameter the listing prints as bytes (GoogleTest's "N-byte object
<..>", heap addresses included) would otherwise carry that dump in its name, different in every
build. Usage: check_test_names.py BUILD_DIR; exit status 1 with one line per bad name."""
import json
import re
import subprocess
import sys

# Long enough for a suite, a test and a row name of a few words each.
LONGEST = 120
NAME = re.compile(r"[A-Za-z0-9_./-]+")
BYTE_DUMP = re.compile(r"byte object|GetParam|TypeParam")


def problems(name):
    found = []
    if BYTE_DUMP.search(name):
        found.append("carries its parameter's value")
    if not NAME.fullmatch(name):
        bad = sorted(set(re.sub(r"[A-Za-z0-9_./-]", "", name)))
        found.append("has characters outside letters, digits and _./-: %r" % "".join(bad))
    if len(name) > LONGEST:
        found.append("is %d characters long (at most %d)" % (len(name), LONGEST))
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_test_names.py BUILD_DIR", file=sys.stderr)
        return 2
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=sys.argv[1],
                             capture_output=True, text=True, check=False)
    if listing.returncode != 0:
        print("ctest --show-only failed: " + listing.stderr.strip(), file=sys.stderr)
        return 1
    names = [test["name"] for test in json.loads(listing.stdout)["tests"]]
    if not names:
        print("no tests listed in " + sys.argv[1], file=sys.stderr)
        return 1
    bad = 0
    for name in names:
        for problem in problems(name):
            print("test name %s: %s" % (name[:160], problem))
            bad += 1
    print("%d test names checked, %d problems" % (len(names), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
