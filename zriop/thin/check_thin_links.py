"""What the thin library needs at load time, read with binutils.

check_thin_links.py needed <thin library>
    its NEEDED entries name libkelp.so and libzrmath.so and never libzriop.so.
check_thin_links.py imports <thin library> <libkelp.so> <libzrmath.so>
    every name it leaves undefined is defined by libkelp.so, libzrmath.so or one of the
    run-time libraries it needs; the names of the first two are bound to their versions, and of
    libzrmath.so it takes MTX3_multiply and MTX4_is_identity only.
"""

import os
import re
import subprocess
import sys


def run(*args):
    try:
        return subprocess.run(args, check=True, capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit(f"{args[0]} not found: install the Debian package binutils")


def needed(lib):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", lib))


def defined(lib):
    names = set()
    for line in run("nm", "-D", "--defined-only", lib).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def undefined(lib):
    """(name, version or None, weak) of each undefined dynamic symbol."""
    out = []
    for line in run("nm", "-D", "--undefined-only", lib).splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, _, version = parts[-1].partition("@")
        out.append((name, version.lstrip("@") or None, parts[-2] in ("w", "v")))
    return out


def resolved_needed(lib):
    """The files the loader takes for the library's NEEDED entries."""
    paths = {}
    for line in run("ldd", lib).splitlines():
        m = re.match(r"\s*(\S+) => (\S+) \(", line)
        if m:
            paths[m.group(1)] = m.group(2)
    return paths


def check_needed(lib):
    entries = needed(lib)
    failures = []
    for want in ("libkelp.so", "libzrmath.so"):
        if not any(e == want or e.startswith(want + ".") for e in entries):
            failures.append(f"NEEDED lacks {want}: {entries}")
    for e in entries:
        if e == "libzriop.so" or e.startswith("libzriop.so."):
            failures.append(f"NEEDED names the full library: {e}")
    return failures


def check_imports(lib, kelp, zrmath):
    failures = []
    own = {"KELP_1": defined(kelp), "ZRMATH_1": defined(zrmath)}
    paths = resolved_needed(lib)
    missing = [n for n in needed(lib) if n not in paths or paths[n] == "not"]
    if missing:
        failures.append(f"NEEDED libraries the loader does not find: {missing}")
    # Of the math library, the thin library takes two matrix routines only.
    from_math = {n for n, v, _ in undefined(lib) if v == "ZRMATH_1"}
    if not from_math <= {"MTX3_multiply", "MTX4_is_identity"}:
        failures.append(f"more than the two matrix routines from libzrmath.so: {sorted(from_math)}")
    others = set()
    for name, path in paths.items():
        if not name.startswith(("libkelp.so", "libzrmath.so")):
            others |= defined(path)
    for name, version, weak in undefined(lib):
        if version in own:
            if name not in own[version]:
                failures.append(f"{name}@{version} is not defined there")
            continue
        for v, names in own.items():
            if name in names:
                failures.append(f"{name} is {v}'s but not bound to its version ({version})")
        if name not in others and not weak and not any(name in s for s in own.values()):
            failures.append(f"{name} is defined by none of the libraries it needs")
    return failures


def main():
    mode, lib = sys.argv[1], sys.argv[2]
    if not os.path.exists(lib):
        sys.exit(f"no such library: {lib}")
    if mode == "needed":
        failures = check_needed(lib)
    elif mode == "imports":
        failures = check_imports(lib, sys.argv[3], sys.argv[4])
    else:
        sys.exit(f"unknown check {mode}")
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
