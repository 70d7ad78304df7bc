#!/usr/bin/env bash
# Size limits of the firmware images: a line copies them to small sticks and boards load them
# from slow media, so each image keeps to its budget.
#
#   tests/efi/check-sizes.sh [BUILD_EFI_DIR]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
EFI=${1:-$ROOT/build/efi}
SUITE=efi-sizes
. "$ROOT/tools/e2e/lib.sh"

# IMAGE LIMIT_KIB
LIMITS=$(sed '/^#/d' "$ROOT/tests/efi/size-limits.txt")

images=()
while read -r image _; do
  images+=("$EFI/$image")
done <<<"$LIMITS"
need_built "make efi" "${images[@]}"

while read -r image limit; do
  size=$(stat -c %s "$EFI/$image")
  if ((size > limit * 1024)); then
    echo "FAIL $image: $size bytes, more than $limit KiB"
    failures=$((failures + 1))
  else
    echo "PASS $image: $size bytes (at most $limit KiB)"
  fi
done <<<"$LIMITS"

[[ $failures -eq 0 ]]
