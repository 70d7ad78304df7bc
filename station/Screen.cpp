// The verdict's screen, read from across the bench: PASS or FAIL in large letters on green or red, the board's
// identity beside a QR code of it, and a FAIL's cause in one sentence.
//
// With a graphics output the banner and the QR code are drawn; a console of text alone gets the
// banner in block letters of its own characters, in its green or red. Colour is never the only
// sign: the word, a check mark or a cross, and a solid or a broken border tell it as well. Nothing
// here takes from the pool, so a board out of it still shows its verdict.
#include "station/QrCode.h"
#include "station/Station.h"

namespace {

BOOLEAN ScreenOn = FALSE;

// ---- Text without the pool ----------------------------------------------------------------------

constexpr UINTN SCREEN_LINE_CHARS = 400;

struct SCREEN_LINE {
  CHAR16 Text[SCREEN_LINE_CHARS];
  UINTN Length;
};

SCREEN_LINE Line;

VOID Add(const CHAR16 *Text) {
  for (; *Text != 0 && Line.Length < SCREEN_LINE_CHARS - 3; ++Text) {
    Line.Text[Line.Length++] = *Text;
  }
}

VOID AddAscii(const CHAR8 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Text[Index] != 0 && Line.Length < SCREEN_LINE_CHARS - 3; ++Index) {
    Line.Text[Line.Length++] = (CHAR16)(UINT8)Text[Index];
  }
}

VOID AddField(const RECORD_FIELD_TEXT &Field) { AddAscii(Field.Text, Field.Length); }

