#!/usr/bin/env bash
# End-to-end suite on RISC-V: Debian's U-Boot (qemu-riscv64_smode) on OpenSBI boots the stick by
# itself in QEMU (software emulation, the virt machine, no network) and starts
# \EFI\BOOT\BOOTRISCV64.EFI from it, the image our ELF-to-PE converter made, with no key sent.
# The console, how the machine ended, and the files on the stick (read back with mtools) are
# checked.
#
#   tools/e2e/uboot-riscv64.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# The stick is made by tools/stick/make-stick.sh from BUILD_EFI_DIR. Each boot has its own
# timeout; a scenario's outcome is printed as "PASS name" or "FAIL name".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e-riscv64}
SUITE=e2e-riscv64
. "$ROOT/tools/e2e/lib.sh"
PATH=$PATH:/usr/sbin:/sbin

need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi" "$EFI/riscv64/BoardIdStick.efi"
need_tools "qemu-system-misc, mtools, dosfstools, fdisk" qemu-system-riscv64 mcopy mdir mkfs.fat sfdisk
need_files "opensbi, u-boot-qemu" "$OPENSBI_RISCV64" "$UBOOT_RISCV64"

rm -rf "$OUT"
mkdir -p "$OUT"

# new_stick NAME: $OUT/NAME.img, the stick as `make stick` builds it.
new_stick() {
  "$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/$1.img" >/dev/null || { echo "$SUITE: make-stick.sh failed"; exit 2; }
}

# u16/u32 FILE OFFSET: the little-endian value at OFFSET.
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# put_u16 FILE OFFSET VALUE: writes a little-endian 16-bit value in place.
put_u16() {
  printf "$(printf '\\x%02x\\x%02x' $(($3 & 0xFF)) $(($3 >> 8)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# reloc_table FILE: "OFFSET SIZE", the file offset of the base relocation table (the section at
# the base relocation directory's address) and its size, read at the PE layout's offsets.
reloc_table() {
  local pe count optional rva size index header
  pe=$(u32 "$1" 60)
  count=$(u16 "$1" $((pe + 6)))
  optional=$((pe + 24))
  rva=$(u32 "$1" $((optional + 112 + 5 * 8)))
  size=$(u32 "$1" $((optional + 112 + 5 * 8 + 4)))
  for ((index = 0; index < count; index++)); do
    header=$((optional + 240 + 40 * index))
    if [[ $(u32 "$1" $((header + 12))) == "$rva" ]]; then
      echo "$(u32 "$1" $((header + 20))) $size"
      return
    fi
  done
}

# ---- the stick: the one image boots by itself ---------------------------------------------------

# expect_ended_by_itself: the last boot ended with the guest's power-off or reset. OpenSBI powers
# the virt machine off through its test device, which ends QEMU without the shutdown request
# other machines make, so here the two look alike from outside (-no-reboot ends a reset too).
expect_ended_by_itself() {
  [[ $BOOT_END == power-off || $BOOT_END == exit ]] || { echo "  the boot ended: $BOOT_END"; return 1; }
}

# U-Boot finds the stick's partition, has no boot option and starts the removable-media path:
# the image loads, is relocated, runs BoardId, keeps its record and powers the machine off. U-Boot
# 2023.01 makes SMBIOS tables of its own whose Base Board has no Version and no Serial Number
# string, so both files are empty and the board fails "unprogrammed", with its record line.
# Then the same stick with "require = none" in BOARDID.CFG: PASS, a second line, "anonymous"
# (no serial speaks for the board; the System UUID, all zeros, is noted on the screen).
scenario_stick() {
  local log=$OUT/stick.log img=$OUT/stick.img$PART
  new_stick stick
  BOOT_KEY=$FAIL_WAIT boot_stick uboot-riscv64 stick
  local s status
  s=$(cat "$log")
  status=$(result_status "$log")
  check stick-found expect_line "$s" "Found EFI removable media binary efi/boot/bootriscv64.efi"
  check stick-started expect_line "$s" 'Booting /efi\boot\bootriscv64.efi'
  check stick-report expect_line "$s" "Dump Serial Number and Part Number"
  check stick-result expect_line "$s" "BOARDID RESULT FAIL $status"
  check stick-names-version expect_line "$s" "Version is not programmed: no string"
  check stick-names-serial expect_line "$s" "Serial Number is not programmed: no string"
  check stick-waits expect_line "$s" "$FAIL_WAIT"
  check stick-countdown expect_line "$s" "$COUNTDOWN"
  check stick-no-trap expect_no_line "$s" "Unhandled exception"
  check stick-ended-by-itself expect_ended_by_itself
  check stick-sn expect_file "$img" /SN.txt ""
  check stick-pn expect_file "$img" /PN.txt ""
  check stick-record expect_record "$img" 1 FAIL "$status" "" "" "$NO_UUID" unprogrammed

  mv "$OUT/stick.img" "$OUT/stick-relaxed.img"
  img=$OUT/stick-relaxed.img$PART
  put_config "$OUT/stick-relaxed.img" "require = none"
  boot_stick uboot-riscv64 stick-relaxed
  s=$(cat "$OUT/stick-relaxed.log")
  check stick-relaxed-result expect_line "$s" "BOARDID RESULT PASS 0x0"
  check stick-relaxed-countdown expect_line "$s" "$COUNTDOWN"
  check stick-relaxed-uuid-noted expect_line "$s" "System UUID is not usable: $NO_UUID"
  check stick-relaxed-ended-by-itself expect_ended_by_itself
  check stick-relaxed-record expect_record "$img" 2 PASS 0x0 "" "" "$NO_UUID" anonymous
}

# ---- a damaged image ---------------------------------------------------------------------------

# The last entry of the base relocation table turned into one of a type no loader knows (15):
# the firmware refuses the image before any of it runs, and nothing is written.
scenario_bad_relocation() {
  local image=$OUT/bad-relocation.efi log=$OUT/bad-relocation.log stick=$OUT/bad-relocation.img
  local offset size last
  cp "$EFI/riscv64/BoardIdStick.efi" "$image"
  read -r offset size <<<"$(reloc_table "$image")"
  [[ -n ${size:-} && $size -gt 0 ]] || { check bad-relocation-table false; return; }
  last=$((offset + size - 2))
  put_u16 "$image" "$last" $((0xF000 | ($(u16 "$image" "$last") & 0xFFF)))
  new_stick bad-relocation
  put "$stick$PART" "$image" /EFI/BOOT/BOOTRISCV64.EFI
  BOOT_UNTIL=$UBOOT_PROMPT boot_stick uboot-riscv64 bad-relocation
  local s
  s=$(cat "$log")
  check bad-relocation-started expect_line "$s" 'Booting /efi\boot\bootriscv64.efi'
  check bad-relocation-refused expect_line "$s" "Loading image failed"
  check bad-relocation-never-ran expect_no_line "$s" "BOARDID RESULT"
  check bad-relocation-no-sn expect_missing "$stick$PART" /SN.txt
  check bad-relocation-no-pn expect_missing "$stick$PART" /PN.txt
  check bad-relocation-no-record expect_missing "$stick$PART" /BOARDS.TSV
}

scenario_stick
scenario_bad_relocation

summary
