#!/usr/bin/env python3
"""Runs every BoardId benchmark and prints one table of figures, targets and ratios.

    python3 bench/run_bench.py [--host build/host] [--efi build/efi] [--runs 31]

Figures: the walk and the whole run on the simulated firmware (Google Benchmark, medians of
randomly interleaved repetitions), the format engine against swprintf and snprintf, the walk's
instruction counts under callgrind, whole processes (boardid-sim against dmidecode, interleaved
A B A B ..., median of the per-pair ratios, beside an empty program's time) and image sizes.
Targets are reported, never asserted: the script fails only when a program cannot be run.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import records_bench
import serve_bench
import stick_record_scan

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The largest dump of the tree's corpus; BOARDID_CORPUS names another corpus directory.
CORPUS_DUMP = os.path.join(os.environ.get("BOARDID_CORPUS") or os.path.join(ROOT, "tests", "data", "smbios"),
                           "vmware-virtual-platform-2.7.bin")
SIZES = (100, 1000, 10000)
FORMAT_CASES = ("decimal", "hex", "string", "mixed")
WALK_LINEARITY_TARGET = 11.0
# The images' size budgets, as tests/efi/check-sizes.sh holds them.
SIZE_LIMITS = os.path.join(ROOT, "tests", "efi", "size-limits.txt")


def size_limits():
    """Image -> its size budget in bytes."""
    with open(SIZE_LIMITS) as table:
        return {image: int(kib) * 1024 for image, kib in (line.split() for line in table if not line.startswith("#"))}


def die(message):
    print(f"run_bench: {message}", file=sys.stderr)
    sys.exit(2)


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = platform.platform()
    try:
        with open("/etc/os-release") as release:
            for line in release:
                if line.startswith("PRETTY_NAME="):
                    system = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs ({model}), {system}, kernel {platform.release()}"


def google_benchmark(program, repetitions, min_time, selection=None):
    """Medians of the program's benchmarks, run name -> real time in nanoseconds."""
    out = subprocess.run(
        [program, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
         f"--benchmark_min_time={min_time}", *([f"--benchmark_filter={selection}"] if selection else [])],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            if run.get("error_occurred"):
                die(f"{program}: {run['run_name']}: {run.get('error_message')}")
            medians[run["run_name"]] = run["real_time"] * scale[run["time_unit"]]
            # User counters (the paired format benchmark's ratio and times), by run name and counter.
            for name in ("ratio", "engine_ns", "swprintf_ns"):
                if name in run:
                    medians[f"{run['run_name']}:{name}"] = run[name]
    return medians


def paired_format(program, processes, repetitions):
    """The paired engine-against-swprintf figures, median over several processes.

    Where the stack lies against the pool's blocks changes with every process (address-space
    layout randomisation), and about one layout in five runs the engine 15-20 % slower in all
    its repetitions (most likely 4 KiB aliasing between its stores and loads). A fresh process
    per sample weighs the layouts as BoardId meets them."""
    samples = [google_benchmark(program, repetitions, 0.1, "BM_EngineAgainstSwprintf") for _ in range(processes)]
    return {key: statistics.median(sample[key] for sample in samples) for key in samples[0]}


def callgrind_instructions(walk_once, count, scratch):
    """Instructions of the walk alone (--toggle-collect), and by differencing two whole runs."""
    def run(extra, args):
        out_file = os.path.join(scratch, f"callgrind.{count}.{len(extra)}.{len(args)}")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *extra,
                        walk_once, str(count), *args], check=True, capture_output=True)
        with open(out_file) as data:
            for line in data:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
        die(f"no instruction total in {out_file}")
    toggled = run(["--toggle-collect=ScanStructureTable*"], [])
    differenced = run([], []) - run([], ["--no-walk"])
    return toggled, differenced


