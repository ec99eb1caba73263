"""Runs the journal driver with ZRIOP_JOURNAL set one way and compares what it journals with a
golden file, pointers shown as %p and the system log's name as %s.

  zriop_journal_check.py <driver> <golden> file|stdout|unwritable|unset
"""
import os
import re
import subprocess
import sys
import tempfile

AFTER = "after the stop\n"


def mask(text, tmpdir):
    text = re.sub(re.escape(tmpdir) + r"/zriop[A-Za-z0-9]{6}", "%s", text)
    return re.sub(r"0x[0-9a-f]+|\(nil\)", "%p", text)


def main():
    driver, golden_file, mode = sys.argv[1:4]
    with open(golden_file, encoding="utf-8") as f:
        golden = f.read()
    with tempfile.TemporaryDirectory(prefix="zriop_journal") as tmpdir:
        env = dict(os.environ, TMPDIR=tmpdir)
        env.pop("ZRIOP_DEBUG", None)
        journal = os.path.join(tmpdir, "journal.txt")
        if mode == "file":
            env["ZRIOP_JOURNAL"] = journal
        elif mode == "stdout":
            env["ZRIOP_JOURNAL"] = "-"
        elif mode == "unwritable":
            env["ZRIOP_JOURNAL"] = os.path.join(tmpdir, "no", "such", "journal.txt")
        else:
            env.pop("ZRIOP_JOURNAL", None)
        run = subprocess.run([driver], env=env, capture_output=True, text=True,
                             errors="replace", check=False)
        if run.returncode != 0:
            sys.exit(f"the driver failed ({run.returncode}):\n{run.stderr}")
        want_stdout = AFTER
        if mode == "file":
            with open(journal, encoding="utf-8", errors="replace") as f:
                got = mask(f.read(), tmpdir)
            if got != golden:
                sys.exit(f"journal file:\n--- got\n{got}--- wanted\n{golden}")
        elif mode == "stdout":
            want_stdout = golden + AFTER
        got_stdout = mask(run.stdout, tmpdir)
        if got_stdout != want_stdout:
            sys.exit(f"standard output:\n--- got\n{got_stdout}--- wanted\n{want_stdout}")
        # Calls of the run fail (a missing file, a URI of another scheme), so the system log,
        # and nothing else, is kept.
        left = sorted(n for n in os.listdir(tmpdir) if n != "journal.txt")
        if len(left) != 1 or not left[0].startswith("zriop"):
            sys.exit(f"in $TMPDIR after a run with failed calls, not the system log alone: {left}")


if __name__ == "__main__":
    main()
