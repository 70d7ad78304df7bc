#!/usr/bin/env bash
# The stick as make-stick.sh builds it, read back: the partition table (sfdisk), the FAT
# partition and its files (mtools), the boot images unsigned and signed (sbverify, with the ovmf
# package's snakeoil key decrypted here), and every bad signing input refused in one line with
# the stick left as it was; the line server's boot files (netboot.sh) signed the same way. No
# firmware runs here; stick.sh boots the stick.
#
#   tools/stick/check-stick.sh [BUILD_EFI_DIR] [OUT_DIR]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/stick-check}
SUITE=stick-check
. "$ROOT/tools/e2e/lib.sh"
MAKE_STICK=$ROOT/tools/stick/make-stick.sh
PATH=$PATH:/usr/sbin:/sbin

need_built "make efi" "$EFI/BoardIdStick.efi" "$EFI/aa64/BoardIdStick.efi"
need_tools "mtools, dosfstools, fdisk, sbsigntool, openssl" mcopy mdir mkfs.fat sfdisk sbsign sbverify openssl
need_files ovmf "$SNAKEOIL_KEY" "$SNAKEOIL_CERT"

rm -rf "$OUT"
mkdir -p "$OUT"
snakeoil_key "$OUT" || { echo "$SUITE: cannot decrypt $SNAKEOIL_KEY"; exit 2; }
KEY=$OUT/snakeoil.key
CERT=$SNAKEOIL_CERT
# Another key pair, for a certificate that does not belong to the key.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout "$OUT/other.key" \
  -out "$OUT/other.pem" </dev/null >/dev/null 2>&1 || { echo "$SUITE: openssl req failed"; exit 2; }

# make_stick EFI_DIR IMAGE [VAR=VALUE...]: make-stick.sh with VAR=VALUE in its environment, without
# a controlling terminal (a pass phrase prompt fails rather than waits); its output in
# $OUT/make.out.
make_stick() {
  timeout 60 setsid -w env "${@:3}" "$MAKE_STICK" "$1" "$2" </dev/null >"$OUT/make.out" 2>&1
}

