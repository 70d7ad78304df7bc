# Helpers of the end-to-end scripts (e2e.sh: BoardId under the firmware's UEFI Shell; stick.sh:
# the stick booted by the firmware itself) and of the checks of the built images: FAT volumes
# read and written with mtools, one QEMU boot of each firmware, and the checks that print a
# "PASS name" or "FAIL name" line each.
#
# Sourced by a script that has set OUT (where volumes, copies and logs go) and SUITE (the name
# its own messages start with).

OVMF_CODE=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
OVMF_VARS=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
AAVMF_CODE=${AAVMF_CODE:-/usr/share/AAVMF/AAVMF_CODE.fd}
AAVMF_VARS=${AAVMF_VARS:-/usr/share/AAVMF/AAVMF_VARS.fd}
# Secure Boot on: the firmware builds whose db, KEK and PK hold the ovmf package's snakeoil
# test certificate, which signs with PkKek-1-snakeoil.key (pass phrase "snakeoil", published).
OVMF_SECURE_CODE=${OVMF_SECURE_CODE:-/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd}
OVMF_SECURE_VARS=${OVMF_SECURE_VARS:-/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd}
AAVMF_SECURE_CODE=${AAVMF_SECURE_CODE:-/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd}
AAVMF_SECURE_VARS=${AAVMF_SECURE_VARS:-/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd}
SNAKEOIL_KEY=${SNAKEOIL_KEY:-/usr/share/ovmf/PkKek-1-snakeoil.key}
SNAKEOIL_CERT=${SNAKEOIL_CERT:-/usr/share/ovmf/PkKek-1-snakeoil.pem}
UBOOT_AA64=${UBOOT_AA64:-/usr/lib/u-boot/qemu_arm64/u-boot.bin}
# RISC-V: U-Boot in supervisor mode, started by OpenSBI's generic firmware (fw_jump).
OPENSBI_RISCV64=${OPENSBI_RISCV64:-/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin}
UBOOT_RISCV64=${UBOOT_RISCV64:-/usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-180}
# A start whose console shows no more than the firmware's banner after this long has stalled,
# and is made again, up to BOOT_STARTS starts in all.
BOOT_STALL_SECONDS=${BOOT_STALL_SECONDS:-45}
BOOT_STARTS=${BOOT_STARTS:-3}

# What the board and the firmware show: the countdown a run ends with when no key is pressed,
# before it powers the board off; the System UUID of a board without one of its own (QEMU's and
# U-Boot's: all zeros, which tells no board apart); U-Boot's prompt, where it waits once it has
# tried every boot source.
COUNTDOWN="Powering off in 5 seconds, press a key to stay in the firmware: 5 4 3 2 1"
# A FAIL's screen waits for the operator's key first, for the default fail-seconds.
FAIL_WAIT="Press a key when you have read this (powering off in 600 seconds)"
NO_UUID=00000000-0000-0000-0000-000000000000
UBOOT_PROMPT="=> "

passes=0
failures=0

# need_tools HINT TOOL...: every TOOL is on PATH, else one line naming it and HINT, status 2.
need_tools() {
  local hint=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$SUITE: $tool is missing ($hint)"; exit 2; }
  done
}

# need_files HINT FILE...: every FILE exists, else one line naming it and HINT, status 2.
need_files() {
  local hint=$1 file
  shift
  for file in "$@"; do
    [[ -f $file ]] || { echo "$SUITE: $file is missing ($hint)"; exit 2; }
  done
}

# need_built COMMAND FILE...: every FILE, made by this tree's COMMAND (make efi, ...), exists;
# else one line naming it and COMMAND, and the suite is skipped: status 77, CTest's
# SKIP_RETURN_CODE (a plain CMake build makes no firmware image). BOARDID_REQUIRE_IMAGES=1 (set
# by make test, which builds everything first) makes a missing one fail the suite instead.
need_built() {
  local command=$1 file
  shift
  for file in "$@"; do
    [[ -f $file ]] && continue
    if [[ ${BOARDID_REQUIRE_IMAGES:-} == 1 ]]; then
      echo "$SUITE: $file is missing (run $command)"
      exit 2
    fi
    echo "$SUITE: skipped, needs $file: run $command"
    exit 77
  done
}

# new_volume IMAGE: an empty FAT volume (no partition table: the shell maps it as a whole disk).
new_volume() {
  rm -f "$1"
  mkfs.fat -C -n BOARDID "$1" 8192 >/dev/null
}

