# The line's boot images, signed for Secure Boot: sourced by make-stick.sh (the stick) and
# netboot.sh (the line server's network boot). The caller defines die and sets ROOT, SIGN_KEY
# and SIGN_CERT (both empty: no signing).

# signing_inputs: with SIGN_KEY and SIGN_CERT, both usable and belonging together. openssl reads
# them with an empty pass phrase and stdin from /dev/null, so an encrypted key fails here rather
# than prompting inside sbsign.
signing_inputs() {
  [[ -z $SIGN_KEY && -z $SIGN_CERT ]] && return 0
  [[ -n $SIGN_KEY ]] || die "SIGN_CERT given without SIGN_KEY"
  [[ -n $SIGN_CERT ]] || die "SIGN_KEY given without SIGN_CERT"
  [[ -f $SIGN_KEY ]] || die "$SIGN_KEY: no such file"
  [[ -f $SIGN_CERT ]] || die "$SIGN_CERT: no such file"
  for tool in sbsign sbverify openssl; do
    command -v $tool >/dev/null || die "$tool is missing (sbsigntool, openssl)"
  done
  local key_pub cert_pub
  key_pub=$(openssl pkey -in "$SIGN_KEY" -passin pass: -pubout </dev/null 2>/dev/null) ||
    die "$SIGN_KEY: not an unencrypted PEM private key (an encrypted one: openssl pkey -in KEY -out PLAIN.pem)"
  cert_pub=$(openssl x509 -in "$SIGN_CERT" -noout -pubkey </dev/null 2>/dev/null) ||
    die "$SIGN_CERT: not a PEM certificate"
  [[ $key_pub == "$cert_pub" ]] || die "$SIGN_CERT: not the certificate of $SIGN_KEY"
}

# boot_image SRC DEST: DEST is SRC, signed and verified when signing.
boot_image() {
  if [[ -z $SIGN_KEY ]]; then
    cp "$1" "$2" || die "$2: cannot write"
    return
  fi
  local out
  out=$(sbsign --key "$SIGN_KEY" --cert "$SIGN_CERT" --output "$2" "$1" </dev/null 2>&1) ||
    die "sbsign $1: $(tail -1 <<<"$out")"
  out=$(sbverify --cert "$SIGN_CERT" "$2" </dev/null 2>&1) ||
    die "sbverify $2: $(tail -1 <<<"$out")"
}

# boot_images EFI_DIR OUT_DIR: each boot image of tools/stick/boot-images from EFI_DIR to OUT_DIR
# under its boot name, signed when signing; their names in the array booted.
boot_images() {
  local boot_name image need
  booted=()
  while read -r boot_name image need; do
    [[ -n $boot_name && $boot_name != \#* ]] || continue
    if [[ ! -f $1/$image ]]; then
      [[ $need == optional ]] && continue
      die "$1/$image is missing (make efi)"
    fi
    boot_image "$1/$image" "$2/$boot_name"
    booted+=("$boot_name")
  done <"$ROOT/tools/stick/boot-images"
}
