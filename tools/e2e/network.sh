#!/usr/bin/env bash
# End-to-end suite of the network line: boards boot BoardIdStick.efi from the line server (PXE on
# OVMF and AAVMF, HTTP boot on OVMF) or from a stick that names a record URL, on Debian's firmware
# in QEMU, and post their record line to a line server on this machine's loopback; the suite
# checks the screen, the power-off and what the server stored.
#
#   tools/e2e/network.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# Every QEMU has one NIC on `-netdev user,restrict=on`: the guest reaches nothing but QEMU's own
# DHCP and TFTP and one guestfwd rule, 10.0.2.100:8080, whose `cmd:` runs tools/e2e/relay.py for
# each connection the guest opens, a fresh connection to the server on 127.0.0.1 (a `tcp:` rule
# would funnel every guest connection into the one host connection it opens when QEMU starts).
# The server listens on 127.0.0.1 only: `boardid-records serve` once this tree has it, until then
# tools/e2e/lineserver.py, which answers as the line's contract says.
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
NET_TIMEOUT=${NET_TIMEOUT:-120}
TOKEN=line-token-$RANDOM$RANDOM
GUEST_SERVER=10.0.2.100:8080
RECORD_URL=http://$GUEST_SERVER/boards

# ---- the line server -----------------------------------------------------------------------------

SERVER_PID=""
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  SERVER_PID=""
}
trap stop_server EXIT

# start_server: the line server on 127.0.0.1, its port in PORT, its records in $OUT/store.
start_server() {
  rm -f "$OUT/port"
  python3 "$ROOT/tools/e2e/lineserver.py" --port-file "$OUT/port" --store "$OUT/store" --token "$TOKEN" \
    --images "$OUT/boot" --station qemu &
  SERVER_PID=$!
  for _ in $(seq 50); do
    [[ -s $OUT/port ]] && break
    sleep 0.1
  done
  [[ -s $OUT/port ]] || { echo "$SUITE: the line server did not start"; exit 2; }
  PORT=$(cat "$OUT/port")
}

# A port of 127.0.0.1 where nothing listens: the server down.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# stored SERIAL: the server's stored lines of the board with that serial, with their verdicts.
stored() { grep -F $'\t'"$1"$'\t' "$OUT/store" 2>/dev/null; }

# ---- one board ---------------------------------------------------------------------------------

# net_boot FIRMWARE NAME PORT [qemu options...]: one boot of OVMF (x64) or AAVMF (aa64) with the
# NIC, whose guestfwd relays to 127.0.0.1:PORT, NET_NETDEV naming what else the user network
# offers (tftp=, bootfile=). The console, each line timestamped, goes to $OUT/NAME.ts, its text
# to $OUT/NAME.log. BOOT_END is power-off, exit, timeout or qemu-error; BOOT_SECONDS and
# IMAGE_SECONDS the times.
net_boot() {
  local firmware=$1 name=$2 port=$3
  shift 3
  local machine code vars
  case $firmware in
    x64) machine=(qemu-system-x86_64 -machine q35,accel=tcg -m 256) code=$OVMF_CODE vars=$OVMF_VARS ;;
    aa64) machine=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512) code=$AAVMF_CODE vars=$AAVMF_VARS ;;
  esac
  cp "$vars" "$OUT/$name.vars.fd"
  local netdev="user,id=net0,restrict=on${NET_NETDEV:+,$NET_NETDEV}"
  netdev+=",guestfwd=tcp:$GUEST_SERVER-cmd:python3 $ROOT/tools/e2e/relay.py $port"
  rm -f "$OUT/$name.qemu.log"
  local started rc
  started=$(date +%s.%N)
  timeout "$NET_TIMEOUT" "${machine[@]}" -nographic -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$OUT/$name.vars.fd" \
    -netdev "$netdev" -device virtio-net-pci,netdev=net0,romfile= \
    -fw_cfg name=opt/org.tianocore/IPv6Support,string=no \
    -trace qemu_system_shutdown_request -D "$OUT/$name.qemu.log" "$@" </dev/null 2>&1 |
    perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.3f %s", time, $_' >"$OUT/$name.ts"
  rc=${PIPESTATUS[0]}
  BOOT_SECONDS=$(python3 -c "import sys; print('%.1f' % ($(date +%s.%N) - $started))")
  sed -e 's/^[0-9.]* //' "$OUT/$name.ts" | console_text /dev/stdin >"$OUT/$name.log"
  boot_end "$name" "$rc"
  local start result
  start=$(grep -a -m1 'BdsDxe: starting' "$OUT/$name.ts" | cut -d' ' -f1)
  result=$(grep -a -m1 'BOARDID RESULT' "$OUT/$name.ts" | cut -d' ' -f1)
  IMAGE_SECONDS=$([[ -n $start && -n $result ]] && python3 -c "print('%.2f' % ($result - $start))" || echo "?")
  echo "boot $name: power-on to power-off $BOOT_SECONDS s, image start to result $IMAGE_SECONDS s ($BOOT_END)"
}

