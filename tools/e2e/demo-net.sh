#!/usr/bin/env bash
# The network line's demo: the line server on this machine's loopback, a sample board HTTP-booted from it on OVMF in QEMU, its line in the database, then a clone of it.
#
#   VERSION=... SERIAL=... UUID=... CLONE_UUID=... tools/e2e/demo-net.sh [NETBOOT_DIR] [OUT_DIR]
#
# The server, `boardid-records serve` ($RECORDS, build/host), listens on 127.0.0.1 (a free port)
# with a fresh token (mode 0600) and a fresh SQLite database in OUT_DIR (build/demo-net), and
# serves NETBOOT_DIR (build/netboot, `make netboot`) as the line does. The board boots by UEFI
# HTTP boot: everything it fetches (BOOTX64.EFI, BOARDID.CFG) and its post come from and go to
# the server, through the guestfwd relay of lib.sh; PXE and IPv6 are off, so OVMF tries HTTP
# boot first. A second board with the same serial and another System UUID is then judged a
# clone by the server. The server is stopped when the demo ends, however it ends.
#
# Status 0 when the board passed, its line is in the database and the clone failed as a clone;
# else 1 and a line naming what did not happen.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
IMAGES=${1:-$ROOT/build/netboot}
OUT=${2:-$ROOT/build/demo-net}
VERSION=${VERSION:-Rev 1.02}
SERIAL=${SERIAL:-SN-2026-000417}
UUID=${UUID:-4c4c4544-0033-1010-8044-b4c04f4e3332}
CLONE_UUID=${CLONE_UUID:-6b29fc40-ca47-1067-b31d-00dd010662da}
RECORDS=${RECORDS:-$ROOT/build/host/boardid-records}
SUITE=demo-net
. "$ROOT/tools/e2e/lib.sh"

need_built "make netboot" "$IMAGES/BOOTX64.EFI" "$IMAGES/BOARDID.CFG" "$RECORDS"
need_tools "qemu-system-x86, python3, perl" qemu-system-x86_64 python3 perl
need_files "ovmf" "$OVMF_CODE" "$OVMF_VARS"

rm -rf "$OUT"
mkdir -p "$OUT" || exit 2
DB=$OUT/line.db
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
(umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$OUT/line.token" && echo >>"$OUT/line.token") || exit 2
start_server "$DB" "$OUT/line.token" --images "$IMAGES"
# Relative to the tree, as a newcomer types them.
rel() { realpath --relative-to="$PWD" "$1"; }
echo "The line server: $(rel "$RECORDS") --db $(rel "$DB") serve --listen 127.0.0.1:$PORT --token-file $(rel "$OUT/line.token") --images $(rel "$IMAGES")"

# QEMU's -smbios option takes commas doubled inside a value.
esc() { printf '%s' "${1//,/,,}"; }

# http_boot NAME UUID: one board HTTP-booted from the server; the boot's times on one line.
http_boot() {
  NET_NETDEV="bootfile=http://$GUEST_SERVER/boot/BOOTX64.EFI" net_boot x64 "$1" "$PORT" \
    -fw_cfg name=opt/org.tianocore/IPv4PXESupport,string=no -smbios "type=1,uuid=$2" \
    -smbios "type=2,manufacturer=BoardId Demo,product=Sample Board,version=$(esc "$VERSION"),serial=$(esc "$SERIAL")" |
    sed 's/^boot [^:]*: /The board ran: /'
}

# console NAME: the board's console from the firmware's HTTP boot on, its download's progress
# folded into its end, the boot manager's lines without their device paths.
console() {
  sed -n '/^>>Start HTTP Boot/,$p' "$OUT/$1.log" | sed -E 's/(Downloading\.\.\.[0-9]+%  )*Downloading\.\.\.100%/Downloading...100%\n/' |
    grep -v '^BdsDxe: loading' | sed -E 's/^(BdsDxe: starting [^"]*"[^"]*").*/\1/'
}

# records VERB...: the records tool on the demo's database, its command line shown first.
records() {
  echo "---- $(rel "$RECORDS") --db $(rel "$DB") $* ----"
  "$RECORDS" --db "$DB" "$@"
}

faults=()
fault() { faults+=("$1"); }

echo "Booting OVMF in QEMU (software emulation, 10 to 30 s) by HTTP boot from the line server (10.0.2.100:8080 in the guest), with Base Board version '$VERSION', serial '$SERIAL', System UUID $UUID..."
http_boot board "$UUID"
echo
echo "---- the board's console, from its HTTP boot ----"
console board
grep -qx 'BOARDID RESULT PASS 0x0' "$OUT/board.log" || fault "the board did not pass"
echo "---- the line server's log ----"
cat "$OUT/server.log"
records boards
records export --csv
"$RECORDS" --db "$DB" export --csv 2>/dev/null | grep -qiF -- ",$UUID," || fault "the board's line is not in the database"

echo
echo "A clone: a second board with the same serial '$SERIAL' and another System UUID, $CLONE_UUID..."
http_boot clone "$CLONE_UUID"
echo "---- the clone's console, its end ----"
console clone | sed -n '/^The line server/,$p'
grep -qF 'The line server answered 201: FAIL clone: ' "$OUT/clone.log" || fault "the server did not answer the clone FAIL clone"
grep -q '^BOARDID RESULT FAIL ' "$OUT/clone.log" || fault "the clone did not fail"
records boards
"$RECORDS" --db "$DB" boards 2>/dev/null | grep -iF -- "$CLONE_UUID" | grep -qw clone || fault "the clone's line is not FAIL clone in the database"

stop_server
echo
if ((${#faults[@]} == 0)); then
  echo "demo-net: the board PASS, its line in $(rel "$DB"), its clone FAIL clone; the line server stopped."
else
  printf 'demo-net: %s\n' "${faults[@]}"
  exit 1
fi
