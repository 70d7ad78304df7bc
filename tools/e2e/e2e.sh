#!/usr/bin/env bash
# End-to-end suite: boots Debian's OVMF (x86-64) and AAVMF (AArch64) in QEMU (software
# emulation) with their built-in UEFI Shell, runs BoardId from a startup.nsh, and checks the
# console and the files that land on the FAT volumes (read back with mtools).
#
#   tools/e2e/e2e.sh [BUILD_EFI_DIR] [OUT_DIR]
#
# E2E_FIRMWARE=ovmf or aavmf runs the scenarios of one firmware only (default: both; CTest runs
# them as two tests). The AArch64 images are those of BUILD_EFI_DIR/aa64. Each boot has its own
# timeout; a scenario's outcome is printed as "PASS name" or "FAIL name".
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
OUT=${2:-$ROOT/build/e2e}
FIRMWARE=${E2E_FIRMWARE:-all}
DEBUG_GUID=59D1C24F-50F1-401A-B101-F33E0DAED443

VERSION_STRING="E2E-Board-Rev-1.0"
SERIAL_STRING="E2E-SN-0042"

SUITE=e2e
. "$ROOT/tools/e2e/lib.sh"

case $FIRMWARE in
  all | ovmf | aavmf) ;;
  *) echo "e2e: E2E_FIRMWARE is ovmf, aavmf or all, not '$FIRMWARE'"; exit 2 ;;
esac
[[ $FIRMWARE == aavmf ]] || need_built "make efi" "$EFI"/{BoardId,ShellBridge,LibProbe}.efi
[[ $FIRMWARE == ovmf ]] || need_built "make efi" "$EFI"/aa64/{BoardId,ShellBridge,BoardIdStick,LibProbe}.efi
need_tools "mtools, dosfstools" mcopy mmd mattrib mkfs.fat
if [[ $FIRMWARE != aavmf ]]; then
  need_tools qemu-system-x86 qemu-system-x86_64
  need_files ovmf "$OVMF_CODE" "$OVMF_VARS"
fi
if [[ $FIRMWARE != ovmf ]]; then
  need_tools qemu-system-arm qemu-system-aarch64
  need_files qemu-efi-aarch64 "$AAVMF_CODE" "$AAVMF_VARS"
fi

rm -rf "$OUT"
mkdir -p "$OUT"

# boot NAME [qemu options...]: boot_on for OVMF.
boot() { boot_on x64 "$@"; }

# ---- AAVMF: the AArch64 images on ARM server firmware ------------------------------------------

# AAVMF publishes only an SMBIOS 3.x entry point (its table below 4 GiB), so each run there also
# proves the 3.x adaptation. One boot per scenario, so that each has its own running time and
# finds the firmware untouched. A scenario function builds its volume, boots and checks.
AA64=$EFI/aa64
AA64_SMBIOS=(-smbios "type=2,manufacturer=BoardId,product=E2E-ARM,version=$VERSION_STRING,serial=$SERIAL_STRING")

# expect_report NAME TEXT IMAGE DIR: the console shows both strings, the run's status is 0 and
# DIR on IMAGE holds both files.
expect_report() {
  check "$1-console" expect_line "$2" "      Version string ..................................... '$VERSION_STRING'"
  check "$1-console-serial" expect_line "$2" "      Serial Number string ............................... '$SERIAL_STRING'"
  check "$1-lasterror" expect_lasterror "$2" 0x0
  check "$1-files" expect_file "$3" "$4/SN.txt" "$VERSION_STRING"
  check "$1-files-pn" expect_file "$3" "$4/PN.txt" "$SERIAL_STRING"
}

