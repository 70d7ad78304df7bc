#!/usr/bin/env bash
# The stick: a disk image that dd puts on a USB stick. One FAT partition holds BoardId at the
# removable-media boot paths (\EFI\BOOT\BOOT<arch>.EFI), so that a board's firmware starts it by
# itself, with or without a shell, and BoardId keeps its record (BOARDS.TSV) on the stick.
#
#   tools/stick/make-stick.sh [BUILD_EFI_DIR] [IMAGE]
#
# SIGN_KEY=KEY.pem SIGN_CERT=CERT.pem sign every boot image with sbsign and check it with
# sbverify, for boards with Secure Boot on. Any fault ends the run with one line "stick: ..." and
# status 1, and IMAGE is left as it was (a stick is built beside it and renamed into place).
#
# The layout, and why: an MBR partition table (no GPT) with one partition of type 0xEF (EFI
# system partition), starting at 1 MiB, marked active, FAT16. An MBR image dd'd onto a stick of
# any size is whole as it stands; a GPT image keeps its backup header at the image's last sector,
# not at the stick's, which firmware reports or rewrites as a damaged table. Every UEFI firmware
# and U-Boot reads MBR partitions, 0xEF is the type their removable-media boot looks for, and
# FAT12/16 is what UEFI requires firmware to read on removable media.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
IMG=${2:-$ROOT/build/stick/boardid.img}
SIGN_KEY=${SIGN_KEY:-}
SIGN_CERT=${SIGN_CERT:-}
PATH=$PATH:/usr/sbin:/sbin

# 16 MiB: the partition from 1 MiB (the erase-block alignment flash media are made for) to the
# end. BOARDS.TSV takes well under 100 bytes a board.
STICK_MIB=16
PART_START=2048
PART_SECTORS=$(((STICK_MIB - 1) * 2048))
# Fixed identifiers, so that two builds from the same images differ only in file times.
DISK_ID=0xb0a4d1d0
VOLUME_ID=B0A4D1D0

die() {
  echo "stick: $*"
  exit 1
}

# signing_inputs and boot_images: the line's signing, shared with the network boot's files.
# shellcheck source=tools/stick/signing.sh
source "$ROOT/tools/stick/signing.sh"

for tool in mkfs.fat mmd mcopy sfdisk; do
  command -v $tool >/dev/null || die "$tool is missing (dosfstools, mtools, fdisk)"
done
signing_inputs

OUT=$(dirname "$IMG")
mkdir -p "$OUT" || die "$OUT: cannot create"
WORK=$(mktemp -d "$OUT/.stick.XXXXXX") || die "$OUT: cannot write"
trap 'rm -rf "$WORK"' EXIT

PART=$WORK/part.img
mkfs.fat -F 16 -n BOARDID -i $VOLUME_ID -h $PART_START -C "$PART" $((PART_SECTORS / 2)) >/dev/null ||
  die "mkfs.fat failed"
mmd -i "$PART" ::/EFI ::/EFI/BOOT || die "mmd failed"

boot_images "$EFI" "$WORK"
for boot_name in "${booted[@]}"; do
  mcopy -i "$PART" "$WORK/$boot_name" "::/EFI/BOOT/$boot_name" || die "mcopy $boot_name failed"
done

signed="unsigned"
[[ -z $SIGN_CERT ]] || signed="signed for Secure Boot by $(openssl x509 -in "$SIGN_CERT" -noout -subject | sed 's/^subject= *//')"
# README.TXT with CR LF line ends, for any editor a line may open it in.
sed 's/$/\r/' >"$WORK/README.TXT" <<EOF
BoardId stick

Plug this stick into a board and power it on (boot from USB if the board does not by itself).
The board's firmware starts \\EFI\\BOOT\\BOOT<arch>.EFI: BoardId reads the board's SMBIOS Base
Board Version and Serial Number, shows them, writes SN.txt (Version) and PN.txt (Serial Number)
here, judges them (programmed, not a placeholder, not a clone of a board already on this
stick), appends one line to BOARDS.TSV, shows "BOARDID RESULT PASS 0x0" (or FAIL and the status,
the cause above it) under a banner of PASS or FAIL with a QR code of the board's identity, and
powers the board off after the countdown. A FAIL waits for a key first (fail-seconds). A key
pressed during the countdown keeps the board in its firmware. BOARDID.CFG holds the line's
choices.

BOARDS.TSV: one line per board, tab-separated: time, result, status, version, serial, uuid,
check (ok, repeat, uuid, run, unwritten, unread, mixed, unprogrammed, placeholder, label, clone) and
crc, the CRC-32 of the rest of the line.

Boot images: ${booted[*]} ($signed).
EOF
mcopy -i "$PART" "$WORK/README.TXT" ::/README.TXT || die "mcopy README.TXT failed"
# The line's choices as they stand by default, commented, in CR LF too.
sed 's/$/\r/' "$ROOT/tools/stick/BOARDID.CFG" >"$WORK/BOARDID.CFG" || die "BOARDID.CFG: cannot read"
mcopy -i "$PART" "$WORK/BOARDID.CFG" ::/BOARDID.CFG || die "mcopy BOARDID.CFG failed"

DISK=$WORK/boardid.img
truncate -s ${STICK_MIB}M "$DISK" || die "$DISK: cannot write"
sfdisk -q --no-reread --no-tell-kernel "$DISK" >/dev/null <<EOF || die "sfdisk failed"
label: dos
label-id: $DISK_ID
start=$PART_START, size=$PART_SECTORS, type=ef, bootable
EOF
dd if="$PART" of="$DISK" bs=512 seek=$PART_START conv=notrunc status=none || die "dd failed"
mv -f "$DISK" "$IMG" || die "$IMG: cannot write"
echo "stick: $IMG (${booted[*]}, $signed)"