VOID AddHex(UINT64 Value) {
  CHAR16 Digits[17];
  UINTN Count = 0;
  do {
    Digits[Count++] = u"0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Add(u"0x");
  while (Count > 0) {
    const CHAR16 Digit[2] = {Digits[--Count], 0};
    Add(Digit);
  }
}

VOID Show(BOOLEAN NewLine = TRUE) {
  if (NewLine) {
    Line.Text[Line.Length++] = u'\r';
    Line.Text[Line.Length++] = u'\n';
  }
  Line.Text[Line.Length] = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibSystemTable->ConOut;
  if (Out != nullptr) {
    Out->OutputString(Out, Line.Text);
  }
  Line.Length = 0;
}

// ---- The banner's letters -------------------------------------------------------------------------

// 5 x 7 cells a glyph, a row's cells in its low five bits, the leftmost highest.
enum GLYPH : UINT8 { GlyphP, GlyphA, GlyphS, GlyphF, GlyphI, GlyphL, GlyphCheck, GlyphCross };
constexpr UINT8 GLYPHS[][7] = {
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
    {0x00, 0x01, 0x03, 0x16, 0x1C, 0x08, 0x00}, {0x11, 0x1B, 0x0E, 0x04, 0x0E, 0x1B, 0x11},
};
constexpr UINTN GLYPH_WIDTH = 5, GLYPH_HEIGHT = 7;
// The mark, a gap of two cells, and the word of four letters a cell apart.
constexpr UINTN BANNER_CELLS = GLYPH_WIDTH + 2 + 4 * GLYPH_WIDTH + 3;
constexpr UINTN BANNER_GLYPHS = 5;

struct BANNER_WORD {
  GLYPH Glyphs[BANNER_GLYPHS];
};
constexpr BANNER_WORD PASS_WORD = {{GlyphCheck, GlyphP, GlyphA, GlyphS, GlyphS}};
constexpr BANNER_WORD FAIL_WORD = {{GlyphCross, GlyphF, GlyphA, GlyphI, GlyphL}};

// The cell of a glyph at column Cell of the banner's row Row (FALSE between glyphs).
bool BannerCell(const BANNER_WORD &Word, UINTN Row, UINTN Cell) {
  UINTN Start = 0;
  for (UINTN Index = 0; Index < BANNER_GLYPHS; ++Index) {
    if (Cell >= Start && Cell < Start + GLYPH_WIDTH) {
      return (GLYPHS[Word.Glyphs[Index]][Row] >> (GLYPH_WIDTH - 1 - (Cell - Start))) & 1;
    }
    Start += GLYPH_WIDTH + (Index == 0 ? 2 : 1);
  }
  return false;
}

// ---- What the screen tells ----------------------------------------------------------------------

// The escaped bytes of a field, as a string for the QR code.
UINTN PutQrField(CHAR8 *Out, UINTN At, UINTN Capacity, const CHAR8 *Name, const RECORD_FIELD_TEXT &Field) {
  for (; *Name != 0 && At < Capacity; ++Name) {
    Out[At++] = *Name;
  }
  for (UINTN Index = 0; Index < Field.Length && At < Capacity; ++Index) {
    Out[At++] = Field.Text[Index];
  }
  return At;
}

// "SN=...;VER=...;UUID=..." of the judged identity; 0 without one.
UINTN IdentityText(const VERDICT_FACTS *Facts, CHAR8 *Out, UINTN Capacity) {
  if (Facts == nullptr || Facts->Judgement == nullptr) {
    return 0;
  }
  const RECORD_JUDGEMENT *J = Facts->Judgement;
  UINTN At = PutQrField(Out, 0, Capacity, "SN=", J->Serial);
  At = PutQrField(Out, At, Capacity, ";VER=", J->Version);
  return PutQrField(Out, At, Capacity, ";UUID=", J->Uuid);
}

// Where the line server said a clone's serial was recorded first: " by station 10.0.2.16" or " on stick ...", up to
// " with UUID".
bool ServerWhere(const CHAR8 *Answer, UINTN *Start, UINTN *Length) {
  const CHAR8 *const Marks[] = {" by station ", " on stick "};
  for (const CHAR8 *Mark : Marks) {
    for (UINTN At = 0; Answer[At] != 0; ++At) {
      UINTN Same = 0;
      while (Mark[Same] != 0 && Answer[At + Same] == Mark[Same]) {
        ++Same;
      }
      if (Mark[Same] != 0) {
        continue;
      }
      UINTN End = At + Same;
      while (Answer[End] != 0 && !(Answer[End] == ' ' && Answer[End + 1] == 'w' && Answer[End + 2] == 'i')) {
        ++End;
      }
      *Start = At + 1;
      *Length = End - At - 1;
      return true;
    }
  }
  return false;
}

// A FAIL's cause in one sentence, without statuses of the line server's protocol.
VOID AddCause(EFI_STATUS Status, const VERDICT_FACTS *Facts) {
  const RECORD_JUDGEMENT *J = Facts != nullptr ? Facts->Judgement : nullptr;
  if (J == nullptr) {
    Add(u"The run ended before the board was judged: status ");
    AddHex(Status);
    return;
  }
  const RECORD_CHECK Check = Facts->Check;
  const CHAR8 *Answer = StationServerAnswer();
  if (!Facts->Recorded && RecordCheckFitsResult(Check, true)) {
    Add(u"The record line could not be written: nothing was recorded for this board");
    return;
  }
  switch (Check) {
    case CheckRun:
      Add(u"The SMBIOS table could not be read: status ");
      AddHex(Status);
      return;
    case CheckUnwritten:
      Add(u"SN.txt or PN.txt could not be written");
      return;
    case CheckUnread:
      Add(u"A file did not read back as it was written");
      return;
    case CheckMixed:
      Add(u"SN.txt and PN.txt hold the strings of two Base Boards");
      return;
    case CheckUnprogrammed:
    case CheckPlaceholder:
    case CheckPattern: {
      if (!J->StringFailed) {
        Add(u"No Base Board structure: the board has no identity");
        return;
      }
      const bool Serial = J->FailedField == FieldSerial;
      Add(Check == CheckPattern ? u"Not of this line's shape: " : u"Not programmed: ");
      Add(Serial ? u"Serial Number" : u"Version");
      if (J->FailedString == StringMissing) {
        Add(u" has no string");
      } else if (J->FailedString == StringTooLong) {
        Add(u" is too long to record");
      } else {
        Add(u" '");
        AddField(Serial ? J->Serial : J->Version);
        Add(u"'");
      }
      return;
    }
    case CheckClone: {
      UINTN Start = 0, Length = 0;
      Add(u"A clone: this serial was recorded for another board");
      if (Facts->Earlier != nullptr && Facts->Earlier->Clone) {
        Add(u" at ");
        AddField(Facts->Earlier->Time);
      } else if (ServerWhere(Answer, &Start, &Length)) {
        Add(u" ");
        AddAscii(Answer + Start, Length);
      }
      return;
    }
    case CheckUuid:
      Add(u"System UUID is not usable: ");
      AddField(J->Uuid);
      return;
    default:
      if (!Facts->Kept) {
        Add(u"The stick could not seal this board's PASS");
      } else if (Answer[0] == 0) {
        Add(u"The line server did not confirm the PASS: no answer");
      } else {
        Add(u"The line server did not confirm the PASS: ");
        AddAscii(Answer, 120);
      }
      return;
  }
}

VOID ShowRow(const CHAR16 *Name, const RECORD_FIELD_TEXT &Value) {
  Add(u"  ");
  Add(Name);
  AddField(Value);
  Show();
}

// The identity and, for a FAIL, its cause.
VOID ShowFacts(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts) {
  if (Facts != nullptr && Facts->Judgement != nullptr) {
    const RECORD_JUDGEMENT *J = Facts->Judgement;
    ShowRow(u"Serial Number  ", J->Serial);
    ShowRow(u"Version        ", J->Version);
    ShowRow(u"System UUID    ", J->Uuid);
    if (!(J->Label.Length == 1 && J->Label.Text[0] == RECORD_NO_VALUE)) {
      ShowRow(u"Label          ", J->Label); // what the operator scanned, beside what it must match
    }
  }
  if (!Pass) {
    Add(u"  Why            ");
    AddCause(Status, Facts);
    Show();
  }
}

// ---- Text banner ---------------------------------------------------------------------------------

// The banner in the console's own characters: two columns a cell, the field in green or red,
// a solid border of '=' for PASS and a broken one of '/' and '\' for FAIL.
VOID ShowTextBanner(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, BOOLEAN Pass) {
  const INT32 Before = Out->Mode != nullptr ? Out->Mode->Attribute : (INT32)EfiTextAttr(EFI_LIGHTGRAY, EFI_BLACK);
  const BANNER_WORD &Word = Pass ? PASS_WORD : FAIL_WORD;
  constexpr UINTN WIDTH = 2 * BANNER_CELLS + 8;
  for (UINTN Row = 0; Row < GLYPH_HEIGHT + 2; ++Row) {
    Out->SetAttribute(Out, EFI_WHITE | (Pass ? EFI_BACKGROUND_GREEN : EFI_BACKGROUND_RED));
    const bool Edge = Row == 0 || Row == GLYPH_HEIGHT + 1;
    for (UINTN Column = 0; Column < WIDTH; ++Column) {
      CHAR16 Char = u' ';
      if (Edge || Column < 2 || Column >= WIDTH - 2) {
        Char = Pass ? u'=' : ((Row + Column) % 2 == 0 ? u'/' : u'\\');
      } else if (Column >= 4 && Column < 4 + 2 * BANNER_CELLS && BannerCell(Word, Row - 1, (Column - 4) / 2)) {
        Char = u'#';
      }
      Line.Text[Line.Length++] = Char;
    }
    Show(FALSE);
    Out->SetAttribute(Out, (UINTN)Before);
    Show();
  }
}

// ---- Graphics banner -----------------------------------------------------------------------------

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL GREEN = {0x20, 0xA0, 0x20, 0}, RED = {0x20, 0x20, 0xC8, 0},
                                        WHITE = {0xFF, 0xFF, 0xFF, 0}, BLACK = {0, 0, 0, 0};

// The text console's cell height where the firmware's own font is the usual one of 19 pixels.
constexpr UINTN CELL_HEIGHT = 19;

EFI_GRAPHICS_OUTPUT_PROTOCOL *FindGraphics() {
  VOID *Interface = nullptr;
  if (LibSystemTable->ConsoleOutHandle != nullptr &&
      !EFI_ERROR(LibBootServices->HandleProtocol(LibSystemTable->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                 &Interface)) &&
      Interface != nullptr) {
    return (EFI_GRAPHICS_OUTPUT_PROTOCOL *)Interface;
  }
  Interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &Interface))) {
    return nullptr;
  }
  return (EFI_GRAPHICS_OUTPUT_PROTOCOL *)Interface;
}

