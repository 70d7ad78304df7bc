#!/usr/bin/env bash
# End-to-end suite of the stick: boots a copy of build/stick's image (made here by make-stick.sh,
# unsigned and signed with the ovmf package's snakeoil test key) on Debian's firmware in QEMU
# (software emulation) with no shell involved, and checks that the firmware starts BoardId by
# itself, how the board judges itself and ends (powered off by itself, or kept in its firmware
# by the one key a scenario sends), and what lands on the stick: SN.txt, PN.txt and the record
# BOARDS.TSV, read back with mtools, each line's CRC checked. BOARDID.CFG is the stick's
# default unless a scenario writes its own.
#
#   tools/e2e/stick.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# STICK_FIRMWARE=ovmf, aavmf or uboot runs the scenarios of one firmware (default: all; CTest
# runs them as three tests). Each boot has its own timeout; a scenario's outcome is printed as
# "PASS name" or "FAIL name", and each boot's time from power-on to its end, and the image's from
# the firmware's start of it to its result, as "boot name: N s, image start to result M s".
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
need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi" "$EFI/ShellBridge.efi"
need_tools "mtools, dosfstools, fdisk, sbsigntool, openssl" mcopy mdir mkfs.fat sfdisk sbsign openssl
need_tools "zbar-tools, netpbm, python3" zbarimg pnmtopng python3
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

# ---- helpers -----------------------------------------------------------------------------------

# new_stick NAME KIND: $OUT/NAME.img, a fresh copy of the KIND (unsigned or signed) stick.
new_stick() { cp "$OUT/$2.img" "$OUT/$1.img"; }

# board VERSION SERIAL: the QEMU options of a board whose Base Board has these strings (QEMU
# takes a comma inside a value doubled).
board() { echo "type=2,manufacturer=BoardId,product=Stick-E2E,version=${1//,/,,},serial=${2//,/,,}"; }

# system_uuid UUID: the QEMU option of a board whose System UUID is UUID. QEMU stores it in the
# byte order of SMBIOS 2.6, so the record's text form gives it back (in upper case). A board
# without one has QEMU's, NO_UUID.
system_uuid() { echo "type=1,manufacturer=BoardId,product=Stick-E2E,uuid=$1"; }

# expect_no_shell LOG: the firmware's UEFI Shell never started.
expect_no_shell() {
  ! grep -q 'UEFI Interactive Shell\|Shell>' "$1" || { echo "  the shell started"; return 1; }
}

# expect_one_run LOG: BoardId ran once in that boot, not again from the stick after a restart.
expect_one_run() {
  [[ $(grep -c '^BOARDID RESULT' "$1") -eq 1 ]] || { echo "  BOARDID RESULT lines: $(grep -c '^BOARDID RESULT' "$1")"; return 1; }
}

# expect_board_run NAME IMAGE COUNT VERSION SERIAL UUID CHECK: the boot NAME ran BoardId from
# IMAGE with no shell, showed PASS, powered off by itself after the countdown, and left the
# board's strings in both files and as record COUNT, with its UUID and check word.
expect_board_run() {
  local name=$1 img=$2 count=$3 version=$4 serial=$5 uuid=$6 word=$7
  local log
  log=$(cat "$OUT/$name.log")
  check "$name-powered-off" expect_powered_off
  check "$name-no-shell" expect_no_shell "$OUT/$name.log"
  check "$name-console" expect_line "$log" "      Serial Number string ............................... '$serial'"
  check "$name-result" expect_line "$log" "BOARDID RESULT PASS 0x0"
  check "$name-countdown" expect_line "$log" "$COUNTDOWN"
  check "$name-sn" expect_file "$img$PART" /SN.txt "$version"
  check "$name-pn" expect_file "$img$PART" /PN.txt "$serial"
  check "$name-record" expect_record "$img$PART" "$count" PASS 0x0 "$(tsv_field "$version")" "$(tsv_field "$serial")" \
    "$uuid" "$word"
}

