#!/usr/bin/env python3
"""The line server under load on loopback: 500 boards at once, a sustained minute, and a database outage.

    python3 bench/serve_bench.py [--host build/host] [--seconds 60]

Runs the server's load tests of build/host/tests/records_tests (tests/tools/records/ServeTest.cpp)
with the sustained run lengthened to --seconds (make test runs it for 10 s), on SQLite and on a
throwaway PostgreSQL cluster, and reports what they print: p50 and p99 latency of a post and
lines per second, every line checked stored exactly once. Figures are reported, never asserted.
run_bench.py includes these rows; run alone, this prints them.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import records_bench

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTS = "Backends/ServeTest.FiveHundred*:Backends/ServeTest.Sustained*:ServeOutageTest.*"


def rows(host, scratch, seconds):
    with records_bench.postgres_cluster(os.path.join(scratch, "serve-postgres")) as cluster:
        print(f"line server: 500 at once, {seconds} s sustained, an outage ...", file=sys.stderr)
        env = dict(os.environ, BOARDID_RECORDS_CLUSTER=cluster, BOARDID_LOAD_SECONDS=str(seconds))
        run = subprocess.run([os.path.join(host, "tests", "records_tests"), f"--gtest_filter={TESTS}"],
                             env=env, capture_output=True, text=True)
    out = []
    for found in re.finditer(r"^load: (.*?): (\d+) lines, (p50 .*)$", run.stdout, re.M):
        out.append((f"line server, {found[1]}", f"{int(found[2]):,} lines: {found[3]}", "", "each stored once"))
    for found in re.finditer(r"^outage: (.*)$", run.stdout, re.M):
        out.append(("line server, PostgreSQL stopped for 2 s mid-load", found[1], "nothing lost or doubled", ""))
    if run.returncode != 0:
        failed = [line for line in run.stdout.splitlines() if "FAILED" in line or "Failure" in line]
        out.append(("line server load tests", "failed: " + "; ".join(failed)[-300:], "", ""))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="boardid-serve-bench-") as scratch:
        for row in rows(args.host, scratch, args.seconds):
            print(" | ".join(row))


if __name__ == "__main__":
    main()