# put IMAGE SRC DEST: copy a host file onto a volume. IMAGE@@OFFSET names a partition's volume.
put() { mcopy -o -i "$1" "$2" "::$3"; }

# get IMAGE SRC DEST: copy a file off a volume; fails when it does not exist.
get() { mcopy -o -i "$1" "::$2" "$3" 2>/dev/null; }

# The FAT partition of a stick (tools/stick/make-stick.sh), for mtools: IMAGE$PART. It starts
# at sector 2048.
PART=@@1M

# put_config IMAGE TEXT...: BOARDID.CFG on the stick IMAGE, its lines TEXT.
put_config() {
  local img=$1
  shift
  printf '%s\n' "$@" >"$OUT/BOARDID.CFG"
  put "$img$PART" "$OUT/BOARDID.CFG" /BOARDID.CFG
}

# smbios_board PRODUCT VERSION SERIAL UUID: the QEMU options of a board whose Base Board is
# PRODUCT with these strings, and whose System UUID is UUID.
smbios_board() {
  echo -smbios "type=1,uuid=$4" -smbios "type=2,manufacturer=BoardId,product=$1,version=$2,serial=$3"
}

# Shell scripts want CR LF line ends.
write_nsh() { sed 's/$/\r/' > "$1"; }

# console_text RAW_LOG: a console's text without terminal escape sequences and CRs.
console_text() { sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g' "$1"; }

# seconds_since EPOCHREALTIME: the time since then, in seconds to a tenth.
seconds_since() {
  local now=$EPOCHREALTIME
  local tenths=$(((${now/./} - ${1/./}) / 100000))
  printf '%d.%d' $((tenths / 10)) $((tenths % 10))
}

# boot_end NAME RC [STOPPED]: BOOT_END for the boot NAME whose QEMU exited with RC (see boot_on;
# STOPPED, when not empty, is how a boot that was stopped ended).
boot_end() {
  local name=$1 rc=$2 stopped=${3:-}
  if [[ -n $stopped ]]; then
    BOOT_END=$stopped
  elif [[ $rc -eq 124 ]]; then
    BOOT_END=timeout
  elif [[ $rc -ne 0 ]]; then
    BOOT_END=qemu-error
  elif grep -q qemu_system_shutdown_request "$OUT/$name.qemu.log" 2>/dev/null; then
    BOOT_END=power-off
  else
    BOOT_END=exit
  fi
}

# console_times RAW TS: follows the console RAW as QEMU writes it (every 10 ms) and writes TS, each
# of its lines after the time its first byte was seen ("1765987200.123 text"). Runs until killed.
console_times() {
  perl -MTime::HiRes=time,sleep -e '
    my ($raw, $ts) = @ARGV;
    open my $out, ">", $ts or die; $out->autoflush(1);
    my ($at, $fresh) = (0, 1);
    while (1) {
      if (open my $in, "<", $raw) {
        seek $in, $at, 0;
        my $got = read $in, my $bytes, 65536;
        if ($got) {
          $at += $got;
          my $stamp = sprintf "%.3f ", time;
          my $text = ($fresh ? $stamp : "") . $bytes;
          $text =~ s/\n(?=.)/\n$stamp/gs;
          $fresh = substr($bytes, -1) eq "\n";
          print $out $text;
          next;
        }
      }
      sleep 0.01;
    }' "$1" "$2" &
  CONSOLE_TIMES_PID=$!
}

# image_seconds TS START: the time from the first line of TS that holds START (the firmware's
# start of the image) to its "BOARDID RESULT" line, in seconds to a hundredth; "?" without both.
image_seconds() {
  local start result
  start=$(grep -a -m1 -F -- "$2" "$1" | cut -d' ' -f1)
  result=$(grep -a -m1 'BOARDID RESULT' "$1" | cut -d' ' -f1)
  if [[ -n $start && -n $result ]]; then
    python3 -c "print('%.2f' % ($result - $start))"
  else
    echo "?"
  fi
}

# boot_on FIRMWARE NAME [qemu options...]: one boot, from power-on to its end, of FIRMWARE with
# the given drives and SMBIOS options:
#   x64           OVMF on q35
#   x64-secure    OVMF with Secure Boot on (snakeoil keys): q35 with SMM, the flash secure
#   aa64          AAVMF on virt with a Cortex-A57
#   aa64-secure   AAVMF with Secure Boot on (snakeoil keys)
#   uboot-aa64    U-Boot qemu_arm64 on virt with a Cortex-A57 (no flash variables)
#   uboot-riscv64 U-Boot qemu-riscv64_smode on OpenSBI, on virt (no flash variables)
# The console goes to $OUT/NAME.log with the terminal escape sequences removed. BOOT_END tells
# how the boot ended: "power-off" (the guest asked QEMU to power off), "exit" (QEMU ended with
# no such request: a reset, which -no-reboot turns into an end, or a board's test device that
# ends QEMU itself, as the power-off of RISC-V's virt machine does), "timeout" (killed after
# BOOT_TIMEOUT seconds), "stopped" (BOOT_UNTIL=TEXT stops the boot once the console shows TEXT)
# or "qemu-error"; BOOT_SECONDS how long it ran (to a tenth of a second).
#
# BOOT_SCAN=LABEL scans a board's label once the console asks for it ("then Enter: "): LABEL's
# keys and Enter (a backspace character presses Backspace) typed on a USB keyboard through
# QEMU's monitor, as a barcode scanner in keyboard mode types them (see scan_label).
#
# BOOT_KEY=TEXT presses a key (one character on the serial console, the operator's keyboard
# there) once the console shows TEXT; a BOOT_KEY of several lines presses one for each line, in
# turn. BOOT_WATCH=N then lets the boot run N seconds more after the last key and stops it
# ("watched", unless it ended by itself before). BOOT_REBOOT=1 lets a reset restart the
# machine as a board does, rather than end the boot. BOOT_IMAGE_START=TEXT, the console's line
# where the firmware starts the image, has the console timestamped in $OUT/NAME.ts and the time
# from that line to the result printed too ("image start to result S s"), in IMAGE_SECONDS.
# BOOT_SHOT=TEXT takes QEMU's screendump once the console shows TEXT, as $OUT/NAME.ppm.
boot_on() {
  local firmware=$1 name=$2
  shift 2
  local machine code="" vars=""
  case $firmware in
    x64)
      machine=(qemu-system-x86_64 -machine q35,accel=tcg -m 256)
      code=$OVMF_CODE vars=$OVMF_VARS
      ;;
    x64-secure)
      machine=(qemu-system-x86_64 -machine q35,smm=on,accel=tcg -m 256
        -global driver=cfi.pflash01,property=secure,value=on)
      code=$OVMF_SECURE_CODE vars=$OVMF_SECURE_VARS
      ;;
    aa64)
      machine=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512)
      code=$AAVMF_CODE vars=$AAVMF_VARS
      ;;
    aa64-secure)
      machine=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512)
      code=$AAVMF_SECURE_CODE vars=$AAVMF_SECURE_VARS
      ;;
    uboot-aa64)
      machine=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512 -bios "$UBOOT_AA64")
      ;;
    uboot-riscv64)
      machine=(qemu-system-riscv64 -machine virt,accel=tcg -m 256 -bios "$OPENSBI_RISCV64" -kernel "$UBOOT_RISCV64")
      ;;
    *)
      echo "$SUITE: no firmware '$firmware'"
      exit 2
      ;;
  esac
  local flash=()
  if [[ -n $code ]]; then
    cp "$vars" "$OUT/$name.vars.fd"
    flash=(-drive if=pflash,format=raw,unit=0,readonly=on,file="$code"
      -drive if=pflash,format=raw,unit=1,file="$OUT/$name.vars.fd")
  fi
  local reboot=(-no-reboot)
  [[ -z ${BOOT_REBOOT:-} ]] || reboot=()
  # The console's input: nothing, or a pipe held open here for the keys.
  local input=/dev/null keys="" waits=()
  if [[ -n ${BOOT_KEY:-} ]]; then
    mapfile -t waits <<<"$BOOT_KEY"
    input=$OUT/$name.keys
    rm -f "$input"
    mkfifo "$input"
    exec {keys}<>"$input"
  fi
  # QEMU's monitor on a socket of its own, for the scanner (BOOT_SCAN: a USB keyboard it types
  # on) and the screendump (BOOT_SHOT).
  local monitor=$OUT/$name.mon monitor_args=() scan=() scanned="" shot=""
  rm -f "$monitor" "$OUT/$name.ppm"
  if [[ -n ${BOOT_SCAN+set} || -n ${BOOT_SHOT:-} ]]; then
    monitor_args=(-monitor unix:"$monitor",server=on,wait=off)
  fi
  if [[ -n ${BOOT_SCAN+set} ]]; then
    scan=(-device usb-kbd)
  fi
  [[ -z ${BOOT_SHOT:-} ]] || shot=pending
  # QEMU traces a guest's power-off request (not a reset, which -no-reboot also ends on).
  rm -f "$OUT/$name.qemu.log"
  local qemu=(timeout "$BOOT_TIMEOUT" "${machine[@]}" -nographic "${reboot[@]}" -nic none "${flash[@]}"
    "${monitor_args[@]}" -trace qemu_system_shutdown_request -D "$OUT/$name.qemu.log" "$@" "${scan[@]}")
  # Each pass reads the console into $OUT/NAME.log once, when a check below looks at it.
  local started=$EPOCHREALTIME stopped="" pressed="" key=0 tries=1 stalling text=$OUT/$name.log
  : >"$OUT/$name.raw.log"
  CONSOLE_TIMES_PID=""
  [[ -z ${BOOT_IMAGE_START:-} ]] || console_times "$OUT/$name.raw.log" "$OUT/$name.ts"
  "${qemu[@]}" <"$input" >>"$OUT/$name.raw.log" 2>&1 &
  local pid=$!
  while kill -0 $pid 2>/dev/null; do
    # Now and then, on a loaded machine, AAVMF in QEMU stops for good right after its banner,
    # before it has loaded anything of ours (seen twice in a row once): such a start is made
    # again, up to BOOT_STARTS starts in all.
    stalling=""
    if ((tries < BOOT_STARTS)) && [[ -z $pressed ]] &&
      (((${EPOCHREALTIME/./} - ${started/./}) / 1000000 >= BOOT_STALL_SECONDS)); then
      stalling=1
    fi
    if [[ -n $stalling || -n ${BOOT_UNTIL:-} || -n $shot || (${#scan[@]} -gt 0 && -z $scanned) ]] ||
      ((key < ${#waits[@]})); then
      console_text "$OUT/$name.raw.log" >"$text"
    fi
    # The screen once the console shows BOOT_SHOT, before any key of the same pass.
    if [[ $shot == pending ]] && grep -qF -- "$BOOT_SHOT" "$text"; then
      screendump "$monitor" "$OUT/$name.ppm"
      shot=""
    fi
    if [[ -n $stalling ]] && (($(grep -c . "$text") <= 1)); then
      kill $pid
      wait $pid
      echo "boot $name: the firmware stalled after its banner for ${BOOT_STALL_SECONDS} s; starting it again (start $((tries + 1)) of $BOOT_STARTS)"
      [[ -z $code ]] || cp "$vars" "$OUT/$name.vars.fd"
      tries=$((tries + 1)) started=$EPOCHREALTIME
      [[ -z $CONSOLE_TIMES_PID ]] || { kill "$CONSOLE_TIMES_PID"; wait "$CONSOLE_TIMES_PID" 2>/dev/null; }
      : >"$OUT/$name.raw.log"
      [[ -z $CONSOLE_TIMES_PID ]] || console_times "$OUT/$name.raw.log" "$OUT/$name.ts"
      "${qemu[@]}" <"$input" >>"$OUT/$name.raw.log" 2>&1 &
      pid=$!
      continue
    fi
    if ((${#scan[@]} > 0)) && [[ -z $scanned ]] && grep -qF -- "then Enter: " "$text"; then
      scan_label "$monitor" "$BOOT_SCAN" || echo "boot $name: the label could not be typed"
      scanned=1 pressed=$SECONDS
    fi
    if [[ -n ${BOOT_UNTIL:-} ]] && grep -qF -- "$BOOT_UNTIL" "$text"; then
      stopped=stopped
    elif ((key < ${#waits[@]})) && grep -qF -- "${waits[key]}" "$text"; then
      printf k >&"$keys"
      key=$((key + 1))
      pressed=$SECONDS
    elif ((key == ${#waits[@]})) && [[ -n $pressed && -n ${BOOT_WATCH:-} ]] && ((SECONDS - pressed >= BOOT_WATCH)); then
      stopped=watched
    fi
    if [[ -n $stopped ]]; then
      kill $pid
      break
    fi
    sleep 0.2
  done
  wait $pid
  local rc=$?
  [[ -z $keys ]] || exec {keys}>&-
  BOOT_SECONDS=$(seconds_since "$started")
  console_text "$OUT/$name.raw.log" >"$OUT/$name.log"
  boot_end "$name" "$rc" "$stopped"
  IMAGE_SECONDS="?"
  local image=""
  if [[ -n $CONSOLE_TIMES_PID ]]; then
    # The result line is long written by now; the last bytes are read before the follower ends.
    sleep 0.05
    kill "$CONSOLE_TIMES_PID"
    wait "$CONSOLE_TIMES_PID" 2>/dev/null
    IMAGE_SECONDS=$(image_seconds "$OUT/$name.ts" "$BOOT_IMAGE_START")
    image=", image start to result $IMAGE_SECONDS s"
  fi
  echo "boot $name: $BOOT_SECONDS s$image, $BOOT_END (qemu exit $rc)"
}

# scan_label MONITOR LABEL: LABEL and Enter typed through the QEMU monitor at the unix socket
# MONITOR (sendkey, a key at a time, as a scanner sends them): letters, digits, space and
# - . / _ :, a backspace character for Backspace. Any other character fails before a key is sent.
scan_label() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
monitor, label = sys.argv[1], sys.argv[2]
named = {"-": "minus", ".": "dot", "/": "slash", " ": "spc", "_": "shift-minus", ":": "shift-semicolon", "\b": "backspace"}
keys = []
for char in label:
    if char.isascii() and (char.islower() or char.isdigit()):
        keys.append(char)
    elif char.isascii() and char.isupper():
        keys.append("shift-" + char.lower())
    elif char in named:
        keys.append(named[char])
    else:
        sys.exit("no key for %r" % char)
with socket.socket(socket.AF_UNIX) as sock:
    sock.connect(monitor)
    sock.settimeout(2)
    for key in keys + ["ret"]:
        sock.sendall(b"sendkey %s 50\n" % key.encode())
        time.sleep(0.15)
    time.sleep(0.2)
PY
}

# screendump SOCKET FILE: QEMU's screen, through its monitor on SOCKET, as the PPM image FILE
# (whole once this returns, or missing).
screendump() {
  python3 - "$1" "$2" <<'PY'
import os, socket, sys, time
monitor = socket.socket(socket.AF_UNIX)
monitor.connect(sys.argv[1])
monitor.settimeout(10)
monitor.recv(4096)  # the monitor's banner
monitor.sendall(("screendump %s\n" % sys.argv[2]).encode())
end = time.time() + 10
while time.time() < end:
    try:
        monitor.recv(4096)
    except socket.timeout:
        break
    if os.path.exists(sys.argv[2]) and os.path.getsize(sys.argv[2]) > 0:
        time.sleep(0.3)
        break
monitor.close()
PY
}

# expect_screen PPM COLOUR TEXT: the screendump PPM (also written beside it as PNG) shows the
# banner in COLOUR (green or red: the top fifth of the screen mostly that colour) and a QR code
# that zbarimg reads as TEXT.
expect_screen() {
  local ppm=$1 colour=$2 text=$3 read
  [[ -s $ppm ]] || { echo "  no screendump $ppm"; return 1; }
  pnmtopng "$ppm" >"${ppm%.ppm}.png" 2>/dev/null || { echo "  $ppm: not a PPM"; return 1; }
  read=$(zbarimg -q --raw "$ppm" 2>/dev/null)
  [[ $read == "$text" ]] || { echo "  the QR code reads: '$read', expected '$text'"; return 1; }
  python3 - "$ppm" "$colour" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
fields, at = [], 0
while len(fields) < 4:  # P6, width, height, maximum, each after blanks or comments
    while data[at:at + 1].isspace():
        at += 1
    if data[at:at + 1] == b"#":
        at = data.index(b"\n", at)
        continue
    end = at
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[at:end])
    at = end
width, height = int(fields[1]), int(fields[2])
pixels = data[at + 1:]
counts = {"green": 0, "red": 0}
band = height // 5
for y in range(0, band, 2):
    for x in range(0, width, 2):
        r, g, b = pixels[3 * (y * width + x):3 * (y * width + x) + 3]
        if g > 120 and r < 80 and b < 80:
            counts["green"] += 1
        elif r > 150 and g < 80 and b < 80:
            counts["red"] += 1
share = counts[sys.argv[2]] / ((band // 2) * (width // 2))
if share < 0.3:
    print("  the banner's %s: %.0f%% of the top fifth (green %d, red %d samples)" % (sys.argv[2], 100 * share, counts["green"], counts["red"]))
    sys.exit(1)
PY
}

# boot_stick FIRMWARE NAME [readonly] [qemu options...]: boots FIRMWARE (see boot_on) from
# $OUT/NAME.img plugged in as a USB stick, read-only when asked, first in the boot order (a
# disk given with bootindex=1 comes next). On U-Boot it is a virtio disk: U-Boot 2023.01's
# qemu_arm64 stalls in its scan of QEMU's XHCI controller.
boot_stick() {
  local firmware=$1 name=$2 ro=""
  shift 2
  if [[ ${1:-} == readonly ]]; then
    ro=,readonly=on
    shift
  fi
  local drive=(-drive if=none,id=stick,format=raw,file="$OUT/$name.img"$ro) start
  case $firmware in
    uboot-*) drive+=(-device virtio-blk-pci,drive=stick) start="Booting /efi" ;;
    *) drive+=(-device qemu-xhci -device usb-storage,drive=stick,removable=on,bootindex=0) start="BdsDxe: starting" ;;
  esac
  BOOT_IMAGE_START=${BOOT_IMAGE_START-$start} boot_on "$firmware" "$name" "${drive[@]}" "$@"
}

# result_status LOG: the status of the console's "BOARDID RESULT" line ("none" without one).
result_status() { sed -n 's/^BOARDID RESULT [A-Z]* \(0x[0-9A-F]*\)$/\1/p' "$1" | grep . || echo none; }

# nsh_case NAME LINE...: the startup-script lines that run LINE... and show the status between
# the markers section reads.
nsh_case() {
  local name=$1
  shift
  printf '%s\n' "echo === $name" "$@" 'echo LASTERROR=%lasterror%' "echo === end $name"
}

# section LOG NAME: the console lines between the markers "=== NAME" and "=== end NAME".
section() { sed -n "/^=== $2\$/,/^=== end $2\$/p" "$1"; }

# check NAME COMMAND...: runs COMMAND and counts and prints its outcome as "PASS NAME" or "FAIL NAME".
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

# summary: the count of both outcomes; the script's status is 0 only when nothing failed.
summary() {
  echo "$SUITE: $passes passed, $failures failed"
  [[ $failures -eq 0 ]]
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

# expect_missing IMAGE PATH: no such file on the volume.
expect_missing() {
  ! mcopy -i "$1" "::$2" - >/dev/null 2>&1 || { echo "  $2 exists"; return 1; }
}

expect_powered_off() {  # expect_powered_off: the last boot ended with the guest's power-off
  [[ $BOOT_END == power-off ]] || { echo "  the boot ended: $BOOT_END"; return 1; }
}

expect_line() {  # expect_line TEXT PATTERN: a line of TEXT matches the fixed string PATTERN
  grep -qF -- "$2" <<<"$1" || { echo "  no line with: $2"; return 1; }
}

expect_no_line() {  # expect_no_line TEXT PATTERN: no line of TEXT holds the fixed string PATTERN
  ! grep -qF -- "$2" <<<"$1" || { echo "  a line with: $2"; return 1; }
}

# expect_row TEXT WORD...: one line of TEXT (a table a verb printed) holds every WORD, fixed
# strings; else the text is shown.
expect_row() {
  local text=$1 rows=$1 word
  shift
  for word in "$@"; do
    rows=$(grep -F -- "$word" <<<"$rows")
  done
  [[ -n $rows ]] || { echo "  no line with all of: $*"; sed 's/^/    /' <<<"$text"; return 1; }
}

expect_lasterror() {  # expect_lasterror TEXT VALUE
  grep -qx "LASTERROR=$2" <<<"$1" || { echo "  lasterror: $(grep '^LASTERROR=' <<<"$1" | head -1), expected $2"; return 1; }
}

# The record BoardIdStick keeps on its volume: BOARDS.TSV, this header line and a line a board,
# each line's last field the CRC-32 of the bytes before the tab that precedes it.
RECORD_HEADER=$'time\tresult\tstatus\tversion\tserial\tuuid\tcheck\tcrc'

# record_crc TEXT: the CRC-32 (IEEE 802.3) of TEXT's bytes as eight upper-case hex digits, taken
# from gzip's trailer (its first four bytes, little-endian): a computation the board never shares.
record_crc() {
  printf '%s' "$1" | gzip -c | tail -c 8 | od -An -tx1 -N4 |
    awk '{ print toupper($4 $3 $2 $1) }'
}

# record_fields LINE: REC, the line's tab-separated fields (empty ones kept); status 0 when it is
# a board's line: eight fields, the last the CRC-32 of the line before its tab.
record_fields() {
  mapfile -t -d $'\t' REC < <(printf '%s' "$1")
  [[ ${#REC[@]} -eq 8 && ${REC[7]} =~ ^[0-9A-F]{8}$ ]] || return 1
  [[ ${REC[7]} == "$(record_crc "${1%$'\t'*}")" ]]
}

# expect_record VOLUME COUNT FIELDS...: the record on VOLUME (IMAGE, or IMAGE$PART on a stick;
# RECORD_FILE names another file than /BOARDS.TSV) is the header and COUNT boards' lines, every
# line ending in LF and checking its CRC, and RECORD_TORN (default 0) lines that do not. Its last
# line is a board's whose fields after the time are FIELDS (see expect_fields: result, status,
# version, serial, uuid, check, as written, escaped). The record stays in $OUT/BOARDS.TSV for the
# caller's further checks.
expect_record() {
  local volume=$1 count=$2
  shift 2
  local tsv=$OUT/BOARDS.TSV file=${RECORD_FILE:-/BOARDS.TSV} torn_want=${RECORD_TORN:-0}
  rm -f "$tsv"
  get "$volume" "$file" "$tsv" || { echo "  $file: missing"; return 1; }
  [[ $(tail -c 1 "$tsv" | od -An -c | tr -d ' ') == '\n' ]] || { echo "  $file: the last line has no LF"; return 1; }
  [[ $(head -1 "$tsv") == "$RECORD_HEADER" ]] || { echo "  header: $(head -1 "$tsv" | od -An -c)"; return 1; }
  local line boards=0 torn=0 last=""
  while IFS= read -r line; do
    if record_fields "$line"; then
      boards=$((boards + 1))
      last=$line
    else
      torn=$((torn + 1))
      last=""
    fi
  done < <(tail -n +2 "$tsv")
  if [[ $boards -ne $count || $torn -ne $torn_want ]]; then
    echo "  $file: $boards boards' lines and $torn torn, expected $count and $torn_want:"
    sed 's/^/    /' "$tsv"
    return 1
  fi
  [[ -n $last ]] || { echo "  $file: the last line is torn: $(tail -1 "$tsv" | od -An -c | tr -s ' ')"; return 1; }
  expect_fields "$last" "$@"
}

# expect_record_line VOLUME N FIELDS...: line N of the record on VOLUME (the header is line 1;
# RECORD_FILE as for expect_record) is a board's whose fields after the time are FIELDS.
expect_record_line() {
  local volume=$1 n=$2 tsv=$OUT/BOARDS.TSV
  shift 2
  get "$volume" "${RECORD_FILE:-/BOARDS.TSV}" "$tsv" || { echo "  ${RECORD_FILE:-/BOARDS.TSV}: missing"; return 1; }
  expect_fields "$(sed -n "${n}p" "$tsv")" "$@"
}

# expect_fields LINE FIELDS...: LINE is a board's (its CRC checks) whose fields after the time
# are FIELDS; the time is the firmware clock, with its UTC offset when it has one, or "-".
expect_fields() {
  local line=$1 want got
  shift
  record_fields "$line" || { echo "  not a board's line: $(od -An -c <<<"$line" | tr -s ' ')"; return 1; }
  want=$(printf '%s\t' "$@")
  got=$(printf '%s\t' "${REC[@]:1:6}")
  [[ $got == "$want" ]] || { echo "  record: $(od -An -c <<<"$line" | tr -s ' ')"; echo "  expected fields: $want"; return 1; }
  [[ ${REC[0]} =~ ^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2})?|-)$ ]] ||
    { echo "  time: ${REC[0]}"; return 1; }
}

# tsv_field TEXT: TEXT as the record writes a field (tab, CR, LF, backslash and bytes outside
# printable ASCII escaped). Example: 'Rev\B' gives 'Rev\\B'.
tsv_field() {
  local LC_ALL=C text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      $'\t') out+='\t' ;;
      $'\r') out+='\r' ;;
      $'\n') out+='\n' ;;
      \\) out+='\\' ;;
      [\ -~]) out+=$c ;;
      *) out+=$(printf '\\x%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

# snakeoil_key DIR: writes DIR/snakeoil.key, the ovmf package's snakeoil test key decrypted with
# its published pass phrase, for sbsign (which must never prompt for one). Never committed.
snakeoil_key() {
  openssl pkey -in "$SNAKEOIL_KEY" -passin pass:snakeoil -out "$1/snakeoil.key" </dev/null
}

# ---- the network line: the line server on the loopback, boards booted from it -------------------
#
# A guest's NIC is on `-netdev user,restrict=on`: it reaches QEMU's own DHCP and TFTP and one
# guestfwd rule, GUEST_SERVER, whose `cmd:` runs relay.py for each connection the guest opens, a
# fresh connection to the server on 127.0.0.1 (a `tcp:` rule would funnel every guest connection
# into the one host connection it opens when QEMU starts). A guestfwd rule cannot take the user
# network's host address, 10.0.2.2.
GUEST_SERVER=10.0.2.100:8080
RELAY=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/relay.py
NET_TIMEOUT=${NET_TIMEOUT:-120}
SERVER_PID=""

# start_server DB TOKEN_FILE [serve options...]: boardid-records serve ($RECORDS) on 127.0.0.1,
# a free port (in PORT), its records in DB, its log in $OUT/server.log, its process SERVER_PID.
start_server() {
  local db=$1 token=$2
  shift 2
  "$RECORDS" --db "$db" serve --listen 127.0.0.1:0 --token-file "$token" "$@" >"$OUT/server.log" 2>&1 &
  SERVER_PID=$!
  PORT=""
  for _ in $(seq 100); do
    PORT=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$OUT/server.log")
    [[ -n $PORT ]] && break
    sleep 0.1
  done
  [[ -n $PORT ]] || { echo "$SUITE: the line server did not start:"; cat "$OUT/server.log"; exit 2; }
}

# stop_server: the server stopped (SIGTERM: it answers the requests in flight and exits).
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  SERVER_PID=""
}

# A port of 127.0.0.1 where nothing listens: the server down.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# net_boot FIRMWARE NAME PORT [qemu options...]: one boot of OVMF (x64) or AAVMF (aa64) with the
# NIC, whose guestfwd relays to 127.0.0.1:PORT, NET_NETDEV naming what else the user network
# offers (tftp=, bootfile=). The NIC has no option ROM (romfile=, so the firmware's own PXE and
# HTTP boot drivers run, not iPXE's), and IPv6 is off (else OVMF waits about a minute on it
# first). The console, each line timestamped, goes to $OUT/NAME.ts, its text to $OUT/NAME.log.
# BOOT_END is power-off, exit, timeout or qemu-error; BOOT_SECONDS and IMAGE_SECONDS the times.
net_boot() {
  local firmware=$1 name=$2 port=$3
  shift 3
  local machine code vars
  case $firmware in
    x64) machine=(qemu-system-x86_64 -machine q35,accel=tcg -m 256) code=$OVMF_CODE vars=$OVMF_VARS ;;
    aa64) machine=(qemu-system-aarch64 -machine virt,accel=tcg -cpu cortex-a57 -m 512) code=$AAVMF_CODE vars=$AAVMF_VARS ;;
  esac
  local netdev="user,id=net0,restrict=on${NET_NETDEV:+,$NET_NETDEV}"
  netdev+=",guestfwd=tcp:$GUEST_SERVER-cmd:python3 $RELAY $port"
  local started rc try
  for try in $(seq "$BOOT_STARTS"); do
    rm -f "$OUT/$name.qemu.log"
    cp "$vars" "$OUT/$name.vars.fd"
    started=$(date +%s.%N)
    timeout "$NET_TIMEOUT" "${machine[@]}" -nographic -no-reboot \
      -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
      -drive if=pflash,format=raw,unit=1,file="$OUT/$name.vars.fd" \
      -netdev "$netdev" -device virtio-net-pci,netdev=net0,romfile= \
      -fw_cfg name=opt/org.tianocore/IPv6Support,string=no \
      -trace qemu_system_shutdown_request -D "$OUT/$name.qemu.log" "$@" </dev/null 2>&1 |
      perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.3f %s", time, $_' >"$OUT/$name.ts"
    rc=${PIPESTATUS[0]}
    # A firmware that stalled for good right after its banner (AAVMF, now and then, on a loaded
    # machine) never reached anything of ours: that start is made again (BOOT_STARTS in all).
    if ((rc != 124)) || (($(sed -e 's/^[0-9.]* //' "$OUT/$name.ts" | console_text /dev/stdin | grep -c .) > 1)); then
      break
    fi
    echo "boot $name: the firmware stalled after its banner; starting it again"
  done
  BOOT_SECONDS=$(python3 -c "import sys; print('%.1f' % ($(date +%s.%N) - $started))")
  sed -e 's/^[0-9.]* //' "$OUT/$name.ts" | console_text /dev/stdin >"$OUT/$name.log"
  boot_end "$name" "$rc"
  local start result
  start=$(grep -a -m1 'BdsDxe: starting' "$OUT/$name.ts" | cut -d' ' -f1)
  result=$(grep -a -m1 'BOARDID RESULT' "$OUT/$name.ts" | cut -d' ' -f1)
  IMAGE_SECONDS=$([[ -n $start && -n $result ]] && python3 -c "print('%.2f' % ($result - $start))" || echo "?")
  echo "boot $name: power-on to power-off $BOOT_SECONDS s, image start to result $IMAGE_SECONDS s ($BOOT_END)"
}
