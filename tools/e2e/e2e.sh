#!/usr/bin/env bash
# End-to-end suite: boots Debian's OVMF in QEMU (software emulation) with its built-in UEFI Shell,
# runs BoardId through ShellBridge from a startup.nsh, and checks the console and the files that
# land on the FAT volumes (read back with mtools).
#
#   tools/e2e/e2e.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# Each boot has its own timeout; a scenario's outcome is printed as "PASS name" or "FAIL name".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e}
OVMF_CODE=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
OVMF_VARS=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-180}
DEBUG_GUID=59D1C24F-50F1-401A-B101-F33E0DAED443

VERSION_STRING="E2E-Board-Rev-1.0"
SERIAL_STRING="E2E-SN-0042"

passes=0
failures=0

for tool in qemu-system-x86_64 mcopy mmd mattrib mkfs.fat; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (qemu-system-x86, mtools, dosfstools)"; exit 2; }
done
for file in "$OVMF_CODE" "$OVMF_VARS" "$EFI/BoardId.efi" "$EFI/ShellBridge.efi" "$EFI/LibProbe.efi"; do
  [[ -f $file ]] || { echo "e2e: $file is missing"; exit 2; }
done

rm -rf "$OUT"
mkdir -p "$OUT"

# ---- helpers -----------------------------------------------------------------------------------

# new_volume IMAGE: an empty FAT volume (no partition table: the shell maps it as a whole disk).
new_volume() {
  rm -f "$1"
  mkfs.fat -C -n BOARDID "$1" 8192 >/dev/null
}

# put IMAGE SRC DEST: copy a host file onto a volume.
put() { mcopy -o -i "$1" "$2" "::$3"; }

# get IMAGE SRC DEST: copy a file off a volume; fails when it does not exist.
get() { mcopy -o -i "$1" "::$2" "$3" 2>/dev/null; }

# Shell scripts want CR LF line ends.
write_nsh() { sed 's/$/\r/' > "$1"; }

# boot NAME [qemu options...]: boots OVMF with the given drives and SMBIOS options; the console
# goes to $OUT/NAME.log with the terminal escape sequences removed.
boot() {
  local name=$1
  shift
  cp "$OVMF_VARS" "$OUT/$name.vars.fd"
  local started=$SECONDS
  timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -machine q35,accel=tcg -m 256 -nographic -no-reboot -net none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
    -drive if=pflash,format=raw,unit=1,file="$OUT/$name.vars.fd" \
    "$@" </dev/null >"$OUT/$name.raw.log" 2>&1
  local rc=$?
  sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g' "$OUT/$name.raw.log" >"$OUT/$name.log"
  echo "boot $name: $((SECONDS - started)) s (qemu exit $rc)"
  [[ $rc -ne 124 ]] || echo "boot $name: timed out after $BOOT_TIMEOUT s"
}

# section LOG NAME: the console lines between the markers "=== NAME" and "=== end NAME".
section() { sed -n "/^=== $2\$/,/^=== end $2\$/p" "$1"; }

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

# expect_file IMAGE PATH BYTES: the file holds exactly BYTES.
expect_file() {
  local tmp
  tmp=$(mktemp)
  if ! get "$1" "$2" "$tmp"; then
    echo "  $2: missing"
    rm -f "$tmp"
    return 1
  fi
  if [[ "$(od -An -c "$tmp")" != "$(printf '%s' "$3" | od -An -c)" ]]; then
    echo "  $2 holds: $(od -An -c "$tmp" | tr -s ' ')"
    echo "  expected: $(printf '%s' "$3" | od -An -c | tr -s ' ')"
    rm -f "$tmp"
    return 1
  fi
  rm -f "$tmp"
}

expect_line() {  # expect_line TEXT PATTERN: a line of TEXT matches the fixed string PATTERN
  grep -qF -- "$2" <<<"$1" || { echo "  no line with: $2"; return 1; }
}