# expect_judged_fail NAME IMAGE COUNT VERSION SERIAL UUID CHECK CAUSE: the boot NAME read a
# clean table and wrote both files, but judged the board: FAIL, CAUSE on the console, and record
# COUNT with the board's strings, UUID and CHECK, its status the console's.
expect_judged_fail() {
  local name=$1 img=$2 count=$3 version=$4 serial=$5 uuid=$6 word=$7 cause=$8
  local log status
  log=$(cat "$OUT/$name.log")
  status=$(result_status "$OUT/$name.log")
  check "$name-result" expect_line "$log" "BOARDID RESULT FAIL $status"
  check "$name-cause" expect_line "$log" "$cause"
  check "$name-sn" expect_file "$img$PART" /SN.txt "$version"
  check "$name-pn" expect_file "$img$PART" /PN.txt "$serial"
  check "$name-record" expect_record "$img$PART" "$count" FAIL "$status" "$(tsv_field "$version")" "$(tsv_field "$serial")" \
    "$uuid" "$word"
}

# ---- OVMF --------------------------------------------------------------------------------------

# Board A's strings are plain; board B's serial has a backslash and a space, which the record
# escapes as "\\" and keeps. The UUIDs are given in lower case; the record has them in upper.
VERSION_A="Stick-Rev-A1"
SERIAL_A="STK-A-0001"
VERSION_B="Stick Rev B2"
SERIAL_B='STK\B 0002'
UUID_B=6b1d3a2e-5f47-4c8a-9e21-0d3c7b8a9f10
UUID_CLONE=0f9e8d7c-6b5a-4948-8372-6150a4b3c2d1
UUID_C=a4c3e2f1-0b1a-4d2c-8e3f-405162738495
# The board's question for its label, when BOARDID.CFG has "label = serial".
LABEL_QUESTION="Scan the board's label (its Serial Number), then Enter: "

# One stick, four boards in a row, the record growing by one line a board:
#   a:      board A with QEMU's all-zero UUID: PASS, the unusable UUID noted ("uuid")
#   b:      board B with its own UUID: PASS "ok"
#   then the record is left with a torn last line, as a stick pulled during an append leaves
#   one: board B's strings with another UUID, every column there, cut off inside its CRC and
#   with no LF. Taken for a board, it would make the next boot a clone.
#   repeat: board B again, the same UUID: a re-test, PASS "repeat"; the torn line is named, and
#           the board's own line is whole after it
#   clone:  board B's strings with another UUID: FAIL "clone", naming b's line; the torn line is
#           named again
ovmf_boards() {
  local img=$OUT/ovmf-board-a.img
  new_stick ovmf-board-a unsigned
  BOOT_SHOT="BOARDID RESULT PASS" boot_stick x64 ovmf-board-a -smbios "$(board "$VERSION_A" "$SERIAL_A")"
  expect_board_run ovmf-board-a "$img" 1 "$VERSION_A" "$SERIAL_A" "$NO_UUID" uuid
  check ovmf-board-a-screen expect_screen "$OUT/ovmf-board-a.ppm" green "SN=$SERIAL_A;VER=$VERSION_A;UUID=$NO_UUID"
  DEFAULT_COUNTDOWN_SECONDS=$BOOT_SECONDS

  mv "$img" "$OUT/ovmf-board-b.img"
  img=$OUT/ovmf-board-b.img
  boot_stick x64 ovmf-board-b -smbios "$(board "$VERSION_B" "$SERIAL_B")" -smbios "$(system_uuid $UUID_B)"
  expect_board_run ovmf-board-b "$img" 2 "$VERSION_B" "$SERIAL_B" "${UUID_B^^}" ok
  check ovmf-board-b-first-record-kept expect_record_line "$img$PART" 2 PASS 0x0 "$VERSION_A" "$SERIAL_A" "$NO_UUID" uuid
  local b_line b_time torn
  b_line=$(tail -1 "$OUT/BOARDS.TSV")
  b_time=${b_line%%$'\t'*}
  torn=${b_line%$'\t'*}
  torn=${torn/${UUID_B^^}/${UUID_CLONE^^}}
  torn+=$'\t'$(record_crc "$torn")
  printf '%s' "${torn:0:${#torn}-3}" >>"$OUT/BOARDS.TSV"
  put "$img$PART" "$OUT/BOARDS.TSV" /BOARDS.TSV
  cp "$OUT/BOARDS.TSV" "$OUT/torn.tsv"

  mv "$img" "$OUT/ovmf-repeat.img"
  img=$OUT/ovmf-repeat.img
  boot_stick x64 ovmf-repeat -smbios "$(board "$VERSION_B" "$SERIAL_B")" -smbios "$(system_uuid $UUID_B)"
  local torn_named='FS0:\BOARDS.TSV line 4 is torn or edited: not taken for a board'
  check ovmf-repeat-torn-named expect_line "$(cat "$OUT/ovmf-repeat.log")" "$torn_named"
  RECORD_TORN=1 expect_board_run ovmf-repeat "$img" 3 "$VERSION_B" "$SERIAL_B" "${UUID_B^^}" repeat
  check ovmf-repeat-torn-kept cmp -s -n "$(stat -c %s "$OUT/torn.tsv")" "$OUT/torn.tsv" "$OUT/BOARDS.TSV"

  mv "$img" "$OUT/ovmf-clone.img"
  img=$OUT/ovmf-clone.img
  put_config "$img" "fail-seconds = 0" # a FAIL that powers off as a PASS does, after the countdown
  boot_stick x64 ovmf-clone -smbios "$(board "$VERSION_B" "$SERIAL_B")" -smbios "$(system_uuid $UUID_CLONE)"
  local log
  log=$(cat "$OUT/ovmf-clone.log")
  check ovmf-clone-powered-off expect_powered_off
  check ovmf-clone-countdown expect_line "$log" "$COUNTDOWN"
  check ovmf-clone-torn-named expect_line "$log" "$torn_named"
  RECORD_TORN=1 expect_judged_fail ovmf-clone "$img" 4 "$VERSION_B" "$SERIAL_B" "${UUID_CLONE^^}" clone \
    "A clone: Version '$VERSION_B' and Serial Number '${SERIAL_B//\\/\\\\}' were recorded at $b_time for a board with System UUID ${UUID_B^^}"
}

