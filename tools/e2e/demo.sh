#!/usr/bin/env bash
# The demo: builds the stick (tools/stick/make-stick.sh), boots it on OVMF (x86-64) or AAVMF
# (AArch64) in QEMU with a sample board, as a board's firmware does with no shell and no key
# pressed, then shows the console and what landed on the stick: SN.txt, PN.txt and BOARDS.TSV.
#
#   ARCH=x64|aa64 VERSION=... SERIAL=... UUID=... tools/e2e/demo.sh
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ARCH=${ARCH:-x64}
VERSION=${VERSION:-Rev 1.02}
SERIAL=${SERIAL:-SN-2026-000417}
UUID=${UUID:-4c4c4544-0033-1010-8044-b4c04f4e3332}
SUITE=demo
case $ARCH in
  x64) OUT=$ROOT/build/demo FIRMWARE=OVMF ;;
  aa64) OUT=$ROOT/build/demo/aa64 FIRMWARE=AAVMF ;;
  *)
    echo "demo: ARCH is x64 or aa64, not '$ARCH'"
    exit 2
    ;;
esac
. "$ROOT/tools/e2e/lib.sh"
mkdir -p "$OUT"
"$ROOT/tools/stick/make-stick.sh" "$ROOT/build/efi" "$OUT/stick.img" >/dev/null || exit 1

# QEMU's -smbios option takes commas doubled inside a value.
esc() { printf '%s' "${1//,/,,}"; }
echo "Booting $FIRMWARE in QEMU (software emulation, 10 to 20 s) from the stick, with Base Board version '$VERSION', serial '$SERIAL', System UUID $UUID..."
boot_stick "$ARCH" stick -smbios "type=1,uuid=$UUID" \
  -smbios "type=2,manufacturer=BoardId Demo,product=Sample Board,version=$(esc "$VERSION"),serial=$(esc "$SERIAL")" >/dev/null
echo "The board ran $BOOT_SECONDS s from power-on to its end ($BOOT_END)."

echo
echo "---- console, from the stick's start ----"
sed -n '/starting Boot.*USB/,$p' "$OUT/stick.log" | grep -v '^BdsDxe:'
for name in SN.txt PN.txt BOARDS.TSV; do
  if get "$OUT/stick.img$PART" "/$name" "$OUT/$name"; then
    echo "---- $name ($(stat -c %s "$OUT/$name") bytes) ----"
    if [[ $name == *.TSV ]]; then cat "$OUT/$name"; else od -A d -c "$OUT/$name"; fi
  else
    echo "---- $name: not on the stick ----"
  fi
done
