#!/usr/bin/env bash
# End-to-end suite of the network line: boards boot BoardIdStick.efi from the line server (PXE on
# OVMF and AAVMF, HTTP boot on OVMF) or from a stick that names a record URL (its NIC brought up by
# DHCP or with the station's own address), on Debian's firmware in QEMU, and post their record line
# to a line server on this machine's loopback; the suite checks the screen, the power-off and what
# the server stored.
#
#   tools/e2e/network.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# Every QEMU has one NIC on `-netdev user,restrict=on`: the guest reaches nothing but QEMU's own
# DHCP and TFTP and one guestfwd rule, 10.0.2.100:8080, whose `cmd:` runs tools/e2e/relay.py for
# each connection the guest opens, a fresh connection to the server on 127.0.0.1 (a `tcp:` rule
# would funnel every guest connection into the one host connection it opens when QEMU starts).
# The server, `boardid-records serve` (build/host), listens on 127.0.0.1 only. QEMU's own TFTP
# serves the directory the server writes its boot files into. A guestfwd rule cannot take the
# user network's host address (10.0.2.2, the DHCP answer's next-server, where a PXE board posts
# by default), so the server's choices name the record URL (--record-url); HTTP-booted boards
# post to their image's server, 10.0.2.100:8080, by default all the same.
#
# Each boot prints "boot NAME: power-on to power-off S s, image start to result S s" (the image's
# time from the boot manager's "starting" line to its result line, by the console's timestamps).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e-network}
SUITE=network-e2e
. "$ROOT/tools/e2e/lib.sh"

need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi"
need_tools "qemu-system-x86, qemu-system-arm, mtools, dosfstools, fdisk, python3, perl" \
  qemu-system-x86_64 qemu-system-aarch64 mcopy mkfs.fat sfdisk python3 perl
need_files "ovmf, qemu-efi-aarch64" "$OVMF_CODE" "$OVMF_VARS" "$AAVMF_CODE" "$AAVMF_VARS"

rm -rf "$OUT"
mkdir -p "$OUT/tftp" "$OUT/boot"
TOKEN=line-token-$RANDOM$RANDOM
RECORD_URL=http://$GUEST_SERVER/boards

# ---- the line server ----------------------------------------------------------------------------

RECORDS=${RECORDS:-$ROOT/build/host/boardid-records}
need_built "make host" "$RECORDS"
trap stop_server EXIT
printf '%s\n' "$TOKEN" >"$OUT/line.token"

# stored SERIAL: the lines the server stored of the board with that serial.
stored() { "$RECORDS" --db "$OUT/line.db" export --csv 2>/dev/null | grep -F -- "$1"; }

# ---- one board ---------------------------------------------------------------------------------

# board VERSION SERIAL UUID: the QEMU options of a board with these strings.
board() { smbios_board Net-E2E "$@"; }

# choices FILE LINE...: the line's BOARDID.CFG, one line each.
choices() {
  local file=$1
  shift
  printf '%s\n' "$@" >"$file"
}

# expect_stored SERIAL COUNT: the server holds COUNT lines of that serial.
expect_stored() {
  local lines
  lines=$(stored "$1")
  [[ $(grep -c . <<<"$lines") -eq $2 ]] || { echo "  stored: $lines"; return 1; }
}

# expect_net_run NAME SERIAL RESULT ANSWER: the board showed the server's ANSWER and RESULT,
# and powered off by itself.
expect_net_run() {
  local log
  log=$(cat "$OUT/$1.log")
  check "$1-powered-off" expect_powered_off
  check "$1-serial" expect_line "$log" "      Serial Number string ............................... '$2'"
  check "$1-answer" expect_line "$log" "$4"
  check "$1-result" expect_line "$log" "BOARDID RESULT $3"
  check "$1-no-token-shown" expect_no_line "$log" "$TOKEN"
}

UUID_A=4C4C4544-0033-1010-8044-B4C04F4E3332
UUID_B=6B29FC40-CA47-1067-B31D-00DD010662DA
UUID_C=9A5B3C2D-1E0F-4A6B-8C7D-6E5F4A3B2C1D
UUID_D=2F1E0D9C-8B7A-4655-9443-3B2A1F0E9D8C

# The line's boot images and choices, as `make netboot` lays them out (unsigned); the server adds
# its token to the choices it serves.
cp "$EFI/BoardIdStick.efi" "$OUT/boot/BOOTX64.EFI"
cp "$EFI/aa64/BoardIdStick.efi" "$OUT/boot/BOOTAA64.EFI"
# A FAIL powers off at once too: no operator waits at these boards.
choices "$OUT/boot/BOARDID.CFG" "countdown = 0" "fail-seconds = 0"
start_server "$OUT/line.db" "$OUT/line.token" --images "$OUT/boot" --tftp "$OUT/tftp" --record-url "$RECORD_URL"
PXE_X64="tftp=$OUT/tftp,bootfile=EFI/BOOT/BOOTX64.EFI"

