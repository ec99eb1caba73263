#!/usr/bin/python3
"""Checks of the example: scripts/example, scripts/make-sample and zriop-dump.

Usage: example_check.py --source DIR --build DIR --tool FILE --work DIR CHECK

CHECK is one of:
  script    runs scripts/example in the build tree: its standard output against example.golden,
            each body stream it wrote against the bytes of the sample's partition, the PLMXML
            document through xmllint
  fresh     scripts/make-sample into the work directory gives the committed sample
  failures  usage errors and failures: exit status, the code named and what happened in a
            user's words (a part file missing, a directory or empty; why a kernel library does
            not load) or, for a failure of the library, the system log's record of it in words
            and the log kept; an earlier run's files in the output directory do not survive
  links     the program needs libzriop.so and no other library of this repository; its source
            includes no header but the interface's and the standard library's
"""
import argparse
import filecmp
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def kernel_partitions(path):
    """{key: logical bytes} of the body and sheet partitions of a little-endian part file with a
    partition table: the header text without a final '+', then the data, inflated when bit 31 of
    the first prefix word says they are compressed."""
    with open(path, "rb") as f:
        data = f.read()
    _, count, _ = struct.unpack_from("<iii", data, 540)
    bodies = {}
    for i in range(count):
        pid, ptype, offset, _ = struct.unpack_from("<iiii", data, 552 + 16 * i)
        if ptype not in (10, 13):
            continue
        word0, d = struct.unpack_from("<II", data, offset)
        h = word0 & 0x7FFFFFFF
        header = data[offset + 8:offset + 8 + h]
        if header.endswith(b"+"):
            header = header[:-1]
        stored = data[offset + 8 + h:offset + 8 + h + d]
        body = zlib.decompress(stored) if word0 & 0x80000000 else stored
        bodies[("BODY%d" if ptype == 10 else "SHEET%d") % pid] = (header + body, bool(word0 >> 31))
    return bodies


def check_script(a):
    out = fresh_dir(os.path.join(a.work, "out"))
    env = dict(os.environ, ZR_EXAMPLE_BUILD_DIR=a.build, ZR_EXAMPLE_OUT=out)
    run = subprocess.run([os.path.join(a.source, "scripts", "example")], env=env,
                         capture_output=True, cwd="/")
    check(run.returncode == 0, "scripts/example exit %d: %s" % (run.returncode, run.stderr[-2000:]))
    # The output names the files under the directory given; the golden has the default one.
    text = run.stdout.decode().replace(out + "/", "build/example-out/")
    # The document names the part by its absolute file URI, so its size depends on where the
    # checkout is: the golden holds N, and the size said must be the file's.
    said = re.search(r"^wrote build/example-out/sample\.plmxml \((\d+) bytes\)$", text, re.M)
    document = os.path.join(out, "sample.plmxml")
    check(said is not None and os.path.exists(document)
          and int(said.group(1)) == os.path.getsize(document),
          "the document's size is not said, or not its own")
    if said is not None:
        text = text[:said.start(1)] + "N" + text[said.end(1):]
    with open(os.path.join(HERE, "example.golden")) as f:
        golden = f.read()
    check(text == golden, "output differs from example.golden:\n" + text)

    bodies = kernel_partitions(os.path.join(a.source, "testdata", "sample", "sample.prt"))
    check(any(c for _, c in bodies.values()), "no body of the sample is compressed")
    written = sorted(n for n in os.listdir(out) if n.endswith(".xt"))
    check(written == sorted(k + ".xt" for k in bodies), "body files %s" % written)
    for key, (expected, _) in bodies.items():
        path = os.path.join(out, key + ".xt")
        if os.path.exists(path):
            with open(path, "rb") as f:
                check(f.read() == expected, "%s differs from its partition's bytes" % path)
            check("wrote build/example-out/%s.xt (%d bytes)\n" % (key, len(expected)) in text,
                  "no line for %s.xt with its size" % key)

    documents = [n for n in os.listdir(out) if n.endswith(".plmxml")]
    check(documents == ["sample.plmxml"], "documents %s" % documents)
    for name in documents:
        lint = subprocess.run(["/usr/bin/xmllint", "--noout", os.path.join(out, name)],
                              capture_output=True)
        check(lint.returncode == 0, "xmllint refuses %s: %s" % (name, lint.stderr.decode()))


def check_fresh(a):
    made = os.path.join(fresh_dir(a.work), "sample")
    env = dict(os.environ, ZR_SAMPLE_BUILD_DIR=a.build)
    run = subprocess.run([os.path.join(a.source, "scripts", "make-sample"), made], env=env,
                         capture_output=True)
    check(run.returncode == 0, "scripts/make-sample exit %d: %s" % (run.returncode, run.stderr))
    committed = os.path.join(a.source, "testdata", "sample")

    def compare(left, right, where):
        d = filecmp.dircmp(left, right)
        check(not d.left_only and not d.right_only,
              "%s: only committed %s, only made %s" % (where, d.left_only, d.right_only))
        _, mismatch, errors = filecmp.cmpfiles(left, right, d.common_files, shallow=False)
        check(not mismatch and not errors, "%s: differ %s %s" % (where, mismatch, errors))
        for sub in d.common_dirs:
            compare(os.path.join(left, sub), os.path.join(right, sub), where + "/" + sub)

    compare(committed, made, "testdata/sample")


