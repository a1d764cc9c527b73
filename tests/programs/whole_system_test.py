#!/usr/bin/env python3
"""scripts/whole-system as a user runs it, against the programs of one build.

    whole_system_test.py BUILD_DIR CASE

Runs the command with --build-dir BUILD_DIR (nothing is built) and checks
the table it prints: each part's status and value, the whole status, and the
exit status. Cases:

  every_part_answers       every peer is there: every part answers 0 with the
                           value its peer serves, the exit status is 0;
  a_missing_peer_is_named  the TCP peer is left out: its part answers the
                           refused connection, by code and text, the others
                           still answer, the whole status is the TCP part's
                           error and the exit status is 1.
"""

import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Every wait of the command is bounded; this bounds the command as a whole.
LIMIT_S = 1200

EXPECTED = {
    "datalog": ("0", "101"),
    "tcp": ("0", "1252"),  # the sum of the bytes of "whole system"
    "tltp": ("0", "4242"),
    "point": ("0", "36.625"),
    "axis": ("0", "12.5"),
    "whole": ("0", ""),
}


def run(build_dir, *args):
    proc = subprocess.run([os.path.join(REPO, "scripts", "whole-system"), "--build-dir", build_dir] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT_S)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def rows_of(out):
    """The table's rows by part: (status, value), cut at the header's column starts."""
    lines = out.splitlines()
    head = next((i for i, l in enumerate(lines) if l.startswith("Part ")), None)
    if head is None:
        return {}
    h = lines[head]
    starts = [h.index(name) for name in ("VI", "Status", "Value", "What")]
    rows = {}
    for line in lines[head + 1:]:
        if not line.strip():
            break
        part = line[:starts[0]].strip()
        rows[part] = (line[starts[1]:starts[2]].strip(), line[starts[2]:starts[3]].strip())
    return rows


def check(condition, what, out, err):
    if not condition:
        print("FAILED: %s\n--- output ---\n%s\n--- notes ---\n%s" % (what, out, err))
        sys.exit(1)


def every_part_answers(build_dir):
    code, out, err = run(build_dir)
    rows = rows_of(out)
    for part, want in EXPECTED.items():
        check(rows.get(part) == want, "%s: %s, expected %s" % (part, rows.get(part), want), out, err)
    check("every part answered" in out, "the closing line", out, err)
    check(code == 0, "exit status %d" % code, out, err)


def a_missing_peer_is_named(build_dir):
    code, out, err = run(build_dir, "--without", "tcp")
    rows = rows_of(out)
    want = dict(EXPECTED)
    refused = "63 (connection refused)"
    want["tcp"] = (refused, "0")
    want["whole"] = (refused, "")
    for part, expected in want.items():
        check(rows.get(part) == expected, "%s: %s, expected %s" % (part, rows.get(part), expected), out, err)
    check("failed: tcp" in out, "the closing line names the TCP part", out, err)
    check(code == 1, "exit status %d" % code, out, err)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("every_part_answers", "a_missing_peer_is_named"):
        print(__doc__)
        sys.exit(2)
    globals()[sys.argv[2]](os.path.abspath(sys.argv[1]))
    print("passed")
