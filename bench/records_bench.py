#!/usr/bin/env python3
"""boardid-records on a million record lines: its import and queries against the databases' own loaders.

    python3 bench/records_bench.py [--host build/host] [--lines 1000000]

Figures, each measured in this run: import into SQLite against the sqlite3 shell's .import of the
same file into a bare table; import into PostgreSQL (a throwaway cluster, as the tests start one)
against psql's \\copy into a bare table; the same million imported again (all already there);
`duplicates` and `boards` on the million (output to /dev/null). Targets are reported, never
asserted. run_bench.py includes these rows; run alone, this prints them as a table.
"""

import argparse
import contextlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLUSTER = os.path.join(ROOT, "tests", "tools", "records", "postgres-cluster.sh")
HEADER = "time\tresult\tstatus\tversion\tserial\tuuid\tcheck\tcrc\n"
FAIL_CHECKS = ("unwritten", "unread", "mixed", "unprogrammed", "placeholder", "run")


def record_line(*fields):
    text = "\t".join(fields)
    return f"{text}\t{zlib.crc32(text.encode()):08X}\n"


@contextlib.contextmanager
def postgres_cluster(state):
    """A throwaway PostgreSQL cluster in the directory STATE, as the tests start one: its URL, the
    cluster stopped on leaving."""
    subprocess.run([CLUSTER, "start", state], check=True, stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(state, "url")) as url_file:
            url = url_file.read().strip()
        yield url
    finally:
        subprocess.run([CLUSTER, "stop", state], stdout=subprocess.DEVNULL)


def make_records(path, count, seed=2026):
    """A line's month of boards: mostly distinct passes, a few percent failures, a few clones."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write(HEADER)
        for index in range(count):
            day, second = divmod(index * 2, 86400)
            stamp = f"2026-{11 + day // 30:02d}-{1 + day % 30:02d}T{second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d}"
            uuid = f"4C4C4544-{index >> 16 & 0xFFFF:04X}-1010-8044-{index:012X}"
            roll = rng.random()
            if roll < 0.03:
                out.write(record_line(stamp, "FAIL", "0x0", "Rev 1.02", f"SN-{index:07d}", uuid, rng.choice(FAIL_CHECKS)))
            elif roll < 0.031:  # a serial programmed twice: a clone of an earlier board
                out.write(record_line(stamp, "PASS", "0x0", "Rev 1.02", f"SN-{rng.randrange(max(index, 1)):07d}", uuid, "ok"))
            else:
                out.write(record_line(stamp, "PASS", "0x0", "Rev 1.02", f"SN-{index:07d}", uuid, "ok"))


def timed(argv, check=True, **kwargs):
    """Wall seconds of one run; duplicates exits 1 when it finds something, which is no error here."""
    start = time.perf_counter()
    subprocess.run(argv, check=check, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def tool_rows(records, db, data, count, backend, reference, reference_seconds, query_target):
    """The tool's first import, its re-import and its two queries on one database, against the reference load."""
    def rate(seconds):
        return f"{seconds:.2f} s ({count / seconds:,.0f} lines/s)"
    first = timed([records, "--db", db, "import", data])
    again = timed([records, "--db", db, "import", data])
    out = [(f"records import into {backend}, {count:,} lines", rate(first), f"≥ 0.5 of {reference}",
            f"{reference_seconds / first:.2f} ({reference} {rate(reference_seconds)})"),
           (f"records re-import into {backend} (all already there)", rate(again), "≤ the first import",
            f"{again / first:.2f} of the first")]
    for verb in ("duplicates", "boards"):
        seconds = timed([records, "--db", db, verb], check=False)
        verdict = ("met" if seconds < query_target else "missed") if query_target else ""
        out.append((f"records {verb} on {backend}, {count:,} lines", f"{seconds:.2f} s",
                    f"< {query_target} s" if query_target else "", verdict))
    return out


def rows(host, scratch, count):
    records = os.path.join(host, "boardid-records")
    data = os.path.join(scratch, "BOARDS.TSV")
    print(f"records: {count:,} lines ...", file=sys.stderr)
    make_records(data, count)

    # SQLite: the shell's .import into a bare table, against the tool's import.
    bare = os.path.join(scratch, "bare.sqlite")
    script = ("CREATE TABLE bare (time, result, status, version, serial, uuid, check_word, crc);\n"
              f".mode tabs\n.import --skip 1 {data} bare\n")
    shell = timed(["sqlite3", bare], input=script.encode())
    out = tool_rows(records, os.path.join(scratch, "boards.sqlite"), data, count, "SQLite", "sqlite3 .import",
                    shell, 1)

    # PostgreSQL: a throwaway cluster; psql's \copy into a bare table, against the tool's import.
    with postgres_cluster(os.path.join(scratch, "postgres")) as cluster:
        options = cluster.split("?", 1)[1]
        subprocess.run(["psql", "-q", cluster, "-c", "CREATE DATABASE bare", "-c", "CREATE DATABASE boards"],
                       check=True, stdout=subprocess.DEVNULL)
        bare_url, boards_url = f"postgresql:///bare?{options}", f"postgresql:///boards?{options}"
        subprocess.run(["psql", "-q", bare_url, "-c", "CREATE TABLE bare (time text, result text, status text,"
                        " version text, serial text, uuid text, check_word text, crc text)"], check=True)
        copy = timed(["psql", "-q", bare_url, "-c", f"\\copy bare FROM '{data}' WITH (FORMAT text, HEADER true)"])
        out += tool_rows(records, boards_url, data, count, "PostgreSQL", "psql \\copy", copy, None)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--lines", type=int, default=1000000)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="boardid-records-bench-")
    try:
        table = rows(args.host, scratch, args.lines)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for row in table:
        print(" | ".join(row))


if __name__ == "__main__":
    main()
