#!/usr/bin/env bash
# `make demo-net` run as a newcomer runs it, and what it printed checked; then the demo's own faults: a board that never boots, and the demo stopped midway, each leaving no server behind.
#
#   tools/e2e/demo-net-check.sh [OUT_DIR]
#
# Two boots in all (the board and its clone); the fault runs stop their boots within seconds.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${1:-$ROOT/build/demo-net-check}
SUITE=demo-net-check
. "$ROOT/tools/e2e/lib.sh"

RECORDS=$ROOT/build/host/boardid-records
need_built "make efi" "$ROOT/build/efi/BoardIdStick.efi" "$ROOT/build/efi/aa64/BoardIdStick.efi" \
  "$ROOT/build/efi/riscv64/BoardIdStick.efi"
need_built "make host" "$RECORDS"
need_tools "qemu-system-x86, python3, perl" qemu-system-x86_64 python3 perl
need_files "ovmf" "$OVMF_CODE" "$OVMF_VARS"
rm -rf "$OUT"
mkdir -p "$OUT"

# listening PORT: something takes connections on 127.0.0.1:PORT.
listening() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)' "$1" 2>/dev/null; }
# demo_port TEXT: the server's port, from the demo's line that names the server's command.
demo_port() { sed -n 's/^The line server: .* --listen 127\.0\.0\.1:\([0-9]*\) .*/\1/p' <<<"$1"; }
expect_stopped() { [[ -n $1 ]] && ! listening "$1" || { echo "  port '$1': still listening (or none printed)"; return 1; }; }
expect_status() { [[ $1 == "$2" ]] || { echo "  status $1, expected $2"; return 1; }; }

# ---- make demo-net, as the README gives it ---------------------------------------------------

# A serial of this run (the database is fresh each time: a clone of an earlier run would be
# invisible), and a version with a comma, which QEMU's -smbios takes doubled.
SERIAL=SN-CHECK-$RANDOM$RANDOM
VERSION='Rev C, 2'
# A make of its own, not a job of the make that may have started this test.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$ROOT" demo-net SERIAL="$SERIAL" VERSION="$VERSION" \
  >"$OUT/make.log" 2>&1
status=$?
log=$(cat "$OUT/make.log")
sed 's/^/  | /' "$OUT/make.log"
UUID=4C4C4544-0033-1010-8044-B4C04F4E3332
CLONE_UUID=6B29FC40-CA47-1067-B31D-00DD010662DA
DEMO=$ROOT/build/demo-net

check make-status expect_status "$status" 0
check board-strings expect_line "$log" "      Serial Number string ............................... '$SERIAL'"
check board-version expect_line "$log" "      Version string ..................................... '$VERSION'"
check board-http-boot expect_line "$log" "URI: http://10.0.2.100:8080/boot/BOOTX64.EFI"
check board-answer expect_line "$log" "The line server answered 201: PASS ok"
check board-result expect_line "$log" "BOARDID RESULT PASS 0x0"
check server-boot-image expect_row "$log" "127.0.0.1 GET /boot/BOOTX64.EFI 200"
check server-choices expect_row "$log" "127.0.0.1 GET /boot/BOARDID.CFG 200"
check server-post expect_row "$log" "127.0.0.1 POST /boards 201 PASS ok"
check boards-shown expect_row "$log" "$SERIAL" "$UUID" PASS ok
check export-shown expect_row "$log" ",PASS,0x0,\"$VERSION\",$SERIAL,$UUID,ok," "http 127.0.0.1"
check clone-answer expect_line "$log" "The line server answered 201: FAIL clone: $SERIAL was recorded at"
check clone-result expect_line "$log" "BOARDID RESULT FAIL 0x0"
check clone-boards-shown expect_row "$log" "$SERIAL" "$CLONE_UUID" FAIL clone
check demo-verdict expect_line "$log" "demo-net: the board PASS, its line in build/demo-net/line.db, its clone FAIL clone; the line server stopped."
check token-mode expect_status "$(stat -c %a "$DEMO/line.token" 2>&1)" 600
check token-not-shown expect_no_line "$log" "$(head -1 "$DEMO/line.token" 2>/dev/null || echo no-token-file)"
check database-lines expect_status "$("$RECORDS" --db "$DEMO/line.db" export --csv 2>&1 | grep -cF ",$SERIAL,")" 2
check database-clone expect_row "$("$RECORDS" --db "$DEMO/line.db" boards 2>&1)" "$SERIAL" "$CLONE_UUID" FAIL clone
check server-stopped expect_stopped "$(demo_port "$log")"

# ---- a board that never boots: the demo fails, and stops its server ---------------------------

NET_TIMEOUT=2 BOOT_STARTS=1 "$ROOT/tools/e2e/demo-net.sh" "$ROOT/build/netboot" "$OUT/no-boot" >"$OUT/no-boot.log" 2>&1
status=$?
log=$(cat "$OUT/no-boot.log")
check no-boot-status expect_status "$status" 1
check no-boot-named expect_line "$log" "demo-net: the board did not pass"
check no-boot-clone-named expect_line "$log" "demo-net: the clone did not fail"
check no-boot-server-stopped expect_stopped "$(demo_port "$log")"

# ---- the demo stopped (SIGTERM) while its board boots: no server left -------------------------

NET_TIMEOUT=3 BOOT_STARTS=1 "$ROOT/tools/e2e/demo-net.sh" "$ROOT/build/netboot" "$OUT/stopped" >"$OUT/stopped.log" 2>&1 &
demo=$!
for _ in $(seq 100); do
  [[ -e $OUT/stopped/board.ts ]] && break
  sleep 0.1
done
kill -TERM "$demo"
wait "$demo"
status=$?
check stopped-status expect_status "$status" 143
check stopped-server-stopped expect_stopped "$(demo_port "$(cat "$OUT/stopped.log")")"

summary