struct CANVAS {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop;
  UINTN Width, Height;
};

VOID Fill(const CANVAS &Canvas, UINTN X, UINTN Y, UINTN Width, UINTN Height, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour) {
  if (Width == 0 || Height == 0 || X + Width > Canvas.Width || Y + Height > Canvas.Height) {
    return;
  }
  Canvas.Gop->Blt(Canvas.Gop, &Colour, EfiBltVideoFill, 0, 0, X, Y, Width, Height, 0);
}

// The pixels of one row of modules at most: the module size shrinks to fit.
constexpr UINTN QR_PIXELS_MAX = 8192;

// The QR code on white with its quiet zone of four modules, Module pixels a module, at X, Y;
// one transfer a row of modules.
VOID DrawQr(const CANVAS &Canvas, const QR_CODE &Code, UINTN X, UINTN Y, UINTN Module) {
  static EFI_GRAPHICS_OUTPUT_BLT_PIXEL Rows[QR_PIXELS_MAX];
  const UINTN Side = (Code.Size + 8) * Module;
  Fill(Canvas, X, Y, Side, Side, WHITE);
  for (UINTN Row = 0; Row < Code.Size; ++Row) {
    for (UINTN Column = 0; Column < Code.Size; ++Column) {
      for (UINTN Dy = 0; Dy < Module; ++Dy) {
        for (UINTN Dx = 0; Dx < Module; ++Dx) {
          Rows[Dy * Code.Size * Module + Column * Module + Dx] = Code.Dark[Row][Column] ? BLACK : WHITE;
        }
      }
    }
    Canvas.Gop->Blt(Canvas.Gop, Rows, EfiBltBufferToVideo, 0, 0, X + 4 * Module, Y + (4 + Row) * Module,
                    Code.Size * Module, Module, 0);
  }
}