expect_lasterror() {  # expect_lasterror TEXT VALUE
  grep -qx "LASTERROR=$2" <<<"$1" || { echo "  lasterror: $(grep '^LASTERROR=' <<<"$1" | head -1), expected $2"; return 1; }
}

# ---- boot 1: the default board, several scenarios in one boot -------------------------------

DISK=$OUT/disk.img
RO=$OUT/readonly.img
new_volume "$DISK"
new_volume "$RO"
put "$DISK" "$EFI/BoardId.efi" /BoardId.efi
put "$DISK" "$EFI/ShellBridge.efi" /ShellBridge.efi
put "$DISK" "$EFI/LibProbe.efi" /LibProbe.efi
mmd -i "$DISK" ::/sub ::/pre
head -c 100 /dev/zero | tr '\0' 'X' >"$OUT/old.txt"
put "$DISK" "$OUT/old.txt" /pre/SN.txt

write_nsh "$OUT/startup.nsh" <<EOF
@echo -off
fs0:
cd \\
echo === default
ShellBridge.efi BoardId.efi
echo LASTERROR=%lasterror%
echo === end default
echo === subdir
cd sub
..\\ShellBridge.efi ..\\BoardId.efi
echo LASTERROR=%lasterror%
cd \\
echo === end subdir
echo === replace
cd pre
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
cd \\
echo === end replace
echo === nobridge
BoardId.efi
echo LASTERROR=%lasterror%
echo === end nobridge
echo === readonly
fs1:
fs0:\\ShellBridge.efi fs0:\\BoardId.efi
echo LASTERROR=%lasterror%
fs0:
echo === end readonly
echo === probe
ShellBridge.efi LibProbe.efi
echo LASTERROR=%lasterror%
echo === end probe
echo === efidebug
setvar EFIDebug -guid $DEBUG_GUID -bs -rt =4000008000000000
ShellBridge.efi BoardId.efi
echo LASTERROR=%lasterror%
echo === end efidebug
reset -s
EOF
put "$DISK" "$OUT/startup.nsh" /startup.nsh

boot default \
  -drive if=virtio,format=raw,file="$DISK" \
  -drive if=virtio,format=raw,readonly=on,file="$RO" \
  -smbios "type=2,manufacturer=BoardId,product=E2E,version=$VERSION_STRING,serial=$SERIAL_STRING"
LOG=$OUT/default.log

s=$(section "$LOG" default)
check default-console expect_line "$s" "      Version string ..................................... '$VERSION_STRING'"
check default-console-serial expect_line "$s" "      Serial Number string ............................... '$SERIAL_STRING'"
check default-lasterror expect_lasterror "$s" 0x0
check default-files expect_file "$DISK" /SN.txt "$VERSION_STRING"
check default-files-pn expect_file "$DISK" /PN.txt "$SERIAL_STRING"

s=$(section "$LOG" subdir)
check subdir-lasterror expect_lasterror "$s" 0x0
check subdir-files expect_file "$DISK" /sub/SN.txt "$VERSION_STRING"
check subdir-files-pn expect_file "$DISK" /sub/PN.txt "$SERIAL_STRING"

s=$(section "$LOG" replace)
check replace-lasterror expect_lasterror "$s" 0x0
check replace-100-byte-file expect_file "$DISK" /pre/SN.txt "$VERSION_STRING"

s=$(section "$LOG" nobridge)
check nobridge-message expect_line "$s" "InitShellApp: Application not started from Shell"
# The shell shows %lasterror% without the error bit: EFI_UNSUPPORTED (HandleProtocol's answer) is 0x3.
check nobridge-status expect_lasterror "$s" 0x3

s=$(section "$LOG" readonly)
check readonly-message expect_line "$s" "Failed to open the configuration file FS1:"
check readonly-lasterror expect_lasterror "$s" 0x0

