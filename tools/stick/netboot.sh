#!/usr/bin/env bash
# The network boot's files for the line server (boardid-records serve --images DIR): the stick's
# boot images by the names the firmware asks for, signed as the stick's are, and the line's
# choices (BOARDID.CFG; the server adds its record-url and token).
#
#   tools/stick/netboot.sh [BUILD_EFI_DIR] [DIR]
#
# SIGN_KEY=KEY.pem SIGN_CERT=CERT.pem sign every boot image with sbsign and check it with
# sbverify, as make-stick.sh does. Any fault ends the run with one line "netboot: ..." and status 1.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/netboot}
SIGN_KEY=${SIGN_KEY:-}
SIGN_CERT=${SIGN_CERT:-}

die() {
  echo "netboot: $*"
  exit 1
}

# shellcheck source=tools/stick/signing.sh
source "$ROOT/tools/stick/signing.sh"
signing_inputs

mkdir -p "$OUT" || die "$OUT: cannot create"
# Signed beside the directory and moved in whole: a server reading it never finds half a file.
WORK=$(mktemp -d "$OUT/.netboot.XXXXXX") || die "$OUT: cannot write"
trap 'rm -rf "$WORK"' EXIT
boot_images "$EFI" "$WORK"
for boot_name in "${booted[@]}"; do
  mv -f "$WORK/$boot_name" "$OUT/$boot_name" || die "$OUT/$boot_name: cannot write"
done
cp "$ROOT/tools/stick/BOARDID.CFG" "$OUT/BOARDID.CFG" || die "$OUT/BOARDID.CFG: cannot write"

signed="unsigned"
[[ -z $SIGN_CERT ]] || signed="signed by $(openssl x509 -in "$SIGN_CERT" -noout -subject | sed 's/^subject= *//')"
echo "netboot: $OUT (${booted[*]}, $signed; BOARDID.CFG)"