# ---- scenarios ---------------------------------------------------------------------------------

# OVMF, PXE: the choices by TFTP beside the boot file, the record to the server, powered off.
NET_NETDEV=$PXE_X64 net_boot x64 ovmf-pxe "$PORT" $(board NET-REV-1 NET-PXE-0001 $UUID_A)
expect_net_run ovmf-pxe NET-PXE-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-pxe-stored expect_stored NET-PXE-0001 1

# OVMF, HTTP boot (no PXE, no IPv6 first): the choices beside the image's URL, the record to its
# server's /boards.
NET_NETDEV="bootfile=http://$GUEST_SERVER/boot/BOOTX64.EFI" net_boot x64 ovmf-http "$PORT" \
  -fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=no $(board NET-REV-1 NET-HTTP-0001 $UUID_A)
expect_net_run ovmf-http NET-HTTP-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-http-stored expect_stored NET-HTTP-0001 1

# AAVMF, PXE.
NET_NETDEV="tftp=$OUT/tftp,bootfile=EFI/BOOT/BOOTAA64.EFI" net_boot aa64 aavmf-pxe "$PORT" $(board NET-REV-1 NET-AA64-0001 $UUID_A)
expect_net_run aavmf-pxe NET-AA64-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check aavmf-pxe-stored expect_stored NET-AA64-0001 1

# OVMF from a stick whose choices name the record URL: the board brings its NIC up by DHCP, and
# its line is on the stick and on the server.
"$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/stick.img" >/dev/null || exit 2
put_config "$OUT/stick.img" "countdown = 0" "fail-seconds = 0" "record-url = $RECORD_URL" "token = $TOKEN"
net_boot x64 ovmf-stick "$PORT" -drive if=none,id=stick,format=raw,file="$OUT/stick.img" \
  -device qemu-xhci -device usb-storage,drive=stick,removable=on $(board NET-REV-1 NET-STICK-0001 $UUID_A)
expect_net_run ovmf-stick NET-STICK-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-stick-stored expect_stored NET-STICK-0001 1
check ovmf-stick-record expect_record "$OUT/stick.img$PART" 1 PASS 0x0 NET-REV-1 NET-STICK-0001 $UUID_A ok
check ovmf-stick-same-crc bash -c 'grep -qF "$(tail -1 "$1" | cut -f8)" <<<"$2"' _ "$OUT/BOARDS.TSV" \
  "$(stored NET-STICK-0001)"

# The same from a stick that carries the station's own address, the one QEMU's DHCP would give:
# IP4 Config2 is set static (no DHCP) and the line goes out at once.
"$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/stick-static.img" >/dev/null || exit 2
put_config "$OUT/stick-static.img" "countdown = 0" "record-url = $RECORD_URL" "token = $TOKEN" "address = 10.0.2.15/24"
net_boot x64 ovmf-stick-static "$PORT" -drive if=none,id=stick,format=raw,file="$OUT/stick-static.img" \
  -device qemu-xhci -device usb-storage,drive=stick,removable=on $(board NET-REV-1 NET-STATIC-0001 $UUID_A)
expect_net_run ovmf-stick-static NET-STATIC-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-stick-static-stored expect_stored NET-STATIC-0001 1
check ovmf-stick-static-record expect_record "$OUT/stick-static.img$PART" 1 PASS 0x0 NET-REV-1 NET-STATIC-0001 $UUID_A ok

# One identity on two boards with different UUIDs, each its own station: the second is a clone,
# FAIL on its screen, and the server names where the first was recorded.
NET_NETDEV=$PXE_X64 net_boot x64 clone-first "$PORT" $(board NET-REV-1 NET-CLONE-0001 $UUID_B)
expect_net_run clone-first NET-CLONE-0001 "PASS 0x0" "The line server answered 201: PASS ok"
NET_NETDEV=$PXE_X64 net_boot x64 clone-second "$PORT" $(board NET-REV-1 NET-CLONE-0001 $UUID_C)
expect_net_run clone-second NET-CLONE-0001 "FAIL 0x0" "The line server answered 201: FAIL clone: NET-CLONE-0001 was recorded at"
check clone-stored expect_stored NET-CLONE-0001 2
check clone-named-in-the-database bash -c '"$1" --db "$2" duplicates | grep -qF NET-CLONE-0001' _ "$RECORDS" "$OUT/line.db"