# A write-protected stick: nothing can be written, the run still ends by itself, with FAIL, and
# the console names the files and the record.
ovmf_readonly() {
  new_stick ovmf-readonly unsigned
  put_config "$OUT/ovmf-readonly.img" "fail-seconds = 0"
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

# The placeholder a board vendor leaves for a serial number fails the board, with the cause on
# the console and in the record, and its screen (red, the identity's QR code) waits for the
# operator's key; the countdown follows it. The same boot proves that a key pressed during the countdown
# of a FAIL keeps the board in its firmware: a second bootable disk is next in the boot order
# (its \EFI\BOOT\BOOTX64.EFI is ShellBridge, which says so when it starts without a shell), and
# a run that returned its FAIL to the boot manager would have it started. The machine may
# restart (into the firmware's setup) and is watched for 25 s after the key.
ovmf_placeholder_key() {
  local img=$OUT/ovmf-placeholder.img other=$OUT/other-disk.img
  local placeholder="To Be Filled By O.E.M."
  new_stick ovmf-placeholder unsigned
  new_stick other-disk unsigned
  put "$other$PART" "$EFI/ShellBridge.efi" /EFI/BOOT/BOOTX64.EFI
  BOOT_KEY=$'Press a key when you have read this\npress a key to stay in the firmware' BOOT_SHOT=$FAIL_WAIT \
    BOOT_WATCH=25 BOOT_REBOOT=1 \
    boot_stick x64 ovmf-placeholder -smbios "$(board "$VERSION_A" "$placeholder")" -smbios "$(system_uuid $UUID_C)" \
    -drive if=none,id=other,format=raw,file="$other" -device virtio-blk-pci,drive=other,bootindex=1
  local log=$OUT/ovmf-placeholder.log
  expect_judged_fail ovmf-placeholder "$img" 1 "$VERSION_A" "$placeholder" "${UUID_C^^}" placeholder \
    "Serial Number is not programmed: '$placeholder'"
  check ovmf-placeholder-waits expect_line "$(cat "$log")" "$FAIL_WAIT"
  check ovmf-placeholder-screen expect_screen "$OUT/ovmf-placeholder.ppm" red \
    "SN=$placeholder;VER=$VERSION_A;UUID=${UUID_C^^}"
  check ovmf-placeholder-key-named expect_line "$(cat "$log")" "A key was pressed: the board stays in its firmware"
  check ovmf-placeholder-key-stays bash -c '[[ $1 == watched ]] || { echo "  the boot ended: $1"; exit 1; }' _ "$BOOT_END"
  check ovmf-placeholder-key-no-countdown expect_no_line "$(cat "$log")" "$COUNTDOWN"
  check ovmf-placeholder-key-other-disk-never-started expect_no_line "$(cat "$log")" "ShellBridge:"
  check ovmf-placeholder-key-no-shell expect_no_shell "$log"
  check ovmf-placeholder-key-one-run expect_one_run "$log"
  check ovmf-placeholder-key-firmware-setup expect_line "$(cat "$log")" "Boot Maintenance Manager"
}

# BOARDID.CFG with "countdown = 0" (among comments and blank lines): the board powers off at
# once after its verdict. Its boot time is printed beside board A's, the same board with the
# default 5 s countdown. The stick also holds the record of an older stick (five columns): it is
# left as it is, and this board's record starts BOARDS1.TSV. The file adds a placeholder and a
# serial shape too, which board A's serial passes (ovmf_line_rules fails boards by them).
ovmf_countdown_zero() {
  local img=$OUT/ovmf-countdown0.img
  new_stick ovmf-countdown0 unsigned
  put_config "$img" "# the line's choices" "" "countdown = 0" "placeholder = STK-A-0000" "serial = STK-?-[0-9]*"
  printf 'time\tresult\tstatus\tversion\tserial\n2026-01-05T08:00:00\tPASS\t0x0\tOld-Rev\tOLD-0001\n' >"$OUT/old.tsv"
  put "$img$PART" "$OUT/old.tsv" /BOARDS.TSV
  boot_stick x64 ovmf-countdown0 -smbios "$(board "$VERSION_A" "$SERIAL_A")" -smbios "$(system_uuid $UUID_C)"
  echo "power-on to power-off: countdown 0: $BOOT_SECONDS s; default countdown (ovmf-board-a): ${DEFAULT_COUNTDOWN_SECONDS:-not run} s"
  local log
  log=$(cat "$OUT/ovmf-countdown0.log")
  check ovmf-countdown0-powered-off expect_powered_off
  check ovmf-countdown0-result expect_line "$log" "BOARDID RESULT PASS 0x0"
  check ovmf-countdown0-no-countdown expect_no_line "$log" "press a key"
  check ovmf-countdown0-old-record-named expect_line "$log" \
    "FS0:\\BOARDS.TSV has another header: this board's record goes to FS0:\\BOARDS1.TSV"
  check ovmf-countdown0-old-record-kept expect_file "$img$PART" /BOARDS.TSV "$(cat "$OUT/old.tsv")"$'\n'
  RECORD_FILE=/BOARDS1.TSV check ovmf-countdown0-record expect_record "$img$PART" 1 PASS 0x0 "$VERSION_A" "$SERIAL_A" \
    "${UUID_C^^}" ok
}

# The line's own string rules from BOARDID.CFG, two boards on one stick: a serial the file names
# a placeholder fails "placeholder" (before the serial shape, which it does not have either); a
# serial of another shape than "serial = SN-????" fails "pattern", the second line of the record.
# The file asks for the label too, which neither board is asked for: both failed before it.
ovmf_line_rules() {
  local img=$OUT/ovmf-line-placeholder.img log
  new_stick ovmf-line-placeholder unsigned
  put_config "$img" "countdown = 0" "fail-seconds = 0" "placeholder = Line Four SN" "serial = SN-????" "label = serial"
  boot_stick x64 ovmf-line-placeholder -smbios "$(board "$VERSION_A" "Line Four SN")" -smbios "$(system_uuid $UUID_B)"
  log=$(cat "$OUT/ovmf-line-placeholder.log")
  check ovmf-line-placeholder-powered-off expect_powered_off
  check ovmf-line-placeholder-no-shape-named expect_no_line "$log" "does not have this line's shape"
  check ovmf-line-placeholder-no-label-asked expect_no_line "$log" "$LABEL_QUESTION"
  expect_judged_fail ovmf-line-placeholder "$img" 1 "$VERSION_A" "Line Four SN" "${UUID_B^^}" placeholder \
    "Serial Number is not programmed: 'Line Four SN'"

  mv "$img" "$OUT/ovmf-line-pattern.img"
  img=$OUT/ovmf-line-pattern.img
  boot_stick x64 ovmf-line-pattern -smbios "$(board "$VERSION_A" XY-12)" -smbios "$(system_uuid $UUID_C)"
  check ovmf-line-pattern-powered-off expect_powered_off
  check ovmf-line-pattern-no-label-asked expect_no_line "$(cat "$OUT/ovmf-line-pattern.log")" "$LABEL_QUESTION"
  expect_judged_fail ovmf-line-pattern "$img" 2 "$VERSION_A" XY-12 "${UUID_C^^}" pattern \
    "Serial Number does not have this line's shape 'SN-????': 'XY-12'"
  check ovmf-line-pattern-first-kept expect_record_line "$img$PART" 2 FAIL \
    "$(result_status "$OUT/ovmf-line-placeholder.log")" "$VERSION_A" "Line Four SN" "${UUID_B^^}" placeholder
}

# The board's label scanned at the station ("label = serial"), QEMU's USB keyboard standing in for
# a barcode scanner in keyboard mode: three boards of board A's strings on one stick, each
# asked for its label. The right label, typed with a slip that Backspace takes back, passes; a
# wrong one fails "label" with both texts on the screen; none within label-seconds fails
# "label" when they run out, and the board powers off.
ovmf_label() {
  local img=$OUT/ovmf-label.img log
  new_stick ovmf-label unsigned
  put_config "$img" "countdown = 0" "fail-seconds = 0" "label = serial" "label-seconds = 3"
  BOOT_SCAN=$'STK-A-00x\b01' boot_stick x64 ovmf-label -smbios "$(board "$VERSION_A" "$SERIAL_A")" \
    -smbios "$(system_uuid $UUID_B)"
  log=$(cat "$OUT/ovmf-label.log")
  check ovmf-label-asked expect_line "$log" "$LABEL_QUESTION"
  check ovmf-label-result expect_line "$log" "BOARDID RESULT PASS 0x0"
  check ovmf-label-powered-off expect_powered_off
  check ovmf-label-record expect_record "$img$PART" 1 PASS 0x0 "$VERSION_A" "$SERIAL_A" "${UUID_B^^}" ok

  mv "$img" "$OUT/ovmf-label-wrong.img"
  img=$OUT/ovmf-label-wrong.img
  BOOT_SCAN=STK-A-0002 boot_stick x64 ovmf-label-wrong -smbios "$(board "$VERSION_A" "$SERIAL_A")" \
    -smbios "$(system_uuid $UUID_C)"
  log=$(cat "$OUT/ovmf-label-wrong.log")
  check ovmf-label-wrong-powered-off expect_powered_off
  check ovmf-label-wrong-label-shown expect_line "$log" "Label    'STK-A-0002'"
  expect_judged_fail ovmf-label-wrong "$img" 2 "$VERSION_A" "$SERIAL_A" "${UUID_C^^}" label "Serial   '$SERIAL_A'"

  mv "$img" "$OUT/ovmf-label-none.img"
  img=$OUT/ovmf-label-none.img
  boot_stick x64 ovmf-label-none -smbios "$(board "$VERSION_A" "$SERIAL_A")" -smbios "$(system_uuid $UUID_C)"
  check ovmf-label-none-powered-off expect_powered_off
  check ovmf-label-none-asked expect_line "$(cat "$OUT/ovmf-label-none.log")" "$LABEL_QUESTION"
  expect_judged_fail ovmf-label-none "$img" 3 "$VERSION_A" "$SERIAL_A" "${UUID_C^^}" label \
    "No label scanned within 3 seconds"
}

# secure_boot FIRMWARE NAME VERSION SERIAL: Secure Boot on, the snakeoil certificate in db. The
# signed stick runs; the unsigned one is refused (the firmware goes on to its next boot option,
# so that boot is stopped once the console shows the refusal) and nothing lands on it.
secure_boot() {
  local firmware=$1 name=$2 version=$3 serial=$4
  new_stick "$name" signed
  boot_stick "$firmware" "$name" -smbios "$(board "$version" "$serial")"
  expect_board_run "$name" "$OUT/$name.img" 1 "$version" "$serial" "$NO_UUID" uuid

  new_stick "$name-unsigned" unsigned
  BOOT_UNTIL="Access Denied" boot_stick "$firmware" "$name-unsigned" -smbios "$(board "$version" "$serial")"
  local log
  log=$(cat "$OUT/$name-unsigned.log")
  check "$name-unsigned-refused" expect_line "$log" "Access Denied"
  check "$name-unsigned-not-run" expect_no_line "$log" "BOARDID RESULT"
  check "$name-unsigned-untouched" cmp -s "$OUT/$name-unsigned.img" "$OUT/unsigned.img"
}

ovmf_scenarios() {
  ovmf_boards
  ovmf_readonly
  ovmf_placeholder_key
  ovmf_countdown_zero
  ovmf_line_rules
  ovmf_label
  secure_boot x64-secure ovmf-secure "$VERSION_A" "$SERIAL_A"
}

# ---- AAVMF and U-Boot ------------------------------------------------------------------------

# AAVMF takes QEMU's SMBIOS options on virt too: board A with a UUID passes, its label scanned
# on a USB keyboard ("label = serial"); then the same stick on a board whose serial is one digit
# repeated, which no line programs: FAIL "unprogrammed", after A's line, with no label asked.
aavmf_scenarios() {
  local img=$OUT/aavmf.img
  new_stick aavmf unsigned
  put_config "$img" "label = serial"
  BOOT_SCAN=$SERIAL_A BOOT_SHOT="BOARDID RESULT PASS" boot_stick aa64 aavmf -smbios "$(board "$VERSION_A" "$SERIAL_A")" \
    -smbios "$(system_uuid $UUID_B)" -device virtio-gpu-pci
  check aavmf-label-asked expect_line "$(cat "$OUT/aavmf.log")" "$LABEL_QUESTION$SERIAL_A"
  expect_board_run aavmf "$img" 1 "$VERSION_A" "$SERIAL_A" "${UUID_B^^}" ok
  check aavmf-screen expect_screen "$OUT/aavmf.ppm" green "SN=$SERIAL_A;VER=$VERSION_A;UUID=${UUID_B^^}"

  mv "$img" "$OUT/aavmf-unprogrammed.img"
  img=$OUT/aavmf-unprogrammed.img
  put_config "$img" "fail-seconds = 0"
  boot_stick aa64 aavmf-unprogrammed -smbios "$(board "$VERSION_B" 00000)" -smbios "$(system_uuid $UUID_C)"
  check aavmf-unprogrammed-powered-off expect_powered_off
  check aavmf-unprogrammed-no-label-asked expect_no_line "$(cat "$OUT/aavmf-unprogrammed.log")" "$LABEL_QUESTION"
  expect_judged_fail aavmf-unprogrammed "$img" 2 "$VERSION_B" 00000 "${UUID_C^^}" unprogrammed \
    "Serial Number is not programmed: '00000'"

  secure_boot aa64-secure aavmf-secure "$VERSION_B" "$SERIAL_B"
}

# U-Boot 2023.01 makes SMBIOS tables of its own (2.1 entry point) whose Base Board has no Version
# and no Serial Number string: both files are empty and the board fails "unprogrammed", with
# its record line. The same stick with "require = none" in BOARDID.CFG passes, a second line
# whose check is "anonymous": no serial to compare with other boards (the UUID, all zeros, is
# still noted on the screen).
uboot_scenarios() {
  local img=$OUT/uboot.img log
  new_stick uboot unsigned
  BOOT_KEY=$FAIL_WAIT boot_stick uboot-aa64 uboot
  log=$(cat "$OUT/uboot.log")
  check uboot-removable-path expect_line "$log" 'Booting /efi\boot\bootaa64.efi'
  check uboot-powered-off expect_powered_off
  check uboot-waits expect_line "$log" "$FAIL_WAIT"
  check uboot-countdown expect_line "$log" "$COUNTDOWN"
  check uboot-names-version expect_line "$log" "Version is not programmed: no string"
  expect_judged_fail uboot "$img" 1 "" "" "$NO_UUID" unprogrammed "Serial Number is not programmed: no string"

  mv "$img" "$OUT/uboot-relaxed.img"
  img=$OUT/uboot-relaxed.img
  put_config "$img" "require = none"
  boot_stick uboot-aa64 uboot-relaxed
  log=$(cat "$OUT/uboot-relaxed.log")
  check uboot-relaxed-powered-off expect_powered_off
  check uboot-relaxed-result expect_line "$log" "BOARDID RESULT PASS 0x0"
  check uboot-relaxed-countdown expect_line "$log" "$COUNTDOWN"
  check uboot-relaxed-uuid-noted expect_line "$log" "System UUID is not usable: $NO_UUID"
  check uboot-relaxed-sn expect_file "$img$PART" /SN.txt ""
  check uboot-relaxed-pn expect_file "$img$PART" /PN.txt ""
  check uboot-relaxed-record expect_record "$img$PART" 2 PASS 0x0 "" "" "$NO_UUID" anonymous

  uboot_bad_config_key
}

# BOARDID.CFG with a misspelt key on its second line: the run fails before anything is written
# (no file, no record line) and the console names the line. The same boot proves the end of a
# run on firmware that offers no setup to restart into: a key during the countdown holds the
# board there (U-Boot never gets it back to try its next boot source or show its prompt), and
# a second key powers it off.
uboot_bad_config_key() {
  local img=$OUT/uboot-bad-config.img log
  new_stick uboot-bad-config unsigned
  put_config "$img" "countdown = 5" "countdwn = 0"
  BOOT_KEY=$'Press a key when you have read this\npress a key to stay in the firmware\nHolding here: press a key to power off' \
    boot_stick uboot-aa64 uboot-bad-config
  log=$(cat "$OUT/uboot-bad-config.log")
  check uboot-bad-config-named expect_line "$log" "FS0:\\BOARDID.CFG line 2: unknown key 'countdwn'"
  check uboot-bad-config-result expect_line "$log" "BOARDID RESULT FAIL $(result_status "$OUT/uboot-bad-config.log")"
  check uboot-bad-config-no-sn expect_missing "$img$PART" /SN.txt
  check uboot-bad-config-no-pn expect_missing "$img$PART" /PN.txt
  check uboot-bad-config-no-record expect_missing "$img$PART" /BOARDS.TSV
  check uboot-bad-config-key-holds expect_line "$log" "A key was pressed: the board stays in its firmware"
  check uboot-bad-config-key-powered-off expect_powered_off
  check uboot-bad-config-key-no-prompt expect_no_line "$log" "$UBOOT_PROMPT"
  check uboot-bad-config-key-one-run expect_one_run "$OUT/uboot-bad-config.log"
}

[[ $FIRMWARE != all && $FIRMWARE != ovmf ]] || ovmf_scenarios
[[ $FIRMWARE != all && $FIRMWARE != aavmf ]] || aavmf_scenarios
[[ $FIRMWARE != all && $FIRMWARE != uboot ]] || uboot_scenarios
summary
