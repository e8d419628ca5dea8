#!/usr/bin/env python3
"""Checks the include floors of the tree, reading the #include lines alone (no build).

Rules:
  - util/ (the host utilities, below the kernel) includes only itself and the system.
  - kernel/ includes only kernel/ and util/; its Linux-named headers (kernel/*.h) never include
    the host and test faces under kernel/host/, nor util/.
  - source/ includes only kernel/ (not kernel/host/ nor what kernel files share among themselves,
    kernel/*_internal.h), itself and the freestanding C++ headers; never libfuse, POSIX or other
    C library headers.
  - The wire library includes only kernel/ and itself.
  - devcluster/ includes from the tree only the wire library, kernel/ (not kernel/host/ nor
    kernel/*_internal.h), util/ and itself.
  - Only host/ includes libfuse.
  - Inside source/, no include goes from a lower floor to a higher one.

Edges listed in include_floors.known (one "file -> included" a line) are known and reported
without failing; any other violation fails. Usage: include_floors.py [repo root [known list]]
"""
import os
import re
import sys

# The wire library (CMake target qelt_wire): codecs, messages and storage records, with what they
# stand on: the OS wrappers, the bit and buffer stores, the NIC record and the RDMA descriptor's
# record with its wire form.
WIRE = ("source/os/", "source/lib/", "source/common/lib/", "source/common/net/msg/", "source/common/storage/",
        "source/common/net/sock/nic_addr.", "source/common/net/sock/rdma_info.")

# Floors of source/, lowest first; the longest matching prefix gives a file its floor. The
# client object's record stands on the transport record it holds and is read by every floor
# above it (remote operations, module, file system); the rest of source/app/ (client start and
# stop) stands above the module and the file system that it starts.
FLOORS = [
    ("source/os/", 0),
    ("source/lib/", 1),
    ("source/common/lib/", 1),
    ("source/common/storage/", 1),
    ("source/common/net/msg/", 1),
    ("source/common/net/sock/nic_addr.", 1),
    ("source/common/net/sock/rdma_info.", 1),
    ("source/app/config/", 2),
    ("source/common/", 3),
    ("source/app/app.h", 4),
    ("source/net/", 5),
    ("source/module/", 6),
    ("source/fs/", 7),
    ("source/app/", 8),
    ("source/main/", 9),
]

# Headers of the C++ language itself, which need no operating system.
FREESTANDING = {
    "atomic", "bit", "cfloat", "climits", "compare", "concepts", "cstdarg", "cstddef", "cstdint",
    "initializer_list", "limits", "type_traits", "utility", "version",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
DIRS = ("util", "kernel", "source", "host", "devcluster", "tests", "bench")


def floor_of(path):
    best = None
    for prefix, rank in FLOORS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, rank)
    return best[1] if best else None


def is_libfuse(name):
    return name.startswith("fuse") or name.startswith("fuse3/") or name.startswith("cuse")


def is_kernel_internal(name):
    return name.startswith("kernel/") and name.endswith("_internal.h")


def violation(path, kind, name):
    """The rule that the include `name` (kind '"' or '<') of `path` breaks, or None."""
    if kind == "<" and is_libfuse(name) and not path.startswith("host/"):
        return "libfuse outside host/"
    if path.startswith("util/"):
        if kind == '"' and not name.startswith("util/"):
            return "util/ includes only itself"
        return None
    if path.startswith("kernel/"):
        if kind == '"' and not name.startswith(("kernel/", "util/")):
            return "kernel/ includes only kernel/ and util/"
        linux_named = path.count("/") == 1 and path.endswith(".h")
        if kind == '"' and name.startswith("kernel/host/") and linux_named:
            return "a Linux-named kernel header includes a host face"
        if kind == '"' and name.startswith("util/") and linux_named:
            return "a Linux-named kernel header includes a host utility"
        return None
    if path.startswith("source/"):
        if kind == "<":
            return None if name in FREESTANDING else "source/ includes no system header"
        if name.startswith("kernel/host/"):
            return "source/ includes no host face of the kernel"
        if is_kernel_internal(name):
            return "source/ includes no kernel internals"
        if not (name.startswith("kernel/") or name.startswith("source/")):
            return "source/ includes only kernel/ and itself"
        if path.startswith(WIRE) and name.startswith("source/") and not name.startswith(WIRE):
            return "the wire library includes only kernel/ and itself"
        if name.startswith("source/"):
            a, b = floor_of(path), floor_of(name)
            if a is not None and b is not None and b > a:
                return "a lower floor of source/ includes a higher one"
        return None
    if path.startswith("devcluster/") and kind == '"':
        if name.startswith("kernel/host/"):
            return "devcluster includes no host face of the kernel"
        if is_kernel_internal(name):
            return "devcluster includes no kernel internals"
        if not (name.startswith(("kernel/", "devcluster/", "util/")) or name.startswith(WIRE)):
            return "devcluster includes only the wire library, kernel/ and util/"
        return None
    if path.startswith("host/") and kind == '"':
        if name.startswith(("tests/", "devcluster/", "bench/")):
            return "host/ includes no tests, devcluster or benchmarks"
    return None


def scan(root):
    found = {}
    for top in DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for fn in sorted(filenames):
                if not fn.endswith((".h", ".cpp", ".cc", ".hpp")):
                    continue
                full = os.path.join(dirpath, fn)
                path = os.path.relpath(full, root)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        rule = violation(path, m.group(1), m.group(2))
                        if rule:
                            found["%s -> %s" % (path, m.group(2))] = rule
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    known_file = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "include_floors.known")
    known = set()
    if os.path.exists(known_file):
        with open(known_file) as f:
            known = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    found = scan(root)
    new = sorted(e for e in found if e not in known)
    still = sorted(e for e in found if e in known)
    gone = sorted(known - set(found))
    if still:
        print("include floors: %d known exception(s) remain (scripts/include_floors.known):" % len(still))
        for e in still:
            print("  known: %s   [%s]" % (e, found[e]))
    if gone:
        print("include floors: %d listed exception(s) no longer occur; take them off the list:" % len(gone))
        for e in gone:
            print("  gone:  %s" % e)
    if new:
        print("include floors: %d new violation(s):" % len(new))
        for e in new:
            print("  NEW:   %s   [%s]" % (e, found[e]))
        return 1
    print("include floors: no new violation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