# The server's verdict is the line's: the second board's own line said PASS, but every view of
# the database shows it failed, as a clone (the only FAIL stored so far), with the server's
# answer naming the first board as the reason. The first board stays PASS.
reason="clone: NET-CLONE-0001 was recorded at"
failed=$("$RECORDS" --db "$OUT/line.db" failures 2>&1)
check clone-failures-gate test $? -eq 1
check clone-failures-listed expect_row "$failed" clone "$reason" $UUID_B
boards=$("$RECORDS" --db "$OUT/line.db" boards 2>&1)
check clone-boards-fail expect_row "$boards" NET-CLONE-0001 $UUID_C FAIL clone
check clone-boards-first-pass expect_row "$boards" NET-CLONE-0001 $UUID_B PASS ok
check clone-export-fail expect_row "$("$RECORDS" --db "$OUT/line.db" export --csv 2>&1)" ",$UUID_C," ,FAIL, ,clone, "$reason"
"$RECORDS" --db "$OUT/line.db" report --html "$OUT/line.html" >/dev/null 2>&1
check clone-page-total expect_line "$(cat "$OUT/line.html" 2>/dev/null)" 'data-total="fail" data-value="1"'
check clone-page-failures expect_row "$(sed -n '/<table data-table="failures"/,/<\/table>/p' "$OUT/line.html" 2>/dev/null)" \
  'data-check="clone"' "$reason"

# A stick board of that identity too, with a fourth UUID: its own stick knows no earlier board
# of it, the server does. The server's FAIL clone is the board's verdict, on its screen and in
# the line its stick keeps; the stick imported on its own lists that line among the failures.
net_boot x64 stick-clone "$PORT" -drive if=none,id=stick,format=raw,file="$OUT/stick.img" \
  -device qemu-xhci -device usb-storage,drive=stick,removable=on $(board NET-REV-1 NET-CLONE-0001 $UUID_D)
expect_net_run stick-clone NET-CLONE-0001 "FAIL 0x0" "The line server answered 201: FAIL clone: NET-CLONE-0001 was recorded at"
check stick-clone-stored expect_stored NET-CLONE-0001 3
check stick-clone-record expect_record "$OUT/stick.img$PART" 2 FAIL "$(result_status "$OUT/stick-clone.log")" NET-REV-1 \
  NET-CLONE-0001 $UUID_D clone
check stick-clone-first-record-kept expect_record_line "$OUT/stick.img$PART" 2 PASS 0x0 NET-REV-1 NET-STICK-0001 $UUID_A ok
clone_time=$(tail -1 "$OUT/BOARDS.TSV" | cut -f1)
check stick-clone-import expect_line "$("$RECORDS" --db "$OUT/stick.db" import "$OUT/stick.img" 2>&1)" \
  "$OUT/stick.img: 2 lines, 2 new, 0 torn"
failed=$("$RECORDS" --db "$OUT/stick.db" failures 2>&1)
check stick-clone-failures-gate test $? -eq 1
check stick-clone-failures-listed expect_row "$failed" clone "$clone_time"

# A wrong token: FAIL, and nothing stored.
mkdir -p "$OUT/tftp-wrong"
cp "$EFI/BoardIdStick.efi" "$OUT/tftp-wrong/BOOTX64.EFI"
choices "$OUT/tftp-wrong/BOARDID.CFG" "countdown = 0" "fail-seconds = 0" "record-url = $RECORD_URL" "token = not-the-line-token"
NET_NETDEV="tftp=$OUT/tftp-wrong,bootfile=BOOTX64.EFI" net_boot x64 wrong-token "$PORT" $(board NET-REV-1 NET-TOKEN-0001 $UUID_A)
expect_net_run wrong-token NET-TOKEN-0001 "FAIL 0x0" "The line server answered 401: wrong token"
check wrong-token-nothing-stored expect_stored NET-TOKEN-0001 0

# The server down: FAIL within the bounded time, and the board powers off.
NET_NETDEV=$PXE_X64 net_boot x64 server-down "$(free_port)" $(board NET-REV-1 NET-DOWN-0001 $UUID_A)
expect_net_run server-down NET-DOWN-0001 "FAIL 0x0" "The line server did not answer: $RECORD_URL"
check server-down-bounded bash -c '[[ $1 != "?" ]] && python3 -c "import sys; sys.exit(0 if $1 < 20 else 1)"' _ "$IMAGE_SECONDS"
check server-down-nothing-stored expect_stored NET-DOWN-0001 0

stop_server
summary
