// QR codes of short texts for the verdict's screen: byte mode, error correction level M, versions 1 to 10.
//
// Freestanding and without the pool: the symbol is built in the caller's QR_CODE.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t QR_VERSION_MAX = 10;
constexpr size_t QR_SIZE_MAX = 17 + 4 * QR_VERSION_MAX;
// The most bytes a version 10 symbol at level M holds in byte mode: 216 data codewords less the
// mode indicator and the 16-bit count.
constexpr size_t QR_BYTES_MAX = 213;

struct QR_CODE {
  uint8_t Version;                            // 1 to QR_VERSION_MAX
  uint8_t Mask;                               // 0 to 7: the pattern of the lowest penalty
  size_t Size;                                // modules a side: 17 + 4 * Version
  uint8_t Dark[QR_SIZE_MAX][QR_SIZE_MAX];     // [row][column], 1 for a dark module
  uint8_t Function[QR_SIZE_MAX][QR_SIZE_MAX]; // 1 for a module of the finders, timing, alignment, format, version
};

// Length bytes at Bytes as the smallest symbol that holds them. FALSE for more than
// QR_BYTES_MAX bytes.
bool QrEncode(const char *Bytes, size_t Length, QR_CODE *Code);

// The penalty of a finished symbol (the four rules of mask selection), for the tests.
unsigned QrPenalty(const QR_CODE *Code);
