#!/usr/bin/env bash
# End-to-end suite of the stick: boots a copy of build/stick's image (made here by make-stick.sh,
# unsigned and signed with the ovmf package's snakeoil test key) on Debian's firmware in QEMU
# (software emulation) with no shell involved and no key sent, and checks that the firmware
# starts BoardId by itself, that the machine powers off by itself, and what lands on the stick:
# SN.txt, PN.txt and the record BOARDS.TSV, read back with mtools.
#
#   tools/e2e/stick.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# STICK_FIRMWARE=ovmf, aavmf or uboot runs the scenarios of one firmware (default: all; CTest
# runs them as three tests). Each boot has its own timeout; a scenario's outcome is printed as
# "PASS name" or "FAIL name", and each boot's time from power-on to its end as "boot name: N s".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e-stick}
FIRMWARE=${STICK_FIRMWARE:-all}
SUITE=stick-e2e
. "$ROOT/tools/e2e/lib.sh"


case $FIRMWARE in
  all | ovmf | aavmf | uboot) ;;
  *) echo "$SUITE: STICK_FIRMWARE is ovmf, aavmf, uboot or all, not '$FIRMWARE'"; exit 2 ;;
esac
need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi"
need_tools "mtools, dosfstools, fdisk, sbsigntool, openssl" mcopy mdir mkfs.fat sfdisk sbsign openssl
need_files ovmf "$SNAKEOIL_KEY" "$SNAKEOIL_CERT"
if [[ $FIRMWARE == all || $FIRMWARE == ovmf ]]; then
  need_tools qemu-system-x86 qemu-system-x86_64
  need_files ovmf "$OVMF_CODE" "$OVMF_VARS" "$OVMF_SECURE_CODE" "$OVMF_SECURE_VARS"
fi
if [[ $FIRMWARE == all || $FIRMWARE == aavmf ]]; then
  need_tools qemu-system-arm qemu-system-aarch64
  need_files qemu-efi-aarch64 "$AAVMF_CODE" "$AAVMF_VARS" "$AAVMF_SECURE_CODE" "$AAVMF_SECURE_VARS"
fi
if [[ $FIRMWARE == all || $FIRMWARE == uboot ]]; then
  need_tools qemu-system-arm qemu-system-aarch64
  need_files u-boot-qemu "$UBOOT_AA64"
fi

rm -rf "$OUT"
mkdir -p "$OUT"

# The two sticks every scenario copies: as `make stick` builds it, and signed with the snakeoil
# key for Secure Boot.
snakeoil_key "$OUT" || { echo "$SUITE: cannot decrypt $SNAKEOIL_KEY"; exit 2; }
"$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/unsigned.img" || exit 2
SIGN_KEY=$OUT/snakeoil.key SIGN_CERT=$SNAKEOIL_CERT "$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/signed.img" || exit 2

# The countdown a run ends with when no key is pressed, before it powers the board off.
COUNTDOWN="Powering off in 5 seconds, press a key to stay in the firmware: 5 4 3 2 1"

# ---- helpers -----------------------------------------------------------------------------------

# new_stick NAME KIND: $OUT/NAME.img, a fresh copy of the KIND (unsigned or signed) stick.
new_stick() { cp "$OUT/$2.img" "$OUT/$1.img"; }

# board VERSION SERIAL: the QEMU options of a board whose Base Board has these strings (QEMU
# takes a comma inside a value doubled).
board() { echo "type=2,manufacturer=BoardId,product=Stick-E2E,version=${1//,/,,},serial=${2//,/,,}"; }

expect_powered_off() {  # expect_powered_off: the last boot ended with the guest's power-off
  [[ $BOOT_END == power-off ]] || { echo "  the boot ended: $BOOT_END"; return 1; }
}

# expect_no_shell LOG: the firmware's UEFI Shell never started.
expect_no_shell() {
  ! grep -q 'UEFI Interactive Shell\|Shell>' "$1" || { echo "  the shell started"; return 1; }
}

# expect_board_run NAME IMAGE COUNT VERSION SERIAL: the boot NAME ran BoardId from IMAGE with no
# shell, showed PASS, powered off by itself, and left the board's strings in both files and as
# record COUNT.
expect_board_run() {
  local name=$1 img=$2 count=$3 version=$4 serial=$5
  local log
  log=$(cat "$OUT/$name.log")
  check "$name-powered-off" expect_powered_off
  check "$name-no-shell" expect_no_shell "$OUT/$name.log"
  check "$name-console" expect_line "$log" "      Serial Number string ............................... '$serial'"
  check "$name-result" expect_line "$log" "BOARDID RESULT PASS 0x0"
  check "$name-countdown" expect_line "$log" "$COUNTDOWN"
  check "$name-sn" expect_file "$img$PART" /SN.txt "$version"
  check "$name-pn" expect_file "$img$PART" /PN.txt "$serial"
  check "$name-record" expect_record "$img$PART" "$count" PASS 0x0 "$(tsv_field "$version")" "$(tsv_field "$serial")"
}

# ---- OVMF --------------------------------------------------------------------------------------

# Board A's strings are plain; board B's serial has a backslash and a space, which the record
# escapes as "\\" and keeps.
VERSION_A="Stick-Rev-A1"
SERIAL_A="STK-A-0001"
VERSION_B="Stick Rev B2"
SERIAL_B='STK\B 0002'

