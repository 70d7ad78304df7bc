// The line's rules: which identity strings count as programmed, which fields then speak for an identity, and clone
// or repeat given an earlier line. Written once, for the board's judgement and the host's alike.
//
// Every string rule sees the string trimmed of its surrounding blanks (spaces and tabs), and
// identities are compared trimmed: "SN-1 " on an earlier line is the board "SN-1".
//
// Freestanding: compiled into the board's image and into the host's records tool alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "record/BoardRecord.h"
#include "rules/LineChoices.h"
#include "rules/LineText.h"

enum IDENTITY_FIELD : uint8_t { FieldVersion, FieldSerial };

enum STRING_JUDGEMENT : uint8_t {
  StringProgrammed,
  StringMissing,     // no string
  StringTooLong,     // more than the application captures
  StringBlank,       // empty, or blanks only
  StringNotText,     // bytes that no identity is written in: control bytes, erased flash (0xFF)
  StringFill,        // a fill pattern: "00000000", "XXXXXXXX", and for a serial "0", "-", "/   /   /"
  StringPlaceholder, // a known placeholder, "To Be Filled By O.E.M.", or one the line added
  StringOtherShape,  // a serial that does not have the line's shape (serial = PATTERN)
};

// One character five times or more ("00000", "XXXXXXXX") is a fill pattern, not an identity.
constexpr size_t REPEATED_CHARACTER_LIMIT = 5;

// A present string of Field judged: Length bytes at Bytes, trimmed first. Choices adds the line's
// placeholders and its serial shape; null: the defaults.
STRING_JUDGEMENT JudgeIdentityText(IDENTITY_FIELD Field, const char *Bytes, size_t Length, const LINE_CHOICES *Choices);

// The check word of a string that failed: placeholder, pattern, else unprogrammed.
RECORD_CHECK CheckOfString(STRING_JUDGEMENT Judgement);

// TRUE when a known placeholder ("To be filled by O.E.M"), after folding case, dots and runs of
// blanks; Choices (or null) adds the line's own.
bool IsPlaceholderText(const char *Bytes, size_t Length, const LINE_CHOICES *Choices);

// Whether a board's strings speak for an identity that a clone check may compare: its Serial
// Number passes the string rules. Version alone is shared by every board of a kind, and a
// placeholder or a fill never tells boards apart, whatever `require` says.
bool IdentitySpeaks(const char *Serial, size_t SerialLength, const LINE_CHOICES *Choices);

// The same identity (the Version and Serial Number, trimmed) on two lines.
bool SameIdentityText(const char *Left, size_t LeftLength, const char *Right, size_t RightLength);

// An earlier PASS line of this identity makes this board a clone when both UUIDs are usable and
// differ, else a repeat (the same UUID, or one that cannot tell a re-test from a clone).
RECORD_CHECK CloneOrRepeat(const char *MineUuid, size_t MineLength, const char *TheirUuid, size_t TheirLength);