def callgrind_total(argv, toggles, scratch, name):
    out_file = os.path.join(scratch, f"callgrind.{name}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                    *[f"--toggle-collect={t}" for t in toggles], *argv], check=True, capture_output=True)
    with open(out_file) as data:
        for line in data:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    die(f"no instruction total in {out_file}")


def format_instructions(format_bench, case, scratch, calls=2000):
    """Instructions per call: the engine whole on the checking pool and on the lean pool, the engine without the simulated firmware's
    AllocatePool and FreePool (a nested toggle switches counting off inside them), swprintf
    and snprintf."""
    def per_call(form, toggles):
        total = callgrind_total([format_bench, "--count", form, str(case), str(calls)], toggles, scratch, f"{form}.{case}.{len(toggles)}")
        return total / (calls + 1)  # the text check before the loop makes one call more
    engine = per_call("engine", ["*RunEngine*"])
    lean = per_call("engine-lean", ["*RunEngine*"])
    own = per_call("engine", ["*RunEngine*", "*AllocatePoolService*", "*FreePoolService*"])
    return engine, lean, own, per_call("swprintf", ["*RunWide*"]), per_call("snprintf", ["*RunNarrow*"])


def time_processes(commands, runs, environments=None):
    """Wall time in seconds of each command, runs times, interleaved A B C A B C ...

    posix_spawn and wait4 start and reap each process with no work of Python's in between, so
    the figures hold the process's own start, run and exit, and the same spawn cost for all."""
    times = [[] for _ in commands]
    environments = environments or [os.environ] * len(commands)
    null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    try:
        for _ in range(runs):
            for index, argv in enumerate(commands):
                start = time.perf_counter_ns()
                pid = os.posix_spawnp(argv[0], argv, environments[index], file_actions=actions)
                os.waitpid(pid, 0)
                times[index].append((time.perf_counter_ns() - start) / 1e9)
    finally:
        os.close(null)
    return times


def exit_code(argv, scratch):
    return subprocess.run(argv, cwd=scratch, capture_output=True).returncode


def microseconds(ns):
    return f"{ns / 1e3:,.1f} µs"


def nanoseconds(ns):
    return f"{ns:,.0f} ns"


def verdict(ratio, target):
    return "met" if ratio <= target else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "host"), help="host build directory")
    parser.add_argument("--efi", default=os.path.join(ROOT, "build", "efi"), help="firmware image directory")
    parser.add_argument("--runs", type=int, default=61, help="interleaved runs of each process")
    parser.add_argument("--repetitions", type=int, default=7, help="repetitions of each Google Benchmark")
    parser.add_argument("--processes", type=int, default=7, help="processes of the paired format benchmark")
    args = parser.parse_args()
    args.host, args.efi = os.path.abspath(args.host), os.path.abspath(args.efi)

    bench_dir = os.path.join(args.host, "bench")
    programs = {name: os.path.join(bench_dir, name)
                for name in ("walk-bench", "format-bench", "walk-once", "make-dump", "empty-program")}
    programs["boardid-sim"] = os.path.join(args.host, "boardid-sim")
    for name, path in programs.items():
        if not os.access(path, os.X_OK):
            die(f"{path} is missing: build the host tree first (make host)")
    for tool in ("valgrind", "dmidecode"):
        if shutil.which(tool) is None:
            die(f"{tool} is not installed (make deps)")

    rows = []  # (measure, figure, target, ratio or verdict)
    scratch = tempfile.mkdtemp(prefix="boardid-bench-")
    try:
        # Walk and whole run on the simulated firmware.
        print("walk and whole run ...", file=sys.stderr)
        walk = google_benchmark(programs["walk-bench"], args.repetitions, 0.2)
        for count in SIZES:
            ns = walk[f"BM_Walk/{count}/manual_time"]
            rows.append((f"walk, {count:,} structures", f"{microseconds(ns)} ({ns / count:,.0f} ns/structure)", "", ""))
        ratio = walk["BM_Walk/10000/manual_time"] / walk["BM_Walk/1000/manual_time"]
        # Informative only: the target is on instructions (below), which the host's caches and the
        # simulated pool's fresh memory for every block do not blur.
        rows.append(("walk time 10,000 / 1,000", f"{ratio:.2f}x", "", "see instructions"))
        for count in SIZES:
            for pool, label in ((0, "checking pool"), (1, "lean pool")):
                rows.append((f"whole run (RunImage AppMain), {count:,} structures, {label}",
                             microseconds(walk[f"BM_WholeRun/{count}/pool:{pool}/manual_time"]), "", ""))

        # Instruction counts of the walk.
        print("callgrind ...", file=sys.stderr)
        instructions = {count: callgrind_instructions(programs["walk-once"], count, scratch) for count in (1000, 10000)}
        for count, (toggled, differenced) in instructions.items():
            rows.append((f"walk instructions, {count:,} structures",
                         f"{toggled:,} (walk and release, by differencing: {differenced:,})", "", ""))
        ratio = instructions[10000][0] / instructions[1000][0]
        rows.append(("walk instructions 10,000 / 1,000", f"{ratio:.2f}x", f"≤ {WALK_LINEARITY_TARGET:g}x",
                     verdict(ratio, WALK_LINEARITY_TARGET)))

        # Format engine against the C library.
        print("format engine ...", file=sys.stderr)
        fmt = google_benchmark(programs["format-bench"], args.repetitions, 0.1, "-BM_EngineAgainstSwprintf")
        fmt.update(paired_format(programs["format-bench"], args.processes, args.repetitions))
        for index, case in enumerate(FORMAT_CASES):
            # The verdict: batches of the engine (lean pool) and of swprintf in turn, the median of
            # the per-pair ratios (bench/FormatBench.cpp, BM_EngineAgainstSwprintf), the median
            # of that over --processes processes.
            paired = f"BM_EngineAgainstSwprintf/case:{index}"
            ratio = fmt[f"{paired}:ratio"]
            rows.append((f"FormatToBuffer against swprintf, {case} format, lean pool, batches in turn, {args.processes} processes",
                         f"{fmt[f'{paired}:engine_ns']:.1f} ns against {fmt[f'{paired}:swprintf_ns']:.1f} ns",
                         "≤ 1.0 (median ratio)", f"{ratio:.2f}: {verdict(ratio, 1.0)}"))
        for index, case in enumerate(FORMAT_CASES):
            wide = fmt[f"BM_swprintf/case:{index}"]
            narrow = fmt[f"BM_snprintf/case:{index}"]
            for pool, label in ((1, "lean pool"), (0, "checking pool")):
                engine = fmt[f"BM_FormatToBuffer/case:{index}/pool:{pool}"]
                rows.append((f"FormatToBuffer, {case} format, {label}, separate benchmarks",
                             f"{nanoseconds(engine)} (swprintf {nanoseconds(wide)}, snprintf {nanoseconds(narrow)})",
                             "", f"{engine / wide:.2f}x swprintf, {engine / narrow:.2f}x snprintf"))
        for index, case in enumerate(FORMAT_CASES):
            engine, lean, own, wide, narrow = format_instructions(programs["format-bench"], index, scratch)
            rows.append((f"FormatToBuffer instructions/call, {case} format",
                         f"checking pool {engine:,.0f}, lean pool {lean:,.0f}, the engine's own {own:,.0f} "
                         f"(swprintf {wide:,.0f}, snprintf {narrow:,.0f})",
                         "own ≤ swprintf", f"lean {lean / wide:.2f}x, own {own / wide:.2f}x swprintf: "
                                           f"{verdict(own / wide, 1.0)}"))

        # Whole processes: boardid-sim against dmidecode, with an empty program as the floor.
        print("processes ...", file=sys.stderr)
        synthetic = os.path.join(scratch, "synthetic-10000.bin")
        subprocess.run([programs["make-dump"], "10000", synthetic], check=True)
        root = os.path.join(scratch, "root")
        os.mkdir(root)
        floor_times, startup_times = [], []
        for label, dump in (("vmware-virtual-platform-2.7.bin", CORPUS_DUMP), ("synthetic 10,000 structures", synthetic)):
            if not os.path.exists(dump):
                rows.append((f"process, {label}", "dump not found", "", ""))
                continue
            ours = [programs["boardid-sim"], "--dump", dump, "--root", root]
            reference = ["dmidecode", "--from-dump", dump, "-t", "2"]
            for argv in (ours, reference):
                code = exit_code(argv, scratch)
                if code != 0:
                    die(f"{' '.join(argv)} exited with {code}")
            startup = [programs["boardid-sim"], "--help"]
            ours_t, reference_t, floor_t, startup_t, checking_t = time_processes(
                [ours, reference, [programs["empty-program"]], startup, ours], args.runs,
                [os.environ] * 4 + [{**os.environ, "BOARDID_SIM_POOL": "check"}])
            floor_times += floor_t
            startup_times += startup_t
            ratio = statistics.median(a / b for a, b in zip(ours_t, reference_t))
            rows.append((f"process, {label}",
                         f"boardid-sim {statistics.median(ours_t) * 1e3:.2f} ms, dmidecode {statistics.median(reference_t) * 1e3:.2f} ms",
                         "≤ 1.0 (median ratio)", f"{ratio:.2f}: {verdict(ratio, 1.0)}"))
            checking = statistics.median(a / b for a, b in zip(checking_t, reference_t))
            rows.append((f"process, {label}, checking pool (BOARDID_SIM_POOL=check)",
                         f"boardid-sim {statistics.median(checking_t) * 1e3:.2f} ms", "", f"{checking:.2f}"))
        if floor_times:
            rows.append(("process floor: empty C++ program", f"{statistics.median(floor_times) * 1e3:.2f} ms", "", ""))
            rows.append(("boardid-sim start-up alone (--help)", f"{statistics.median(startup_times) * 1e3:.2f} ms", "",
                         f"{statistics.median(startup_times) / statistics.median(floor_times):.2f}x the floor"))

        # The stick's record read before each board's line, on OVMF in QEMU (software emulation).
        if shutil.which("qemu-system-x86_64") and os.path.exists(stick_record_scan.OVMF_CODE):
            print("stick record on OVMF ...", file=sys.stderr)
            rows += stick_record_scan.rows(args.efi, scratch)

        # Image sizes, x86-64 (build/efi) and AArch64 (build/efi/aa64).
        limits = size_limits()
        for image in ("BoardId.efi", "ShellBridge.efi", "BoardIdStick.efi", "aa64/BoardId.efi", "aa64/ShellBridge.efi",
                      "aa64/BoardIdStick.efi"):
            target = limits.get(image)
            path = os.path.join(args.efi, image)
            if not os.path.exists(path):
                rows.append((image, "not built (make efi)", "", ""))
                continue
            size = os.path.getsize(path)
            rows.append((image, f"{size:,} bytes ({size / 1024:.1f} KiB)", f"≤ {target // 1024} KiB" if target else "",
                         f"{size / target:.2f}: {verdict(size / target, 1.0)}" if target else ""))

        # The records tool on a million lines (bench/records_bench.py).
        rows += records_bench.rows(args.host, scratch, 1000000)
        # The line server: 500 boards at once, a sustained minute, an outage (bench/serve_bench.py).
        rows += serve_bench.rows(args.host, scratch, 60)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"\nBoardId benchmarks on {machine()}\n")
    header = ("Measure", "Figure", "Target", "Ratio")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(4)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(cell).ljust(w) for cell, w in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
