#!/usr/bin/env python3
"""Fails when a product source includes a folder above its own layer.

The layers, lowest first: support; xml, net and graphics; updater; launcher and publisher. A
folder may include its own headers and those of the layers below it, never a folder beside it
on the same layer or above it. Tests, fuzz targets and benchmarks may include anything.

  layer_check.py SOURCE_DIR     check the tree; one line per crossing, exit 1 if any
  layer_check.py --self-test    plant crossings in a scratch tree and check that each is caught
"""
import os
import re
import sys
import tempfile

LAYER = {"support": 0, "xml": 1, "net": 1, "graphics": 1, "updater": 2, "launcher": 3,
         "publisher": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def crossings(root):
    found = []
    for folder, level in sorted(LAYER.items()):
        top = os.path.join(root, folder)
        for directory, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match or match.group(1) not in LAYER:
                            continue
                        target = match.group(1)
                        if target != folder and LAYER[target] >= level:
                            found.append("%s:%d: %s/ includes %s/, which is not below it"
                                         % (os.path.relpath(path, root), number, folder, target))
    return found


def self_test():
    planted = [("support/a.h", "net/b.h"), ("net/a.cpp", "xml/b.h"),
               ("updater/a.cpp", "launcher/b.h"), ("launcher/a.cpp", "publisher/b.h"),
               ("publisher/a.h", "launcher/b.h"), ("graphics/deep/a.cpp", "updater/b.h")]
    allowed = [("launcher/a.cpp", "updater/b.h"), ("publisher/a.cpp", "net/b.h"),
               ("net/a.cpp", "support/b.h"), ("net/a.cpp", "net/b.h"), ("support/a.cpp", "c.h")]
    failures = 0
    for source, target in planted + allowed:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, source)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as out:
                out.write('// planted\n#include "%s"\n' % target)
            found = crossings(root)
            expected = 1 if (source, target) in planted else 0
            if len(found) != expected or (found and source not in found[0]):
                print("self-test: %s including %s gave %r" % (source, target, found))
                failures += 1
    print("self-test: %d planted crossings, %d allowed includes, %d wrong"
          % (len(planted), len(allowed), failures))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    found = crossings(sys.argv[1])
    for line in found:
        print(line)
    print("layer check: %d crossing(s)" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
