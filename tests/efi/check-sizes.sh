#!/usr/bin/env bash
# Size limits of the firmware images: a line copies them to small sticks and boards load them
# from slow media, so each image keeps to its budget.
#
#   tests/efi/check-sizes.sh [BUILD_EFI_DIR]
set -uo pipefail

EFI=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/efi}
failures=0

# IMAGE LIMIT_KIB
while read -r image limit; do
  path=$EFI/$image
  if [[ ! -f $path ]]; then
    echo "FAIL $image: not built (make efi)"
    failures=$((failures + 1))
    continue
  fi
  size=$(stat -c %s "$path")
  if ((size > limit * 1024)); then
    echo "FAIL $image: $size bytes, more than $limit KiB"
    failures=$((failures + 1))
  else
    echo "PASS $image: $size bytes (at most $limit KiB)"
  fi
done <<'LIMITS'
BoardId.efi 28
BoardIdStick.efi 56
aa64/BoardIdStick.efi 64
riscv64/BoardIdStick.efi 64
LIMITS

[[ $failures -eq 0 ]]