def damaged_copy(path, dest):
    """A copy of a little-endian part file whose object data (the partition of type 1: a
    big-endian length word, then an object-manager file) are overwritten early on, in the
    names of its class table."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    _, count, _ = struct.unpack_from("<iii", data, 540)
    for i in range(count):
        _, ptype, offset, _ = struct.unpack_from("<iiii", data, 552 + 16 * i)
        if ptype == 1:
            (length,) = struct.unpack_from(">I", data, offset)
            middle = offset + 4 + length // 20
            data[middle:middle + 64] = b"\xff" * 64
    with open(dest, "wb") as f:
        f.write(data)
    return dest


def check_explained(args, err, said):
    """A failure of the library: the system log's message of it on standard error, then the log's
    name, and the log kept there holding that message."""
    m = re.search(r"^zriop-dump: the system log is kept in (\S+)$", err, re.M)
    check(m is not None, "%s: no system log named in %r" % (args, err))
    check(said in err, "%s: %r not in %r" % (args, said, err))
    if m is None:
        return
    log = m.group(1)
    check(os.path.isfile(log), "%s: the log %s named is not there" % (args, log))
    if os.path.isfile(log):
        with open(log, errors="replace") as f:
            text = f.read()
        check("+++ " + said in text, "%s: %r is not a record of the log %s" % (args, said, log))
        shutil.rmtree(os.path.dirname(log), ignore_errors=True)


def check_failures(a):
    work = fresh_dir(a.work)
    sample = os.path.join(a.source, "testdata", "sample", "sample.prt")
    text = os.path.join(work, "notes.prt")
    with open(text, "w") as f:
        f.write("not a part file\n" * 64)
    os.makedirs(os.path.join(work, "e"))
    open(os.path.join(work, "e", "empty.prt"), "w").close()
    out = os.path.join(work, "out")
    kernel = os.path.join(work, "libnokernel.so")
    no_object = "cannot open shared object file: No such file or directory"
    # The runs start in the work directory, so that a relative name is told as given.
    cases = [
        # arguments, exit status, texts on standard error (standard output for status 0), a text
        # that must not be there
        ([], 1, ["usage: zriop-dump"], None),
        (["--out"], 1, ["--out needs a value"], None),
        (["--bogus", sample], 1, ["unknown option --bogus"], None),
        ([sample, sample], 1, ["one part file only"], None),
        (["--version", "120", sample], 1, ["--version needs --kernel"], None),
        (["--kernel", kernel, "--version", "x", sample], 1, ["--version needs a number"], None),
        (["-h"], 0, ["usage: zriop-dump", "Exit status"], None),
        (["e/missing.prt"], 2, ["ZRIOP_open_part failed: 400012 (file not found)",
                                "zriop-dump: e/missing.prt: no such file\n"], "cfi error"),
        (["e"], 2, ["ZRIOP_open_part failed: 400005 (the file cannot be opened)",
                    "zriop-dump: e: is a directory\n"], "system log"),
        (["e/empty.prt"], 2, ["ZRIOP_open_part failed: 400017 (not a part file)",
                              "zriop-dump: e/empty.prt: is empty\n"], None),
        ([text], 2, ["ZRIOP_open_part failed: 400017 (not a part file)"], "is empty"),
        (["--schemas", os.path.join(work, "none"), sample], 2,
         ["the part-data schemas were looked for in " + os.path.join(work, "none")], None),
        (["--out", text, sample], 2, ["zriop-dump: cannot make " + text], None),
        (["--kernel", kernel, sample], 2,
         ["ZRIOP_open_korvadine_stream failed: 400015 (the modelling kernel is not available)",
          "zriop-dump: %s: %s\n" % (kernel, no_object)], "system log"),
        (["--kernel", "/nope.so", sample], 2, ["zriop-dump: /nope.so: " + no_object], None),
    ]
    # The log of each run goes into a directory of this check's own.
    env = dict(os.environ, TMPDIR=fresh_dir(os.path.join(work, "tmp")))
    env.pop("ZRIOP_DEBUG", None)
    for args, status, messages, unwanted in cases:
        run = subprocess.run([a.tool, "--out", out] + args if args else [a.tool],
                             capture_output=True, env=env, cwd=work)
        err = run.stderr.decode()
        told = run.stdout.decode() if status == 0 else err
        check(run.returncode == status, "%s: exit %d, not %d: %s" % (args, run.returncode, status,
                                                                    err))
        for message in messages:
            check(message in told, "%s: %r not in %r" % (args, message, told))
        check(unwanted is None or unwanted not in err, "%s: %r in %r" % (args, unwanted, err))
        if status == 1:
            # A usage error: the reason, the synopsis and a pointer to --help, not the full text.
            check(len(err.splitlines()) == 3 and "zriop-dump --help" in err,
                  "%s: usage error in more than a hint: %r" % (args, err))

    # A failure of the library is told in words, from the system log, which is kept.
    schemas = os.path.join(work, "none")
    run = subprocess.run([a.tool, "--out", out, "--schemas", schemas, sample],
                         capture_output=True, env=env)
    err = run.stderr.decode()
    check(run.returncode == 2 and "780013 (failure reading the part-data schemas)" in err,
          "missing schemas: %r" % err)
    check_explained("missing schemas", err, "Could not find schema transmit file")
    check(schemas in err.split("zriop-dump: the system log")[0],
          "missing schemas: the directory is not named: %r" % err)

    damaged = damaged_copy(sample, os.path.join(work, "damaged.prt"))
    shutil.copytree(os.path.join(os.path.dirname(sample), "schemas"),
                    os.path.join(work, "schemas"))
    run = subprocess.run([a.tool, "--out", out, damaged], capture_output=True, env=env)
    err = run.stderr.decode()
    check(run.returncode == 2, "damaged data: exit %d: %r" % (run.returncode, err))
    record = re.search(r"^zriop-dump: (.*)\nzriop-dump: the system log is kept in", err, re.M)
    check(record is not None and "failed" not in record.group(1),
          "damaged data: no record of the log before its name: %r" % err)
    if record is not None:
        check_explained("damaged data", err, record.group(1))

    # An earlier run's files in the output directory do not pass for a failed run's: the files
    # a run wrote are listed, and the next run removes them first, and nothing else.
    stale = fresh_dir(os.path.join(work, "stale"))
    run = subprocess.run([a.tool, "--out", stale, sample], capture_output=True, env=env)
    wrote = sorted(os.path.basename(m) for m in
                   re.findall(r"^wrote (\S+) \(", run.stdout.decode(), re.M))
    listed = []
    if os.path.exists(os.path.join(stale, "zriop-dump.list")):
        with open(os.path.join(stale, "zriop-dump.list")) as f:
            listed = sorted(f.read().splitlines())
    check(run.returncode == 0 and wrote and listed == wrote,
          "the list %s is not what the run wrote, %s" % (listed, wrote))
    with open(os.path.join(stale, "mine.xt"), "w") as f:
        f.write("the user's own")
    run = subprocess.run([a.tool, "--out", stale, "--kernel", kernel, sample],
                         capture_output=True, env=env)
    check(run.returncode == 2 and os.listdir(stale) == ["mine.xt"],
          "after a failed run the output directory holds %s" % os.listdir(stale))

    # Nothing failed: the log is gone, and so is the directory made for it.
    fresh_dir(env["TMPDIR"])
    run = subprocess.run([a.tool, "--out", out, sample], capture_output=True, env=env)
    check(run.returncode == 0 and run.stderr == b"", "clean run: %r" % run.stderr)
    check(os.listdir(env["TMPDIR"]) == [], "left in TMPDIR: %s" % os.listdir(env["TMPDIR"]))

    run = subprocess.run([a.tool, "--help"], capture_output=True)
    help_text = run.stdout.decode()
    check(run.returncode == 0 and help_text.startswith("usage: zriop-dump"), "--help")
    check(subprocess.run([a.tool, "-h"], capture_output=True).stdout.decode() == help_text,
          "-h is not --help")
    for word in ("--schemas DIR", "ZRIOP_DEBUG", "ZRIOP_JOURNAL", "Exit status"):
        check(word in help_text, "--help does not mention %s" % word)


STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert ccomplex cctype cerrno cfenv cfloat charconv
chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
cwctype deque exception execution filesystem format forward_list fstream functional future
initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
stop_token streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())


def check_links(a):
    run = subprocess.run(["/usr/bin/ldd", a.tool], capture_output=True)
    check(run.returncode == 0, "ldd: %s" % run.stderr.decode())
    lib_dir = os.path.realpath(os.path.join(a.build, "lib"))
    ours = set(os.listdir(lib_dir))
    found = []
    for line in run.stdout.decode().splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
        if not m:
            continue
        name, path = m.group(1), m.group(2)
        from_here = path is not None and os.path.realpath(path).startswith(lib_dir + "/")
        if from_here or name in ours:
            found.append(name)
    check(found == ["libzriop.so.1"], "libraries of this repository: %s\n%s"
          % (found, run.stdout.decode()))

    with open(os.path.join(HERE, "zriop_dump.cpp")) as f:
        includes = re.findall(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', f.read(), re.M)
    quoted = [h for k, h in includes if k == '"']
    check(quoted == ["zriop/zriop.h"], "headers of the repository: %s" % quoted)
    # The POSIX loader, part of the C library, tells why a kernel library does not load.
    others = [h for k, h in includes
              if k == "<" and h not in STANDARD_HEADERS and h != "dlfcn.h"]
    check(not others, "headers outside the standard library: %s" % others)


def main():
    p = argparse.ArgumentParser()
    for option in ("--source", "--build", "--tool", "--work"):
        p.add_argument(option, required=True)
    p.add_argument("check", choices=["script", "fresh", "failures", "links"])
    a = p.parse_args()
    a.tool = os.path.abspath(a.tool)
    {"script": check_script, "fresh": check_fresh, "failures": check_failures,
     "links": check_links}[a.check](a)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
