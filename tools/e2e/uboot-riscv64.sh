#!/usr/bin/env bash
# End-to-end suite on RISC-V: Debian's U-Boot (qemu-riscv64_smode) on OpenSBI boots a stick by
# itself in QEMU (software emulation, the virt machine, no network) and starts
# \EFI\BOOT\BOOTRISCV64.EFI from it, the image our ELF-to-PE converter made. The console and the
# files on the stick (read back with mtools) are checked.
#
#   tools/e2e/uboot-riscv64.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# The RISC-V images are those of BUILD_EFI_DIR/riscv64. Each boot ends when the machine powers
# off or resets (-no-reboot makes either one QEMU's end) or when U-Boot, with nothing left to
# boot, waits at its prompt; it has its own timeout. A scenario's outcome is printed as
# "PASS name" or "FAIL name".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e-riscv64}
OPENSBI=${OPENSBI:-/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin}
UBOOT=${UBOOT_RISCV64:-/usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-180}
IMAGE=$EFI/riscv64/BoardIdStick.efi

passes=0
failures=0

for tool in qemu-system-riscv64 mcopy mmd mkfs.fat sfdisk; do
  command -v "$tool" >/dev/null || { echo "e2e-riscv64: $tool is missing (qemu-system-misc, mtools, dosfstools, fdisk)"; exit 2; }
done
for file in "$OPENSBI" "$UBOOT" "$IMAGE"; do
  [[ -f $file ]] || { echo "e2e-riscv64: $file is missing (opensbi, u-boot-qemu, make build)"; exit 2; }
done

rm -rf "$OUT"
mkdir -p "$OUT"

# ---- helpers -----------------------------------------------------------------------------------

# The FAT partition of a stick starts 1 MiB in; mtools reaches it as IMAGE@@1M.
PART_OFFSET=1M

# new_stick IMAGE EFI: a 64 MiB disk with an MBR partition table and one FAT partition (type EF,
# EFI system) holding EFI as \EFI\BOOT\BOOTRISCV64.EFI: what U-Boot looks for on removable media.
new_stick() {
  rm -f "$1"
  truncate -s 64M "$1"
  echo 'start=2048, type=ef' | sfdisk -q "$1"
  mkfs.fat -F 32 -n BOARDID --offset 2048 "$1" >/dev/null 2>&1
  mmd -i "$1@@$PART_OFFSET" ::/EFI ::/EFI/BOOT
  mcopy -i "$1@@$PART_OFFSET" "$2" ::/EFI/BOOT/BOOTRISCV64.EFI
}

# on_stick IMAGE PATH: the file exists on the stick's partition.
on_stick() { mdir -i "$1@@$PART_OFFSET" "::$2" >/dev/null 2>&1; }

# boot NAME STICK: boots U-Boot on OpenSBI with STICK as a virtio disk. The console goes to
# $OUT/NAME.log with the terminal escape sequences removed; $ENDED says how the boot ended:
# off (QEMU ended by itself), prompt (U-Boot waits for a command) or timeout.
boot() {
  local name=$1 stick=$2 started=$SECONDS
  qemu-system-riscv64 -machine virt,accel=tcg -m 256 -smp 1 -nographic -no-reboot -nic none \
    -bios "$OPENSBI" -kernel "$UBOOT" -drive if=virtio,format=raw,file="$stick" \
    </dev/null >"$OUT/$name.raw.log" 2>&1 &
  local qemu=$!
  ENDED=off
  while kill -0 "$qemu" 2>/dev/null; do
    if ((SECONDS - started >= BOOT_TIMEOUT)); then
      ENDED=timeout
      break
    fi
    if [[ $(tail -c 3 "$OUT/$name.raw.log") == "=> " ]]; then
      ENDED=prompt
      break
    fi
    sleep 1
  done
  [[ $ENDED == off ]] || kill "$qemu" 2>/dev/null
  wait "$qemu"
  sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g' "$OUT/$name.raw.log" >"$OUT/$name.log"
  echo "boot $name: $((SECONDS - started)) s, ended: $ENDED"
}