# board VERSION SERIAL UUID: the QEMU options of a board with these strings.
board() { echo -smbios "type=1,uuid=$3" -smbios "type=2,manufacturer=BoardId,product=Net-E2E,version=$1,serial=$2"; }

# choices FILE LINE...: the line's BOARDID.CFG, one line each.
choices() {
  local file=$1
  shift
  printf '%s\n' "$@" >"$file"
}

expect_powered_off() { [[ $BOOT_END == power-off ]] || { echo "  the boot ended: $BOOT_END"; return 1; }; }

# expect_stored SERIAL COUNT VERDICT: the server holds COUNT lines of that serial, the last with VERDICT.
expect_stored() {
  local lines
  lines=$(stored "$1")
  [[ $(grep -c . <<<"$lines") -eq $2 || ($2 -eq 0 && -z $lines) ]] || { echo "  stored: $lines"; return 1; }
  [[ $2 -eq 0 ]] || [[ $(tail -1 <<<"$lines" | cut -f9) == "$3"* ]] || { echo "  stored: $lines"; return 1; }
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

start_server
cp "$EFI/BoardIdStick.efi" "$OUT/tftp/BOOTX64.EFI"
cp "$EFI/aa64/BoardIdStick.efi" "$OUT/tftp/BOOTAA64.EFI"
cp "$EFI/BoardIdStick.efi" "$OUT/boot/BOOTX64.EFI"
choices "$OUT/tftp/BOARDID.CFG" "countdown = 0" "record-url = $RECORD_URL" "token = $TOKEN"
choices "$OUT/boot/BOARDID.CFG" "countdown = 0" "token = $TOKEN"
PXE_X64="tftp=$OUT/tftp,bootfile=BOOTX64.EFI"

# ---- scenarios ---------------------------------------------------------------------------------

# OVMF, PXE: the choices by TFTP beside the boot file, the record to the server, powered off.
NET_NETDEV=$PXE_X64 net_boot x64 ovmf-pxe "$PORT" $(board NET-REV-1 NET-PXE-0001 $UUID_A)
expect_net_run ovmf-pxe NET-PXE-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-pxe-stored expect_stored NET-PXE-0001 1 "PASS ok"

# OVMF, HTTP boot (no PXE, no IPv6 first): the choices beside the image's URL, the record to its
# server's /boards.
NET_NETDEV="bootfile=http://$GUEST_SERVER/boot/BOOTX64.EFI" net_boot x64 ovmf-http "$PORT" \
  -fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=no $(board NET-REV-1 NET-HTTP-0001 $UUID_A)
expect_net_run ovmf-http NET-HTTP-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-http-stored expect_stored NET-HTTP-0001 1 "PASS ok"

# AAVMF, PXE.
NET_NETDEV="tftp=$OUT/tftp,bootfile=BOOTAA64.EFI" net_boot aa64 aavmf-pxe "$PORT" $(board NET-REV-1 NET-AA64-0001 $UUID_A)
expect_net_run aavmf-pxe NET-AA64-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check aavmf-pxe-stored expect_stored NET-AA64-0001 1 "PASS ok"

# OVMF from a stick whose choices name the record URL: the board brings its NIC up by DHCP, and
# its line is on the stick and on the server.
"$ROOT/tools/stick/make-stick.sh" "$EFI" "$OUT/stick.img" >/dev/null || exit 2
choices "$OUT/stick.cfg" "countdown = 0" "record-url = $RECORD_URL" "token = $TOKEN"
put "$OUT/stick.img$PART" "$OUT/stick.cfg" /BOARDID.CFG
net_boot x64 ovmf-stick "$PORT" -drive if=none,id=stick,format=raw,file="$OUT/stick.img" \
  -device qemu-xhci -device usb-storage,drive=stick,removable=on $(board NET-REV-1 NET-STICK-0001 $UUID_A)
expect_net_run ovmf-stick NET-STICK-0001 "PASS 0x0" "The line server answered 201: PASS ok"
check ovmf-stick-stored expect_stored NET-STICK-0001 1 "PASS ok"
check ovmf-stick-record expect_record "$OUT/stick.img$PART" 1 PASS 0x0 NET-REV-1 NET-STICK-0001 $UUID_A ok
check ovmf-stick-same-line bash -c '[[ "$(tail -1 "$1")" == "$(grep -F NET-STICK-0001 "$2" | cut -f1-8)" ]]' _ \
  "$OUT/BOARDS.TSV" "$OUT/store"

# One identity on two boards with different UUIDs, each its own station: the second is a clone,
# FAIL on its screen, and the server names where the first was recorded.
NET_NETDEV=$PXE_X64 net_boot x64 clone-first "$PORT" $(board NET-REV-1 NET-CLONE-0001 $UUID_B)
expect_net_run clone-first NET-CLONE-0001 "PASS 0x0" "The line server answered 201: PASS ok"
NET_NETDEV=$PXE_X64 net_boot x64 clone-second "$PORT" $(board NET-REV-1 NET-CLONE-0001 $UUID_C)
expect_net_run clone-second NET-CLONE-0001 "FAIL 0x0" "The line server answered 201: FAIL clone: NET-CLONE-0001 was recorded at"
check clone-stored expect_stored NET-CLONE-0001 2 "FAIL clone"

# A wrong token: FAIL, and nothing stored.
mkdir -p "$OUT/tftp-wrong"
cp "$OUT/tftp/BOOTX64.EFI" "$OUT/tftp-wrong/"
choices "$OUT/tftp-wrong/BOARDID.CFG" "countdown = 0" "record-url = $RECORD_URL" "token = not-the-line-token"
NET_NETDEV="tftp=$OUT/tftp-wrong,bootfile=BOOTX64.EFI" net_boot x64 wrong-token "$PORT" $(board NET-REV-1 NET-TOKEN-0001 $UUID_A)
expect_net_run wrong-token NET-TOKEN-0001 "FAIL 0x0" "The line server answered 401: wrong token"
check wrong-token-nothing-stored expect_stored NET-TOKEN-0001 0 ""

# The server down: FAIL within the bounded time, and the board powers off.
NET_NETDEV=$PXE_X64 net_boot x64 server-down "$(free_port)" $(board NET-REV-1 NET-DOWN-0001 $UUID_A)
expect_net_run server-down NET-DOWN-0001 "FAIL 0x0" "The line server did not answer: $RECORD_URL"
check server-down-bounded bash -c '[[ $1 != "?" ]] && python3 -c "import sys; sys.exit(0 if $1 < 20 else 1)"' _ "$IMAGE_SECONDS"
check server-down-nothing-stored expect_stored NET-DOWN-0001 0 ""

stop_server
summary
