#!/usr/bin/env bash
# The demo: boots OVMF (x86-64) or AAVMF (AArch64) in QEMU with a sample board, runs BoardId
# through ShellBridge from the UEFI Shell, then shows the console output and the bytes of both
# files it wrote.
#
#   ARCH=x64|aa64 VERSION=... SERIAL=... tools/e2e/demo.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ARCH=${ARCH:-x64}
VERSION=${VERSION:-Rev 1.02}
SERIAL=${SERIAL:-SN-2026-000417}
case $ARCH in
  x64)
    EFI=$ROOT/build/efi
    OUT=$ROOT/build/demo
    FIRMWARE=OVMF
    MACHINE=(qemu-system-x86_64 -machine q35,accel=tcg -m 256)
    CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
    VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
    ;;
  aa64)
    EFI=$ROOT/build/efi/aa64
    OUT=$ROOT/build/demo/aa64
    FIRMWARE=AAVMF
    MACHINE=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512)
    CODE=/usr/share/AAVMF/AAVMF_CODE.fd
    VARS=/usr/share/AAVMF/AAVMF_VARS.fd
    ;;
  *)
    echo "demo: ARCH is x64 or aa64, not '$ARCH'"
    exit 2
    ;;
esac
mkdir -p "$OUT"
rm -f "$OUT/disk.img"
mkfs.fat -C -n BOARDID "$OUT/disk.img" 8192 >/dev/null
mcopy -i "$OUT/disk.img" "$EFI/BoardId.efi" "$EFI/ShellBridge.efi" ::/
printf 'fs0:\r\nShellBridge.efi BoardId.efi\r\necho BoardId status: %%lasterror%%\r\nreset -s\r\n' >"$OUT/startup.nsh"
mcopy -i "$OUT/disk.img" "$OUT/startup.nsh" ::/
cp "$VARS" "$OUT/vars.fd"

# QEMU's -smbios option takes commas doubled inside a value.
esc() { printf '%s' "${1//,/,,}"; }
echo "Booting $FIRMWARE in QEMU (software emulation, 10 to 20 s) with Base Board version '$VERSION', serial '$SERIAL'..."
timeout 180 "${MACHINE[@]}" -nographic -no-reboot -net none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$CODE" \
  -drive if=pflash,format=raw,unit=1,file="$OUT/vars.fd" \
  -drive if=virtio,format=raw,file="$OUT/disk.img" \
  -smbios "type=2,manufacturer=BoardId Demo,product=Sample Board,version=$(esc "$VERSION"),serial=$(esc "$SERIAL")" \
  </dev/null 2>&1 | sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g' >"$OUT/console.log"

echo
echo "---- UEFI Shell console ----"
sed -n '/ShellBridge.efi BoardId.efi/,/^BoardId status/p' "$OUT/console.log"
for name in SN.txt PN.txt; do
  mcopy -o -i "$OUT/disk.img" "::/$name" "$OUT/$name"
  echo "---- $name ($(stat -c %s "$OUT/$name") bytes) ----"
  od -A d -c "$OUT/$name"
done