# ShellBridge.efi BoardId.efi from a subdirectory holding both, and the library's probe.
aavmf_bridge() {
  local disk=$OUT/aa64-bridge.img
  new_volume "$disk"
  mmd -i "$disk" ::/sub
  put "$disk" "$AA64/ShellBridge.efi" /sub/ShellBridge.efi
  put "$disk" "$AA64/BoardId.efi" /sub/BoardId.efi
  put "$disk" "$AA64/LibProbe.efi" /LibProbe.efi
  write_nsh "$OUT/aa64-bridge.nsh" <<EOF
@echo -off
fs0:
cd sub
echo === aa64-bridge
ShellBridge.efi BoardId.efi
echo LASTERROR=%lasterror%
echo === end aa64-bridge
cd \\
echo === aa64-probe
sub\\ShellBridge.efi LibProbe.efi
echo LASTERROR=%lasterror%
echo === end aa64-probe
reset -s
EOF
  put "$disk" "$OUT/aa64-bridge.nsh" /startup.nsh
  boot_on aa64 aa64-bridge -drive if=virtio,format=raw,file="$disk" "${AA64_SMBIOS[@]}"
  local log=$OUT/aa64-bridge.log
  expect_report aa64-bridge "$(section "$log" aa64-bridge)" "$disk" /sub

  # Calls through the firmware's collation interface, and the device path text of the volume
  # (a virtio disk at PCI device 1 of the virt machine).
  local s
  s=$(section "$log" aa64-probe)
  check aa64-probe-collation expect_line "$s" "probe collation: UnicodeCollation2 'en'"
  check aa64-probe-stricoll expect_line "$s" "probe StriColl abc ABD: less"
  check aa64-probe-metaimatch expect_line "$s" "probe MetaiMatch Hello.TXT *.txt: 1"
  check aa64-probe-device-path expect_line "$s" "probe device path: Acpi(PNP0A03,0)/Pci(1|0)"
  check aa64-probe-lasterror expect_lasterror "$s" 0x0
}

# BoardIdStick.efi started directly from the subdirectory that holds it, which gets both files.
aavmf_shell2() {
  local disk=$OUT/aa64-shell2.img
  new_volume "$disk"
  mmd -i "$disk" ::/line
  put "$disk" "$AA64/BoardIdStick.efi" /line/BoardIdStick.efi
  write_nsh "$OUT/aa64-shell2.nsh" <<EOF
@echo -off
fs0:
cd line
echo === aa64-shell2
BoardIdStick.efi
echo LASTERROR=%lasterror%
echo === end aa64-shell2
reset -s
EOF
  put "$disk" "$OUT/aa64-shell2.nsh" /startup.nsh
  boot_on aa64 aa64-shell2 -drive if=virtio,format=raw,file="$disk" "${AA64_SMBIOS[@]}"
  expect_report aa64-shell2 "$(section "$OUT/aa64-shell2.log" aa64-shell2)" "$disk" /line
}

# The line's stick (tools/line/startup.nsh beside BoardIdStick.efi, volume fs1:) run by this
# suite's own script on fs0:.
aavmf_line() {
  local disk=$OUT/aa64-line-suite.img stick=$OUT/aa64-line-stick.img
  new_volume "$disk"
  new_volume "$stick"
  put "$stick" "$AA64/BoardIdStick.efi" /BoardIdStick.efi
  put "$stick" "$ROOT/tools/line/startup.nsh" /startup.nsh
  write_nsh "$OUT/aa64-line.nsh" <<EOF
@echo -off
echo === aa64-line
fs1:\\startup.nsh
echo LASTERROR=%lasterror%
echo === end aa64-line
reset -s
EOF
  put "$disk" "$OUT/aa64-line.nsh" /startup.nsh
  boot_on aa64 aa64-line -drive if=virtio,format=raw,file="$disk" -drive if=virtio,format=raw,file="$stick" \
    "${AA64_SMBIOS[@]}"
  local s
  s=$(section "$OUT/aa64-line.log" aa64-line)
  check aa64-line-result expect_line "$s" "BOARDID RESULT PASS 0x0"
  check aa64-line-shows-sn expect_line "$s" "$VERSION_STRING"
  check aa64-line-shows-pn expect_line "$s" "$SERIAL_STRING"
  check aa64-line-lasterror expect_lasterror "$s" 0x0
  check aa64-line-files expect_file "$stick" /SN.txt "$VERSION_STRING"
  check aa64-line-files-pn expect_file "$stick" /PN.txt "$SERIAL_STRING"
  check aa64-line-result-file expect_file "$stick" /RESULT.txt $'BOARDID RESULT PASS 0x0\r\n'
}

aavmf_scenarios() {
  aavmf_shell2
  aavmf_bridge
  aavmf_line
}

if [[ $FIRMWARE == aavmf ]]; then
  aavmf_scenarios
  summary
  exit
