#!/usr/bin/env bash
# Round trip of the line's record: the stick (make-stick.sh) booted on OVMF by three boards in
# turn, then its image imported in place by boardid-records, which finds every board, the
# clone that the third board is, and leaves the image as it was.
#
#   tools/e2e/records.sh [BUILD_EFI_DIR] [BUILD_HOST_DIR] [OUT_DIR]
#
# Each check prints "PASS name" or "FAIL name"; each boot its times, "boot name: N s, image start
# to result M s".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
HOST=${2:-$ROOT/build/host}
OUT=${3:-$ROOT/build/e2e-records}
SUITE=records-e2e
. "$ROOT/tools/e2e/lib.sh"

need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi"
need_built "make host" "$HOST/boardid-records"
need_tools "mtools, dosfstools, fdisk, qemu-system-x86" mcopy mkfs.fat sfdisk qemu-system-x86_64
need_files ovmf "$OVMF_CODE" "$OVMF_VARS"
RECORDS=$HOST/boardid-records

rm -rf "$OUT"
mkdir -p "$OUT"
"$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/stick.img" >/dev/null || exit 2
# No countdown and no wait for an operator: each board powers off at once after its record.
printf 'countdown = 0\r\nfail-seconds = 0\r\n' >"$OUT/BOARDID.CFG"
put "$OUT/stick.img$PART" "$OUT/BOARDID.CFG" /BOARDID.CFG

UUID_A=4C4C4544-0052-1010-8044-B4C04F4E0001
UUID_B=4C4C4544-0052-1010-8044-B4C04F4E0002
UUID_C=4C4C4544-0052-1010-8044-B4C04F4E0003

# Two boards, then a third programmed with the first one's strings: the board itself judges it
# a clone against the stick's record.
boots=(a:Rev-A1:REC-0001:$UUID_A b:Rev-B2:REC-0002:$UUID_B c:Rev-A1:REC-0001:$UUID_C)
for boot in "${boots[@]}"; do
  IFS=: read -r name version serial uuid <<<"$boot"
  # shellcheck disable=SC2046
  boot_stick x64 stick $(smbios_board Records-E2E "$version" "$serial" "$uuid")
  cp "$OUT/stick.log" "$OUT/board-$name.log"
  check "board-$name-powered-off" expect_powered_off
done
check board-a-passed expect_line "$(cat "$OUT/board-a.log")" "BOARDID RESULT PASS 0x0"
check board-b-passed expect_line "$(cat "$OUT/board-b.log")" "BOARDID RESULT PASS 0x0"
check board-c-failed expect_line "$(cat "$OUT/board-c.log")" "BOARDID RESULT FAIL"

DB=$OUT/boards.sqlite
cp "$OUT/stick.img" "$OUT/stick.before"
import=$("$RECORDS" --db "$DB" import "$OUT/stick.img" 2>&1)
check import-summary expect_line "$import" "$OUT/stick.img: 3 lines, 3 new, 0 torn"
check image-untouched cmp -s "$OUT/stick.img" "$OUT/stick.before"
again=$("$RECORDS" --db "$DB" import "$OUT/stick.img" 2>&1)
check reimport-adds-nothing expect_line "$again" "$OUT/stick.img: 3 lines, 0 new, 0 torn"

boards=$("$RECORDS" --db "$DB" boards)
check boards-a expect_line "$boards" "Rev-A1   REC-0001  $UUID_A  PASS"
check boards-b expect_line "$boards" "Rev-B2   REC-0002  $UUID_B  PASS"
check boards-c expect_line "$boards" "Rev-A1   REC-0001  $UUID_C  FAIL    clone"
duplicates=$("$RECORDS" --db "$DB" duplicates)
check duplicates-gate test $? -eq 1
check duplicates-clone expect_line "$duplicates" "Rev-A1   REC-0001  $UUID_C"
summary