// The border inside the band's edges: solid for PASS, dashes of white and black for FAIL.
VOID DrawBorder(const CANVAS &Canvas, UINTN Band, UINTN Thick, BOOLEAN Pass) {
  const UINTN Dash = Pass ? Canvas.Width : 3 * Thick;
  for (UINTN At = 0, Index = 0; At < Canvas.Width; At += Dash, ++Index) {
    const UINTN Length = At + Dash > Canvas.Width ? Canvas.Width - At : Dash;
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = Index % 2 == 0 ? WHITE : BLACK;
    Fill(Canvas, At, 0, Length, Thick, Colour);
    Fill(Canvas, At, Band - Thick, Length, Thick, Colour);
  }
  for (UINTN At = 0, Index = 0; At < Band; At += Dash, ++Index) {
    const UINTN Length = At + Dash > Band ? Band - At : Dash;
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = Index % 2 == 0 ? WHITE : BLACK;
    Fill(Canvas, 0, At, Thick, Length, Colour);
    Fill(Canvas, Canvas.Width - Thick, At, Thick, Length, Colour);
  }
}

// Draws the banner across the top rows of the screen and returns how many text rows it covers.
UINTN DrawBanner(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, BOOLEAN Pass,
                 const VERDICT_FACTS *Facts) {
  static QR_CODE Code;
  const CANVAS Canvas = {Gop, Gop->Mode->Info->HorizontalResolution, Gop->Mode->Info->VerticalResolution};
  UINTN Columns = 80, Rows = 25;
  if (Out->Mode == nullptr || EFI_ERROR(Out->QueryMode(Out, (UINTN)Out->Mode->Mode, &Columns, &Rows)) || Rows == 0) {
    Rows = 25;
  }
  const UINTN Cell = Rows * CELL_HEIGHT <= Canvas.Height ? CELL_HEIGHT : Canvas.Height / Rows;
  const UINTN Top = (Canvas.Height - Rows * Cell) / 2; // the firmware centres its text on the screen
  const UINTN BandRows = Rows * 2 / 5;
  const UINTN Band = Top + BandRows * Cell;
  Fill(Canvas, 0, 0, Canvas.Width, Canvas.Height, BLACK);
  Fill(Canvas, 0, 0, Canvas.Width, Band, Pass ? GREEN : RED);
  const UINTN Thick = Band / 24 > 4 ? Band / 24 : 4, Margin = Band / 12;
  DrawBorder(Canvas, Band, Thick, Pass);

  static CHAR8 Text[QR_BYTES_MAX];
  const UINTN Length = IdentityText(Facts, Text, sizeof Text);
  UINTN Right = Canvas.Width - Thick - Margin;
  if (Length > 0 && QrEncode(Text, Length, &Code)) {
    UINTN Module = (Band - 2 * Margin) / (Code.Size + 8);
    while (Module > 1 && Code.Size * Module * Module > QR_PIXELS_MAX) {
      --Module;
    }
    const UINTN Side = (Code.Size + 8) * Module;
    if (Module >= 2 && Side + 2 * Margin < Right) {
      DrawQr(Canvas, Code, Right - Side, (Band - Side) / 2, Module);
      Right -= Side + Margin;
    }
  }
  const UINTN Left = Thick + Margin;
  UINTN Scale = Right > Left ? (Right - Left) / BANNER_CELLS : 0;
  const UINTN Tall = (Band - 2 * Margin - 2 * Thick) / GLYPH_HEIGHT;
  Scale = Scale < Tall ? Scale : Tall;
  const UINTN Y = (Band - GLYPH_HEIGHT * Scale) / 2;
  const BANNER_WORD &Word = Pass ? PASS_WORD : FAIL_WORD;
  for (UINTN Row = 0; Row < GLYPH_HEIGHT && Scale > 0; ++Row) {
    for (UINTN Cell = 0; Cell < BANNER_CELLS; ++Cell) {
      if (BannerCell(Word, Row, Cell)) {
        Fill(Canvas, Left + Cell * Scale, Y + Row * Scale, Scale, Scale, WHITE);
      }
    }
  }
  return BandRows;
}

} // namespace

VOID StationUseScreen(BOOLEAN On) { ScreenOn = On; }

VOID StationShowScreen(BOOLEAN Pass, EFI_STATUS Status, const VERDICT_FACTS *Facts) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = LibSystemTable->ConOut;
  if (!ScreenOn || Out == nullptr) {
    return;
  }
  Line.Length = 0;
  Out->ClearScreen(Out);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = FindGraphics();
  if (Gop != nullptr && Gop->Mode != nullptr && Gop->Mode->Info != nullptr &&
      Gop->Mode->Info->HorizontalResolution >= 320 && Gop->Mode->Info->VerticalResolution >= 200) {
    Out->SetCursorPosition(Out, 0, DrawBanner(Gop, Out, Pass, Facts));
  } else {
    ShowTextBanner(Out, Pass);
  }
  ShowFacts(Pass, Status, Facts);
}