fi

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

  # One case per directory of the first volume, then one per volume: run from there, with its
  # status between the markers that section reads.
  {
    printf '%s\n' '@echo -off' 'fs0:'
    for d in rosn ropn dirsn emptydirsn hidden rodir; do
      nsh_case "$d" "cd \\$d" '\ShellBridge.efi \BoardId.efi'
    done
    printf '%s\n' 'cd \'
    nsh_case full fs1: 'fs0:\ShellBridge.efi fs0:\BoardId.efi'
    nsh_case rootfull fs2: 'fs0:\ShellBridge.efi fs0:\BoardId.efi'
    nsh_case writeprotected fs3: 'fs0:\ShellBridge.efi fs0:\BoardId.efi'
    printf '%s\n' 'fs0:' 'reset -s'
  } | write_nsh "$OUT/startup3.nsh"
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

# ---- BoardIdStick: one file started directly; firmware that publishes only SMBIOS 3.x -------

# Boot "shell2": BoardIdStick.efi from a subdirectory and twice in a row, then Smbios3Only.efi
# makes the firmware 3.x-only and BoardIdStick.efi and ShellBridge run there; afterwards the
# firmware is still 3.x-only (Smbios3Only.efi finds no 2.x entry point left to remove).
scenario_shell2() {
  local disk=$OUT/shell2.img file s
  for file in BoardIdStick.efi Smbios3Only.efi; do
    [[ -f $EFI/$file ]] || { check "shell2-image-$file" false; return; }
  done
  new_volume "$disk"
  mmd -i "$disk" ::/sub ::/twice ::/s3shell2 ::/s3bridge
  put "$disk" "$EFI/BoardIdStick.efi" /sub/BoardIdStick.efi
  for file in BoardIdStick.efi BoardId.efi ShellBridge.efi Smbios3Only.efi; do
    put "$disk" "$EFI/$file" "/$file"
  done
  write_nsh "$OUT/shell2.nsh" <<EOF
@echo -off
fs0:
echo === shell2-subdir
cd sub
BoardIdStick.efi
echo LASTERROR=%lasterror%
cd \\
echo === end shell2-subdir
echo === shell2-twice
cd twice
\\BoardIdStick.efi
echo LASTERROR=%lasterror%
\\BoardIdStick.efi
echo LASTERROR=%lasterror%
cd \\
echo === end shell2-twice
echo === smbios3only
Smbios3Only.efi
echo LASTERROR=%lasterror%
echo === end smbios3only
echo === shell2-3x
cd s3shell2
\\BoardIdStick.efi
echo LASTERROR=%lasterror%
\\BoardIdStick.efi
echo LASTERROR=%lasterror%
cd \\
echo === end shell2-3x
echo === bridge-3x
cd s3bridge
\\ShellBridge.efi \\BoardId.efi
echo LASTERROR=%lasterror%
cd \\
echo === end bridge-3x
echo === still-3x
Smbios3Only.efi
echo LASTERROR=%lasterror%
echo === end still-3x
reset -s
EOF
  put "$disk" "$OUT/shell2.nsh" /startup.nsh
  boot shell2 -drive if=virtio,format=raw,file="$disk" \
    -smbios "type=2,manufacturer=BoardId,product=E2E,version=$VERSION_STRING,serial=$SERIAL_STRING"
  local log=$OUT/shell2.log

  s=$(section "$log" shell2-subdir)
  check shell2-subdir-console expect_line "$s" "      Version string ..................................... '$VERSION_STRING'"
  check shell2-subdir-lasterror expect_lasterror "$s" 0x0
  check shell2-subdir-files expect_file "$disk" /sub/SN.txt "$VERSION_STRING"
  check shell2-subdir-files-pn expect_file "$disk" /sub/PN.txt "$SERIAL_STRING"

  s=$(section "$log" shell2-twice)
  check shell2-twice-reports bash -c '[[ $(grep -cF "$2" <<<"$1") == 2 ]]' _ "$s" "'$SERIAL_STRING'"
  check shell2-twice-lasterror bash -c '[[ $(grep -cx "LASTERROR=0x0" <<<"$1") == 2 ]]' _ "$s"
  check shell2-twice-files expect_file "$disk" /twice/PN.txt "$SERIAL_STRING"

  s=$(section "$log" smbios3only)
  check smbios3only-installed expect_line "$s" "Smbios3Only: 3.x entry point for the table at 0x"
  check smbios3only-removed expect_line "$s" "Smbios3Only: 2.x entry point removed: Success"

  s=$(section "$log" shell2-3x)
  check shell2-3x-console expect_line "$s" "      Serial Number string ............................... '$SERIAL_STRING'"
  check shell2-3x-lasterror bash -c '[[ $(grep -cx "LASTERROR=0x0" <<<"$1") == 2 ]]' _ "$s"
  check shell2-3x-files expect_file "$disk" /s3shell2/SN.txt "$VERSION_STRING"
  check shell2-3x-files-pn expect_file "$disk" /s3shell2/PN.txt "$SERIAL_STRING"

  s=$(section "$log" bridge-3x)
  check bridge-3x-console expect_line "$s" "      Version string ..................................... '$VERSION_STRING'"
  check bridge-3x-lasterror expect_lasterror "$s" 0x0
  check bridge-3x-files expect_file "$disk" /s3bridge/PN.txt "$SERIAL_STRING"

  # EFI_NOT_FOUND without the error bit.
  s=$(section "$log" still-3x)
  check still-3x-no-2x-entry-point expect_line "$s" "Smbios3Only: no SMBIOS 2.x entry point to replace"
  check still-3x-lasterror expect_lasterror "$s" 0xE
}