# The library's own offer, seen on real firmware: start-up selects the UEFI 2 collation interface
# (PlatformLang "en" matches its "en"), calls through it, and the volume's device path as text.
s=$(section "$LOG" probe)
check probe-collation expect_line "$s" "probe collation: UnicodeCollation2 'en'"
check probe-metaimatch expect_line "$s" "probe MetaiMatch Hello.TXT *.txt: 1"
check probe-metaimatch-miss expect_line "$s" "probe MetaiMatch Hello.TXT *.efi: 0"
check probe-stricoll expect_line "$s" "probe StriColl abc ABD: less"
check probe-stricoll-equal expect_line "$s" "probe StriColl ABC abc: equal"
check probe-device-path expect_line "$s" "probe device path: Acpi(PNP0A03,0)/Pci(2|0)"
check probe-lasterror expect_lasterror "$s" 0x0

s=$(section "$LOG" efidebug)
check efidebug-note expect_line "$s" "LibLocateProtocol: Handle not found"
check efidebug-lasterror expect_lasterror "$s" 0x0

# ---- boot 2: raw Base Board structures ---------------------------------------------------------

# Two Base Board structures given as raw SMBIOS structures; the second has Version string number 0,
# so "SN.txt" keeps the first board's Version and "PN.txt" gets the second board's Serial Number.
printf '\x02\x08\x00\x0f\x01\x02\x03\x04BoardId\0Board A\0VER-A\0SER-A\0\0' >"$OUT/board-a.bin"
printf '\x02\x08\x01\x0f\x01\x02\x00\x03BoardId\0Board B\0SER-B\0\0' >"$OUT/board-b.bin"
DISK2=$OUT/disk2.img
new_volume "$DISK2"
put "$DISK2" "$EFI/BoardId.efi" /BoardId.efi
put "$DISK2" "$EFI/ShellBridge.efi" /ShellBridge.efi
write_nsh "$OUT/startup2.nsh" <<EOF
@echo -off
fs0:
echo === twoboards
ShellBridge.efi BoardId.efi
echo LASTERROR=%lasterror%
echo === end twoboards
reset -s
EOF
put "$DISK2" "$OUT/startup2.nsh" /startup.nsh
boot twoboards -drive if=virtio,format=raw,file="$DISK2" \
  -smbios file="$OUT/board-a.bin" -smbios file="$OUT/board-b.bin"
s=$(section "$OUT/twoboards.log" twoboards)
check twoboards-banners bash -c '[[ $(grep -c "Dump Serial Number and Part Number" <<<"$1") == 2 ]]' _ "$s"
check twoboards-version-zero expect_line "$s" "    Version .............................................. 0x00"
check twoboards-lasterror expect_lasterror "$s" 0x0
check twoboards-sn expect_file "$DISK2" /SN.txt "VER-A"
check twoboards-pn expect_file "$DISK2" /PN.txt "SER-B"

# ---- boot 3: file failures on FAT, each file with a previous board's string --------------------

# A line moves the stick from board to board: SN.txt and PN.txt hold the previous board's strings.
# Each scenario makes one file fail as a line can meet it on FAT (read-only attribute, a directory
# in its place, a full volume, a full root directory, a write-protected stick); afterwards each
# file holds this board's string, or is named on the console and keeps what it held (or, once
# deleted, is missing or empty). %lasterror% stays the table's verdict, 0.
OLD_SN="OLD-BOARD-REV-0.9"
OLD_PN="OLD-SN-0001"

# old_files IMAGE DIR: the previous board's files in DIR ("" for the root).
old_files() {
  printf '%s' "$OLD_SN" >"$OUT/old-sn.txt"
  printf '%s' "$OLD_PN" >"$OUT/old-pn.txt"
  put "$1" "$OUT/old-sn.txt" "$2/SN.txt"
  put "$1" "$OUT/old-pn.txt" "$2/PN.txt"
}

# expect_named TEXT VERB PATH: the console names the file with the failure wording of VERB.
expect_named() { expect_line "$1" "Failed to $2 the configuration file $3"; }