# Two boards in a row on one stick: the firmware starts the stick before its shell, each board
# powers off by itself, the record grows by one line a board, and the files hold the last one's.
ovmf_two_boards() {
  new_stick ovmf-board-a unsigned
  boot_stick x64 ovmf-board-a -smbios "$(board "$VERSION_A" "$SERIAL_A")"
  expect_board_run ovmf-board-a "$OUT/ovmf-board-a.img" 1 "$VERSION_A" "$SERIAL_A"
  cp "$OUT/ovmf-board-a.img" "$OUT/ovmf-board-b.img"
  boot_stick x64 ovmf-board-b -smbios "$(board "$VERSION_B" "$SERIAL_B")"
  expect_board_run ovmf-board-b "$OUT/ovmf-board-b.img" 2 "$VERSION_B" "$SERIAL_B"
  check ovmf-board-b-first-record-kept bash -c \
    '[[ $(sed -n 2p "$1" | cut -f2-) == "$2" ]]' _ "$OUT/BOARDS.TSV" $'PASS\t0x0\t'"$VERSION_A"$'\t'"$SERIAL_A"
}

# A write-protected stick: nothing can be written, the run still ends by itself, with FAIL, and
# the console names the files and the record.
ovmf_readonly() {
  new_stick ovmf-readonly unsigned
  boot_stick x64 ovmf-readonly readonly -smbios "$(board "$VERSION_A" "$SERIAL_A")"
  local log
  log=$(cat "$OUT/ovmf-readonly.log")
  check ovmf-readonly-powered-off expect_powered_off
  check ovmf-readonly-result expect_line "$log" "BOARDID RESULT FAIL 0x0"
  check ovmf-readonly-names-sn expect_line "$log" 'FS0:\SN.txt was not written'
  check ovmf-readonly-names-pn expect_line "$log" 'FS0:\PN.txt was not written'
  check ovmf-readonly-names-record expect_line "$log" 'Failed to write the record FS0:\BOARDS.TSV'
  check ovmf-readonly-countdown expect_line "$log" "$COUNTDOWN"
  check ovmf-readonly-no-record expect_missing "$OUT/ovmf-readonly.img$PART" /BOARDS.TSV
}

# secure_boot FIRMWARE NAME VERSION SERIAL: Secure Boot on, the snakeoil certificate in db. The
# signed stick runs; the unsigned one is refused (the firmware goes on to its next boot option,
# so that boot is stopped once the console shows the refusal) and nothing lands on it.
secure_boot() {
  local firmware=$1 name=$2 version=$3 serial=$4
  new_stick "$name" signed
  boot_stick "$firmware" "$name" -smbios "$(board "$version" "$serial")"
  expect_board_run "$name" "$OUT/$name.img" 1 "$version" "$serial"

  new_stick "$name-unsigned" unsigned
  BOOT_UNTIL="Access Denied" boot_stick "$firmware" "$name-unsigned" -smbios "$(board "$version" "$serial")"
  local log
  log=$(cat "$OUT/$name-unsigned.log")
  check "$name-unsigned-refused" expect_line "$log" "Access Denied"
  check "$name-unsigned-not-run" expect_no_line "$log" "BOARDID RESULT"
  check "$name-unsigned-untouched" cmp -s "$OUT/$name-unsigned.img" "$OUT/unsigned.img"
}

ovmf_scenarios() {
  ovmf_two_boards
  ovmf_readonly
  secure_boot x64-secure ovmf-secure "$VERSION_A" "$SERIAL_A"
}

# ---- AAVMF and U-Boot ------------------------------------------------------------------------

aavmf_scenarios() {
  new_stick aavmf unsigned
  boot_stick aa64 aavmf -smbios "$(board "$VERSION_A" "$SERIAL_A")"
  expect_board_run aavmf "$OUT/aavmf.img" 1 "$VERSION_A" "$SERIAL_A"

  secure_boot aa64-secure aavmf-secure "$VERSION_B" "$SERIAL_B"
}

# U-Boot 2023.01 makes SMBIOS tables of its own (2.1 entry point) whose Base Board has no Version
# and no Serial Number string: both files are empty, and so are the record's fields. The run
# still ends by itself, with its record line.
uboot_scenarios() {
  new_stick uboot unsigned
  boot_stick uboot-aa64 uboot
  local log
  log=$(cat "$OUT/uboot.log")
  check uboot-removable-path expect_line "$log" 'Booting /efi\boot\bootaa64.efi'
  check uboot-powered-off expect_powered_off
  check uboot-result expect_line "$log" "BOARDID RESULT PASS 0x0"
  check uboot-countdown expect_line "$log" "$COUNTDOWN"
  check uboot-sn expect_file "$OUT/uboot.img$PART" /SN.txt ""
  check uboot-pn expect_file "$OUT/uboot.img$PART" /PN.txt ""
  check uboot-record expect_record "$OUT/uboot.img$PART" 1 PASS 0x0 "" ""
}

[[ $FIRMWARE != all && $FIRMWARE != ovmf ]] || ovmf_scenarios
[[ $FIRMWARE != all && $FIRMWARE != aavmf ]] || aavmf_scenarios
[[ $FIRMWARE != all && $FIRMWARE != uboot ]] || uboot_scenarios
summary