# Boot "line": the line's stick (tools/line/startup.nsh beside BoardIdStick.efi, volume fs1:)
# run by this suite's own script on fs0:; then a 3.x table whose maximum size ends before its
# End-of-Table structure, which BoardIdStick refuses in one line, and the line's script again.
scenario_line() {
  local disk=$OUT/line-suite.img stick=$OUT/line-stick.img file s
  for file in BoardIdStick.efi Smbios3Only.efi; do
    [[ -f $EFI/$file ]] || { check "line-image-$file" false; return; }
  done
  new_volume "$disk"
  new_volume "$stick"
  put "$stick" "$EFI/BoardIdStick.efi" /BoardIdStick.efi
  put "$stick" "$ROOT/tools/line/startup.nsh" /startup.nsh
  mmd -i "$disk" ::/noeot
  put "$disk" "$EFI/BoardIdStick.efi" /noeot/BoardIdStick.efi
  put "$disk" "$EFI/Smbios3Only.efi" /noeot/Smbios3Only.efi
  write_nsh "$OUT/line.nsh" <<EOF
@echo -off
echo === line
fs1:\\startup.nsh
echo LASTERROR=%lasterror%
echo === end line
echo === noeot
fs0:
cd noeot
Smbios3Only.efi noeot
BoardIdStick.efi
echo LASTERROR=%lasterror%
echo === end noeot
echo === line-fail
fs1:\\startup.nsh
echo LASTERROR=%lasterror%
echo === end line-fail
reset -s
EOF
  put "$disk" "$OUT/line.nsh" /startup.nsh
  boot line -drive if=virtio,format=raw,file="$disk" -drive if=virtio,format=raw,file="$stick" \
    -smbios "type=2,manufacturer=BoardId,product=E2E,version=$VERSION_STRING,serial=$SERIAL_STRING"
  local log=$OUT/line.log

  s=$(section "$log" line)
  check line-result expect_line "$s" "BOARDID RESULT PASS 0x0"
  # The script types both files: each one's bytes on a line of their own.
  check line-shows-sn bash -c 'grep -qxF -- "$2" <<<"$1"' _ "$s" "$VERSION_STRING"
  check line-shows-pn bash -c 'grep -qxF -- "$2" <<<"$1"' _ "$s" "$SERIAL_STRING"
  check line-lasterror expect_lasterror "$s" 0x0
  # QEMU's System UUID is all zeros here: the board passes with the unusable UUID noted.
  check line-record expect_record_line "$stick" 2 PASS 0x0 "$VERSION_STRING" "$SERIAL_STRING" \
    00000000-0000-0000-0000-000000000000 uuid

  s=$(section "$log" noeot)
  check noeot-message expect_line "$s" \
    "SMBIOS 3.x table not given to the application: no End-of-Table structure within its maximum size"
  check noeot-lasterror expect_lasterror "$s" 0x30004
  check noeot-no-files expect_missing "$disk" /noeot/SN.txt

  # The line's script on that firmware: FAIL with BoardId's status, on the console, in RESULT.txt
  # (in place of the PASS of the first run) and as the script's own status.
  s=$(section "$log" line-fail)
  check line-fail-result expect_line "$s" "BOARDID RESULT FAIL 0x30004"
  check line-fail-lasterror expect_lasterror "$s" 0x30004
  check line-fail-result-file expect_file "$stick" /RESULT.txt $'BOARDID RESULT FAIL 0x30004\r\n'
  # What the files hold now is not this run's, so the script does not show them.
  check line-fail-files-not-shown expect_no_line "$s" "SN.txt:"
  # BoardId never ran: the files still hold the first run's strings, which the record does not
  # take for this board's (nor a UUID from a table it could not read).
  check line-fail-record expect_record "$stick" 2 FAIL 0x8000000000030004 - - - run
}