# expect_not_named TEXT NAME: no failure message names NAME.
expect_not_named() {
  ! grep -F "Failed to " <<<"$1" | grep -qF -- "$2" || { echo "  $2 named: $(grep -F "Failed to " <<<"$1")"; return 1; }
}

# expect_missing_or_empty IMAGE PATH
expect_missing_or_empty() {
  local tmp
  tmp=$(mktemp)
  if get "$1" "$2" "$tmp" && [[ -s $tmp ]]; then
    echo "  $2 holds: $(od -An -c "$tmp" | tr -s ' ')"
    rm -f "$tmp"
    return 1
  fi
  rm -f "$tmp"
}

file_failure_scenarios() {
  local disk=$OUT/disk3.img full=$OUT/full.img rootfull=$OUT/rootfull.img wp=$OUT/wp.img
  new_volume "$disk"
  put "$disk" "$EFI/BoardId.efi" /BoardId.efi
  put "$disk" "$EFI/ShellBridge.efi" /ShellBridge.efi
  mmd -i "$disk" ::/rosn ::/ropn ::/dirsn ::/emptydirsn ::/hidden ::/rodir
  old_files "$disk" /rosn
  mattrib -i "$disk" +r ::/rosn/SN.txt
  old_files "$disk" /ropn
  mattrib -i "$disk" +r ::/ropn/PN.txt
  old_files "$disk" /dirsn
  mdel -i "$disk" ::/dirsn/SN.txt
  mmd -i "$disk" ::/dirsn/SN.txt
  put "$disk" "$OUT/old-sn.txt" /dirsn/SN.txt/keep.txt
  old_files "$disk" /emptydirsn
  mdel -i "$disk" ::/emptydirsn/SN.txt
  mmd -i "$disk" ::/emptydirsn/SN.txt
  old_files "$disk" /hidden
  mattrib -i "$disk" +h +s ::/hidden/SN.txt
  old_files "$disk" /rodir
  mattrib -i "$disk" +r ::/rodir

  # A full volume where only PN.txt is left from the previous board: its delete frees one
  # cluster, which the write of SN.txt takes first.
  rm -f "$full"
  mkfs.fat -C -n FULL "$full" 256 >/dev/null
  printf '%s' "$OLD_PN" >"$OUT/old-pn.txt"
  put "$full" "$OUT/old-pn.txt" /PN.txt
  head -c "$(mdir -i "$full" :: | sed -n 's/ bytes free//p' | tr -d ' ')" /dev/zero >"$OUT/filler.bin"
  put "$full" "$OUT/filler.bin" /FILLER.BIN
  # A root directory with room for 16 entries, all taken, and PN.txt among them.
  rm -f "$rootfull"
  mkfs.fat -C -n ROOTFULL -r 16 "$rootfull" 1024 >/dev/null
  put "$rootfull" "$OUT/old-pn.txt" /PN.txt
  for n in $(seq 1 40); do put "$rootfull" "$OUT/old-pn.txt" "/F$n.BIN" 2>/dev/null || break; done
  # A write-protected stick with both files of the previous board.
  new_volume "$wp"
  old_files "$wp" ""

  write_nsh "$OUT/startup3.nsh" <<EOF
@echo -off
fs0:
echo === rosn
cd \\rosn
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end rosn
echo === ropn
cd \\ropn
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end ropn
echo === dirsn
cd \\dirsn
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end dirsn
echo === emptydirsn
cd \\emptydirsn
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end emptydirsn
echo === hidden
cd \\hidden
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end hidden
echo === rodir
cd \\rodir
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
echo === end rodir
cd \\
echo === full
fs1:
fs0:\\ShellBridge.efi fs0:\\BoardId.efi
echo LASTERROR=%lasterror%
echo === end full
echo === rootfull
fs2:
fs0:\\ShellBridge.efi fs0:\\BoardId.efi
echo LASTERROR=%lasterror%
echo === end rootfull
echo === writeprotected
fs3:
fs0:\\ShellBridge.efi fs0:\\BoardId.efi
echo LASTERROR=%lasterror%
echo === end writeprotected
fs0:
reset -s
EOF
  put "$disk" "$OUT/startup3.nsh" /startup.nsh
  boot files -drive if=virtio,format=raw,file="$disk" -drive if=virtio,format=raw,file="$full" \
    -drive if=virtio,format=raw,file="$rootfull" -drive if=virtio,format=raw,readonly=on,file="$wp" \
    -smbios "type=2,manufacturer=BoardId,product=E2E,version=$VERSION_STRING,serial=$SERIAL_STRING"

  local log=$OUT/files.log s
  s=$(section "$log" rosn)
  check rosn-named expect_named "$s" open 'FS0:\rosn\SN.txt'
  check rosn-sn-kept expect_file "$disk" /rosn/SN.txt "$OLD_SN"
  check rosn-pn expect_file "$disk" /rosn/PN.txt "$SERIAL_STRING"
  check rosn-pn-not-named expect_not_named "$s" PN.txt
  check rosn-lasterror expect_lasterror "$s" 0x0

  s=$(section "$log" ropn)
  check ropn-named expect_named "$s" open 'FS0:\ropn\PN.txt'
  check ropn-pn-kept expect_file "$disk" /ropn/PN.txt "$OLD_PN"
  check ropn-sn expect_file "$disk" /ropn/SN.txt "$VERSION_STRING"
  check ropn-sn-not-named expect_not_named "$s" SN.txt
  check ropn-lasterror expect_lasterror "$s" 0x0

  # A directory named SN.txt opens, but its delete fails while it holds a file.
  s=$(section "$log" dirsn)
  check dirsn-named expect_named "$s" delete 'FS0:\dirsn\SN.txt'
  check dirsn-directory-kept expect_file "$disk" /dirsn/SN.txt/keep.txt "$OLD_SN"
  check dirsn-pn expect_file "$disk" /dirsn/PN.txt "$SERIAL_STRING"
  check dirsn-lasterror expect_lasterror "$s" 0x0

  # An empty directory is deleted like a file, and SN.txt takes its place; the hidden and
  # system attributes of an old file and the read-only attribute of the directory stop nothing.
  local dir
  for dir in emptydirsn hidden rodir; do
    s=$(section "$log" $dir)
    check $dir-not-named expect_not_named "$s" .txt
    check $dir-sn expect_file "$disk" /$dir/SN.txt "$VERSION_STRING"
    check $dir-pn expect_file "$disk" /$dir/PN.txt "$SERIAL_STRING"
    check $dir-lasterror expect_lasterror "$s" 0x0
  done

  s=$(section "$log" full)
  check full-named expect_named "$s" write 'FS1:\PN.txt'
  check full-sn expect_file "$full" /SN.txt "$VERSION_STRING"
  check full-sn-not-named expect_not_named "$s" SN.txt
  check full-pn-empty expect_missing_or_empty "$full" /PN.txt
  check full-lasterror expect_lasterror "$s" 0x0

  # No root entry left to create SN.txt; PN.txt's delete frees the entry it takes again.
  s=$(section "$log" rootfull)
  check rootfull-named expect_named "$s" open 'FS2:\SN.txt'
  check rootfull-sn-missing expect_missing_or_empty "$rootfull" /SN.txt
  check rootfull-pn expect_file "$rootfull" /PN.txt "$SERIAL_STRING"
  check rootfull-pn-not-named expect_not_named "$s" PN.txt
  check rootfull-lasterror expect_lasterror "$s" 0x0

  s=$(section "$log" writeprotected)
  check writeprotected-sn-named expect_named "$s" open 'FS3:\SN.txt'
  check writeprotected-pn-named expect_named "$s" open 'FS3:\PN.txt'
  check writeprotected-sn-kept expect_file "$wp" /SN.txt "$OLD_SN"
  check writeprotected-pn-kept expect_file "$wp" /PN.txt "$OLD_PN"
  check writeprotected-lasterror expect_lasterror "$s" 0x0
}
file_failure_scenarios


echo "e2e: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