check() {
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passes=$((passes + 1))
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}

expect_line() { # expect_line FILE PATTERN: a line of FILE holds the fixed string PATTERN
  grep -qF -- "$2" "$1" || { echo "  no line with: $2"; return 1; }
}

no_line() { # no_line FILE PATTERN: no line of FILE holds the fixed string PATTERN
  ! grep -F -- "$2" "$1" | sed 's/^/  unexpected: /' | grep .
}

no_files() { # no_files STICK: BoardId wrote nothing there
  local file status=0
  for file in SN.txt PN.txt BOARDS.TSV; do
    if on_stick "$1" "/$file"; then
      echo "  /$file was written"
      status=1
    fi
  done
  return $status
}

ended() { [[ $ENDED == "$1" ]] || { echo "  ended: $ENDED, expected $1"; return 1; }; }

# u16/u32 FILE OFFSET: the little-endian value at OFFSET.
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

# put_u16 FILE OFFSET VALUE: writes a little-endian 16-bit value in place.
put_u16() { printf "$(printf '\\x%02x\\x%02x' $(($3 & 0xFF)) $(($3 >> 8)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# reloc_table FILE: the file offset of the base relocation table (the section at the base
# relocation directory's address) and the table's size, read at the PE layout's offsets.
reloc_table() {
  local pe optional sections count rva size index header
  pe=$(u32 "$1" 60)
  count=$(($(u32 "$1" $((pe + 4))) >> 16))
  optional=$((pe + 24))
  sections=$((optional + 240))
  rva=$(u32 "$1" $((optional + 112 + 5 * 8)))
  size=$(u32 "$1" $((optional + 112 + 5 * 8 + 4)))
  for ((index = 0; index < count; index++)); do
    header=$((sections + 40 * index))
    if [[ $(u32 "$1" $((header + 12))) == "$rva" ]]; then
      echo "$(u32 "$1" $((header + 20))) $size"
      return
    fi
  done
}

# ---- the stick: the one image boots by itself ---------------------------------------------------

# U-Boot finds the stick's partition, finds no boot option and starts the removable-media path.
scenario_stick() {
  local stick=$OUT/stick.img log=$OUT/stick.log
  new_stick "$stick" "$IMAGE"
  boot stick "$stick"
  check stick-found expect_line "$log" "Found EFI removable media binary efi/boot/bootriscv64.efi"
  check stick-started expect_line "$log" "Booting /efi\\boot\\bootriscv64.efi"
  check stick-loaded no_line "$log" "Loading image failed"
  check stick-runs expect_line "$log" "InitShellApp: Application not started from Shell"
  check stick-no-trap no_line "$log" "Unhandled exception"
  check stick-ended ended prompt
}

# ---- a damaged image ---------------------------------------------------------------------------

# The last entry of the base relocation table made one of a type no loader knows (15): the
# firmware refuses the image before a line of it runs, and nothing is written.
scenario_bad_relocation() {
  local image=$OUT/bad-relocation.efi stick=$OUT/bad-relocation.img log=$OUT/bad-relocation.log
  cp "$IMAGE" "$image"
  local offset size last
  read -r offset size <<<"$(reloc_table "$image")"
  [[ -n ${offset:-} ]] || { check bad-relocation-table false; return; }
  last=$((offset + size - 2))
  put_u16 "$image" "$last" $((0xF000 | ($(u16 "$image" "$last") & 0xFFF)))
  new_stick "$stick" "$image"
  boot bad-relocation "$stick"
  check bad-relocation-started expect_line "$log" "Booting /efi\\boot\\bootriscv64.efi"
  check bad-relocation-refused expect_line "$log" "Loading image failed"
  check bad-relocation-never-ran no_line "$log" "InitShellApp"
  check bad-relocation-no-files no_files "$stick"
}

scenario_stick
scenario_bad_relocation

echo "e2e-riscv64: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