# boot_images EFI_DIR: "NAME IMAGE" for each boot image a stick from EFI_DIR holds: those of the
# table that are built there.
boot_images() {
  local name image need
  while read -r name image need; do
    [[ -n $name && $name != \#* && -f $1/$image ]] && echo "$name $image"
  done <"$ROOT/tools/stick/boot-images"
}

# expect_layout IMAGE EFI_DIR: 16 MiB, an MBR with one active partition of type 0xEF from
# sector 2048 to the end, FAT16 there, holding README.TXT and \EFI\BOOT with the boot images of
# EFI_DIR and nothing else.
expect_layout() {
  local img=$1 table want got
  [[ $(stat -c %s "$img") -eq $((16 << 20)) ]] || { echo "  size $(stat -c %s "$img")"; return 1; }
  table=$(sfdisk -d "$img" 2>&1)
  grep -qx 'label: dos' <<<"$table" || { echo "  $table"; return 1; }
  got=$(grep "^$img" <<<"$table" | sed 's/^[^:]*: *//; s/  */ /g')
  [[ $got == "start= 2048, size= 30720, type=ef, bootable" ]] || { echo "  partitions: $got"; return 1; }
  got=$(dd if="$img" bs=1 skip=$((2048 * 512 + 54)) count=8 status=none)
  [[ $got == "FAT16   " ]] || { echo "  file system: '$got'"; return 1; }
  got=$(mdir -b -i "$img$PART" ::/ | sort | tr '\n' ' ')
  [[ $got == "::/BOARDID.CFG ::/EFI/ ::/README.TXT " ]] || { echo "  root: $got"; return 1; }
  want=$(boot_images "$2" | sed 's/ .*//' | sed 's|^|::/EFI/BOOT/|' | sort | tr '\n' ' ')
  got=$(mdir -b -i "$img$PART" ::/EFI/BOOT | sort | tr '\n' ' ')
  [[ $got == "$want" ]] || { echo "  \\EFI\\BOOT: $got, expected $want"; return 1; }
  get "$img$PART" /README.TXT "$OUT/README.TXT" && grep -q 'BOARDS.TSV' "$OUT/README.TXT" ||
    { echo "  README.TXT: no word of BOARDS.TSV"; return 1; }
}

# boot_file IMAGE NAME: \EFI\BOOT\NAME of IMAGE, copied to $OUT/NAME.
boot_file() { get "$1$PART" "/EFI/BOOT/$2" "$OUT/$2" || echo "  $2: missing"; }

# expect_unsigned IMAGE EFI_DIR: each boot image is the built image, byte for byte, unsigned.
expect_unsigned() {
  local name image
  while read -r name image; do
    boot_file "$1" "$name" && cmp -s "$OUT/$name" "$2/$image" || { echo "  $name differs from $image"; return 1; }
    ! sbverify --cert "$CERT" "$OUT/$name" >/dev/null 2>&1 || { echo "  $name verifies"; return 1; }
  done < <(boot_images "$2")
}

# expect_signed IMAGE EFI_DIR: each boot image verifies against the signing certificate, and
# against no other.
expect_signed() {
  local name image
  while read -r name image; do
    boot_file "$1" "$name" || return 1
    sbverify --cert "$CERT" "$OUT/$name" >/dev/null 2>&1 || { echo "  $name: not signed by $CERT"; return 1; }
    ! sbverify --cert "$OUT/other.pem" "$OUT/$name" >/dev/null 2>&1 || { echo "  $name verifies with other.pem"; return 1; }
  done < <(boot_images "$2")
}

STICK=$OUT/boardid.img
check unsigned-built make_stick "$EFI" "$STICK"
check unsigned-layout expect_layout "$STICK" "$EFI"
check unsigned-images expect_unsigned "$STICK" "$EFI"

SIGNED=$OUT/signed.img
check signed-built make_stick "$EFI" "$SIGNED" SIGN_KEY="$KEY" SIGN_CERT="$CERT"
check signed-layout expect_layout "$SIGNED" "$EFI"
check signed-images expect_signed "$SIGNED" "$EFI"

# Images to build a stick from where one of the table's images (aa64's) is missing.
PARTIAL=$OUT/efi-x64-only
mkdir -p "$PARTIAL"
cp "$EFI/BoardIdStick.efi" "$PARTIAL/BoardIdStick.efi"

# expect_refused PATTERN EFI_DIR [VAR=VALUE...]: make-stick.sh fails with status 1 and one
# line holding PATTERN, leaving the signed stick as it was and no work directory behind.
expect_refused() {
  local pattern=$1 efi=$2
  cp "$SIGNED" "$OUT/before.img"
  make_stick "$efi" "$SIGNED" "${@:3}"
  local rc=$?
  [[ $rc -eq 1 ]] || { echo "  status $rc: $(cat "$OUT/make.out")"; return 1; }
  [[ $(wc -l <"$OUT/make.out") -eq 1 ]] || { echo "  output:"; sed 's/^/    /' "$OUT/make.out"; return 1; }
  grep -q "^stick: .*$pattern" "$OUT/make.out" || { echo "  output: $(cat "$OUT/make.out")"; return 1; }
  cmp -s "$SIGNED" "$OUT/before.img" || { echo "  the stick changed"; return 1; }
  ! compgen -G "$OUT/.stick.*" >/dev/null || { echo "  a work directory is left"; return 1; }
}

# name | what the line says | the images | the signing inputs
while IFS='|' read -r name pattern efi inputs; do
  [[ -n $name ]] || continue
  read -ra args <<<"$inputs"
  check "refused-$name" expect_refused "$pattern" "$efi" "${args[@]}"
done <<EOF
encrypted-key|$SNAKEOIL_KEY: not an unencrypted PEM private key|$EFI|SIGN_KEY=$SNAKEOIL_KEY SIGN_CERT=$CERT
missing-key|$OUT/none.key: no such file|$EFI|SIGN_KEY=$OUT/none.key SIGN_CERT=$CERT
missing-cert|$OUT/none.pem: no such file|$EFI|SIGN_KEY=$KEY SIGN_CERT=$OUT/none.pem
key-as-cert|$KEY: not a PEM certificate|$EFI|SIGN_KEY=$KEY SIGN_CERT=$KEY
other-cert|$OUT/other.pem: not the certificate of $KEY|$EFI|SIGN_KEY=$KEY SIGN_CERT=$OUT/other.pem
key-only|SIGN_KEY given without SIGN_CERT|$EFI|SIGN_KEY=$KEY
cert-only|SIGN_CERT given without SIGN_KEY|$EFI|SIGN_CERT=$CERT
missing-image|$PARTIAL/aa64/BoardIdStick.efi is missing|$PARTIAL|SIGN_KEY=$KEY SIGN_CERT=$CERT
EOF

# expect_netboot: netboot.sh (the line server's boot files) signs the same boot images with the
# same inputs, copies the line's BOARDID.CFG beside them, and refuses a bad input as the stick does.
expect_netboot() {
  local dir=$OUT/netboot name image out
  rm -rf "$dir"
  out=$(timeout 60 setsid -w env SIGN_KEY="$KEY" SIGN_CERT="$CERT" "$ROOT/tools/stick/netboot.sh" "$EFI" "$dir" \
    </dev/null 2>&1) || { echo "  $out"; return 1; }
  while read -r name image; do
    sbverify --cert "$CERT" "$dir/$name" >/dev/null 2>&1 || { echo "  $name: not signed by $CERT"; return 1; }
  done < <(boot_images "$EFI")
  cmp -s "$dir/BOARDID.CFG" "$ROOT/tools/stick/BOARDID.CFG" || { echo "  BOARDID.CFG is not the line's"; return 1; }
  out=$(timeout 60 setsid -w env SIGN_KEY="$KEY" "$ROOT/tools/stick/netboot.sh" "$EFI" "$dir" </dev/null 2>&1)
  [[ $? -eq 1 && $out == "netboot: SIGN_KEY given without SIGN_CERT" ]] || { echo "  key only: $out"; return 1; }
}
check netboot-signed expect_netboot

summary
