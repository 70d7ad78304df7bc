#!/usr/bin/env python3
"""The stick's record read before each board's line: a run on OVMF in QEMU with an empty record
against one with LINES earlier boards (default 100,000), timed from the console.

The board reads its whole record once before it appends (the torn lines, this identity's earlier
lines), so a full stick must not make a run noticeably longer. The console is stamped line by
line as QEMU writes it: the record step is the time from the report's last rule to the result
line, and the boot the time from power-on to QEMU's end. Prints one table; exits 1 when a boot
does not end in its result and power-off. run_bench.py includes its row (rows()).

  bench/stick_record_scan.py [--efi build/efi] [--lines 100000] [--runs 2]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from records_bench import HEADER, record_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
ESCAPES = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]")


def record(lines):
    """LINES earlier boards, each its own identity, none of them the benched board's."""
    out = [HEADER]
    for n in range(lines):
        stamp = "2026-12-%02dT%02d:%02d:%02d" % (1 + n // 86400 % 28, n // 3600 % 24, n // 60 % 60, n % 60)
        uuid = "%08X-0000-4000-8000-%012X" % (n, n)
        out.append(record_line(stamp, "PASS", "0x0", "Rev 1.%02d" % (n % 100), "SN-2026-%06d" % n, uuid, "ok"))
    return "".join(out)


def stick(work, efi, lines):
    img = os.path.join(work, "stick-%d.img" % lines)
    subprocess.run([os.path.join(ROOT, "tools/stick/make-stick.sh"), efi, img], check=True,
                   stdout=subprocess.DEVNULL)
    for name, text in (("BOARDID.CFG", "countdown = 0\n"), ("BOARDS.TSV", record(lines))):
        path = os.path.join(work, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        subprocess.run(["mcopy", "-o", "-i", img + "@@1M", path, "::/" + name], check=True)
    return img


def boot(work, img):
    """One boot: (seconds to QEMU's end, seconds of the record step) from the stamped console."""
    vars_fd = os.path.join(work, "vars.fd")
    shutil.copy(OVMF_VARS, vars_fd)
    qemu = ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "256", "-nographic", "-no-reboot",
            "-nic", "none", "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_fd,
            "-drive", "if=none,id=stick,format=raw,file=" + img,
            "-device", "qemu-xhci", "-device", "usb-storage,drive=stick,removable=on",
            "-smbios", "type=2,manufacturer=BoardId,version=Rev B,serial=SN-BENCH-1",
            "-smbios", "type=1,uuid=4c4c4544-0033-1010-8044-b4c04f4e3332"]
    start = time.monotonic()
    proc = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    report_end = result = None
    pending = b""
    deadline = start + 300
    while True:
        chunk = os.read(proc.stdout.fileno(), 4096)
        now = time.monotonic()
        if not chunk or now > deadline:
            break
        pending += chunk
        *done, pending = pending.split(b"\n")
        for raw in done:
            line = ESCAPES.sub("", raw.decode(errors="replace")).strip()
            if line.startswith("*****") and result is None:
                report_end = now  # the report's last rule comes last before the record step
            if line.startswith("BOARDID RESULT") and result is None:
                result = (now, line)
    proc.kill() if proc.poll() is None else None
    proc.wait()
    end = time.monotonic()
    if result is None or report_end is None or not result[1].startswith("BOARDID RESULT PASS"):
        return None
    return end - start, result[0] - report_end


def scan(work, efi, lines, runs):
    """RUNS boots with an empty record and RUNS with LINES lines: (lines, record bytes, run, boot
    seconds, record step seconds) each, and the quickest record step of each record."""
    boots = []
    for count in (0, lines):
        img = stick(work, efi, count)
        size = os.path.getsize(os.path.join(work, "BOARDS.TSV"))
        for run in range(runs):
            shutil.copy(img, img + ".run")
            got = boot(work, img + ".run")
            if got is None:
                raise RuntimeError("the boot with %d lines did not end in PASS" % count)
            boots.append((count, size, run + 1) + got)
    empty = min(b[4] for b in boots if b[0] == 0)
    full = min(b[4] for b in boots if b[0] == lines)
    return boots, empty, full


def rows(efi, scratch, lines=100000, runs=2):
    """run_bench.py's row: the record step with LINES lines against an empty record."""
    work = os.path.join(scratch, "record-scan")
    os.mkdir(work)
    try:
        _, empty, full = scan(work, efi, lines, runs)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        return [("stick record step (OVMF)", "failed: " + str(error)[-200:], "", "")]
    return [(f"stick record step, {lines:,}-line BOARDS.TSV (OVMF)", f"{full:.3f} s", "not noticeably longer",
             f"+{full - empty:.3f} s on {empty:.3f} s empty")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--efi", default=os.path.join(ROOT, "build/efi"))
    parser.add_argument("--lines", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="boardid-record-scan-")
    try:
        try:
            boots, empty, full = scan(work, args.efi, args.lines, args.runs)
        except RuntimeError as error:
            print("stick_record_scan: %s" % error)
            return 1
        print("%-10s %-12s %-4s %-14s %s" % ("lines", "record", "run", "boot (s)", "record step (s)"))
        for lines, size, run, total, step in boots:
            print("%-10d %-12s %-4d %-14.2f %.3f" % (lines, "%d bytes" % size, run, total, step))
        print("record step: %.3f s with an empty record, %.3f s with %d lines: %.3f s more"
              % (empty, full, args.lines, full - empty))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