# Boot "line-files": the line's script where SN.txt cannot be replaced (volume fs1:), each case
# made from the last by this suite's own script.
#   rosn:  a read-only SN.txt holding OLD-VER, left by a previous board (and that board's longer
#          RESULT.txt): FAIL, on the console, in RESULT.txt and as the script's status, and the
#          script shows no file.
#   dirsn: a directory named SN.txt holding a file: FAIL, and the directory keeps its contents.
scenario_line_files() {
  local disk=$OUT/line-files-suite.img stick=$OUT/line-files-stick.img s
  new_volume "$disk"
  new_volume "$stick"
  put "$stick" "$EFI/BoardIdStick.efi" /BoardIdStick.efi
  put "$stick" "$ROOT/tools/line/startup.nsh" /startup.nsh
  printf 'OLD-VER' >"$OUT/old-ver.txt"
  put "$stick" "$OUT/old-ver.txt" /SN.txt
  mattrib -i "$stick" +r ::/SN.txt
  printf 'BOARDID RESULT FAIL 0x8000000000030005\r\n' >"$OUT/old-result.txt"
  put "$stick" "$OUT/old-result.txt" /RESULT.txt
  printf 'KEEP' >"$OUT/keep.txt"
  put "$disk" "$OUT/keep.txt" /keep.txt
  {
    printf '%s\n' '@echo -off'
    nsh_case rosn 'fs1:\startup.nsh'
    printf '%s\n' 'attrib -r fs1:\SN.txt' 'rm -q fs1:\SN.txt' 'mkdir fs1:\SN.txt' 'cp -q fs0:\keep.txt fs1:\SN.txt\keep.txt'
    nsh_case dirsn 'fs1:\startup.nsh'
    printf '%s\n' 'reset -s'
  } | write_nsh "$OUT/line-files.nsh"
  put "$disk" "$OUT/line-files.nsh" /startup.nsh
  boot line-files -drive if=virtio,format=raw,file="$disk" -drive if=virtio,format=raw,file="$stick" \
    -smbios "type=2,manufacturer=BoardId,product=E2E,version=$VERSION_STRING,serial=$SERIAL_STRING"
  local log=$OUT/line-files.log

  s=$(section "$log" rosn)
  check rosn-line-named expect_line "$s" 'Failed to open the configuration file FS1:\SN.txt'
  check rosn-line-not-written expect_line "$s" 'FS1:\SN.txt was not written'
  check rosn-line-result expect_line "$s" "BOARDID RESULT FAIL 0x15"
  check rosn-line-lasterror expect_lasterror "$s" 0x15
  check rosn-line-old-not-shown expect_no_line "$s" "SN.txt:"

  s=$(section "$log" dirsn)
  check dirsn-line-named expect_line "$s" 'Failed to delete the configuration file FS1:\SN.txt'
  check dirsn-line-result expect_line "$s" "BOARDID RESULT FAIL 0x15"
  check dirsn-line-lasterror expect_lasterror "$s" 0x15
  check dirsn-line-directory-kept expect_file "$stick" /SN.txt/keep.txt KEEP
  check dirsn-line-pn expect_file "$stick" /PN.txt "$SERIAL_STRING"
  check dirsn-line-result-file expect_file "$stick" /RESULT.txt $'BOARDID RESULT FAIL 0x15\r\n'
  check dirsn-line-records bash -c '[[ $(mtype -i "$1" ::/BOARDS.TSV | cut -f2 | tail -2 | tr "\n" " ") == "FAIL FAIL " ]]' _ "$stick"
}

scenario_shell2
scenario_line
scenario_line_files

[[ $FIRMWARE == ovmf ]] || aavmf_scenarios

summary
