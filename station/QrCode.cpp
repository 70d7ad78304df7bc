// The QR encoder of the verdict's screen: the codewords, their Reed-Solomon blocks, the symbol's patterns and the
// mask of the lowest penalty.
#include "station/QrCode.h"

namespace {

// Per version at level M: all codewords, error correction codewords a block, blocks, and the
// alignment pattern centres after the first one (6).
struct QR_VERSION {
  uint16_t Codewords;
  uint8_t EcPerBlock, Blocks;
  uint8_t Align[2];
};
constexpr QR_VERSION VERSIONS[QR_VERSION_MAX] = {
    {26, 10, 1, {}},    {44, 16, 1, {18}},      {70, 26, 1, {22}},      {100, 18, 2, {26}},     {134, 24, 2, {30}},
    {172, 16, 4, {34}}, {196, 18, 4, {22, 38}}, {242, 22, 4, {24, 42}}, {292, 22, 5, {26, 46}}, {346, 26, 5, {28, 50}},
};
constexpr size_t CODEWORDS_MAX = 346;
constexpr size_t EC_PER_BLOCK_MAX = 26;

size_t DataCodewords(const QR_VERSION &V) { return V.Codewords - (size_t)V.EcPerBlock * V.Blocks; }

// The count field of byte mode: 8 bits up to version 9, 16 from version 10.
unsigned CountBits(size_t Version) { return Version <= 9 ? 8 : 16; }

struct BITS {
  uint8_t *Bytes;
  size_t Count;
};

void Put(BITS *Bits, uint32_t Value, unsigned Width) {
  while (Width-- > 0) {
    if ((Value >> Width) & 1) {
      Bits->Bytes[Bits->Count >> 3] |= (uint8_t)(0x80 >> (Bits->Count & 7));
    }
    ++Bits->Count;
  }
}

// Multiplication in GF(256) modulo x^8 + x^4 + x^3 + x^2 + 1.
uint8_t Multiply(uint8_t X, uint8_t Y) {
  unsigned Product = 0;
  for (int Bit = 7; Bit >= 0; --Bit) {
    Product = (Product << 1) ^ ((Product >> 7) * 0x11D);
    if ((Y >> Bit) & 1) {
      Product ^= X;
    }
  }
  return (uint8_t)Product;
}

// The generator polynomial (x - a^0)(x - a^1)...(x - a^(Degree-1)), its highest coefficient first.
void Generator(size_t Degree, uint8_t *Poly) {
  Poly[0] = 1;
  uint8_t Root = 1;
  for (size_t Length = 1; Length <= Degree; ++Length) {
    Poly[Length] = 0;
    for (size_t At = Length; At > 0; --At) {
      Poly[At] ^= Multiply(Poly[At - 1], Root);
    }
    Root = Multiply(Root, 2);
  }
}

// The remainder of Data times x^Degree divided by the generator: the block's EC codewords.
void Remainder(const uint8_t *Data, size_t Length, const uint8_t *Poly, size_t Degree, uint8_t *Ec) {
  for (size_t At = 0; At < Degree; ++At) {
    Ec[At] = 0;
  }
  for (size_t At = 0; At < Length; ++At) {
    const uint8_t Factor = Data[At] ^ Ec[0];
    for (size_t Step = 0; Step + 1 < Degree; ++Step) {
      Ec[Step] = Ec[Step + 1] ^ Multiply(Poly[Step + 1], Factor);
    }
    Ec[Degree - 1] = Multiply(Poly[Degree], Factor);
  }
}

void SetFunction(QR_CODE *Code, size_t Row, size_t Column, bool Dark) {
  Code->Dark[Row][Column] = Dark ? 1 : 0;
  Code->Function[Row][Column] = 1;
}

int Distance(int A, int B) { return A > B ? A - B : B - A; }

// A finder pattern with its light separator, its centre at (Row, Column).
void Finder(QR_CODE *Code, int Row, int Column) {
  const int Size = (int)Code->Size;
  for (int DeltaRow = -4; DeltaRow <= 4; ++DeltaRow) {
    for (int DeltaColumn = -4; DeltaColumn <= 4; ++DeltaColumn) {
      const int R = Row + DeltaRow, C = Column + DeltaColumn;
      if (R >= 0 && R < Size && C >= 0 && C < Size) {
        const int Ring =
            Distance(DeltaRow, 0) > Distance(DeltaColumn, 0) ? Distance(DeltaRow, 0) : Distance(DeltaColumn, 0);
        SetFunction(Code, (size_t)R, (size_t)C, Ring != 2 && Ring != 4);
      }
    }
  }
}

void Alignment(QR_CODE *Code, size_t Row, size_t Column) {
  for (int DeltaRow = -2; DeltaRow <= 2; ++DeltaRow) {
    for (int DeltaColumn = -2; DeltaColumn <= 2; ++DeltaColumn) {
      const int Ring =
          Distance(DeltaRow, 0) > Distance(DeltaColumn, 0) ? Distance(DeltaRow, 0) : Distance(DeltaColumn, 0);
      SetFunction(Code, Row + DeltaRow, Column + DeltaColumn, Ring != 1);
    }
  }
}

// The 15 format bits of level M (00) and Mask: BCH(15,5) with generator 0x537, masked by 0x5412.
unsigned FormatBits(unsigned Mask) {
  const unsigned Data = (0u << 3) | Mask;
  unsigned Rest = Data;
  for (int Step = 0; Step < 10; ++Step) {
    Rest = (Rest << 1) ^ ((Rest >> 9) * 0x537);
  }
  return ((Data << 10) | Rest) ^ 0x5412;
}

// Both copies of the format bits, and the dark module beside the lower one.
void DrawFormat(QR_CODE *Code, unsigned Mask) {
  const unsigned Bits = FormatBits(Mask);
  const size_t Size = Code->Size;
  auto Bit = [Bits](unsigned Index) { return ((Bits >> Index) & 1) != 0; };
  for (unsigned Index = 0; Index <= 5; ++Index) {
    SetFunction(Code, Index, 8, Bit(Index));
  }
  SetFunction(Code, 7, 8, Bit(6));
  SetFunction(Code, 8, 8, Bit(7));
  SetFunction(Code, 8, 7, Bit(8));
  for (unsigned Index = 9; Index < 15; ++Index) {
    SetFunction(Code, 8, 14 - Index, Bit(Index));
  }
  for (unsigned Index = 0; Index < 8; ++Index) {
    SetFunction(Code, 8, Size - 1 - Index, Bit(Index));
  }
  for (unsigned Index = 8; Index < 15; ++Index) {
    SetFunction(Code, Size - 15 + Index, 8, Bit(Index));
  }
  SetFunction(Code, Size - 8, 8, true);
}

// Versions 7 and up: the version's 18 bits, BCH(18,6) with generator 0x1F25, in two 6x3 blocks.
void DrawVersion(QR_CODE *Code) {
  if (Code->Version < 7) {
    return;
  }
  unsigned Rest = Code->Version;
  for (int Step = 0; Step < 12; ++Step) {
    Rest = (Rest << 1) ^ ((Rest >> 11) * 0x1F25);
  }
  const unsigned Bits = ((unsigned)Code->Version << 12) | Rest;
  for (unsigned Index = 0; Index < 18; ++Index) {
    const bool Dark = ((Bits >> Index) & 1) != 0;
    const size_t Near = Index / 3, Far = Code->Size - 11 + Index % 3;
    SetFunction(Code, Near, Far, Dark);
    SetFunction(Code, Far, Near, Dark);
  }
}

void DrawPatterns(QR_CODE *Code) {
  const size_t Size = Code->Size;
  for (size_t Row = 0; Row < Size; ++Row) {
    for (size_t Column = 0; Column < Size; ++Column) {
      Code->Dark[Row][Column] = Code->Function[Row][Column] = 0;
    }
  }
  for (size_t At = 0; At < Size; ++At) {
    SetFunction(Code, 6, At, At % 2 == 0);
    SetFunction(Code, At, 6, At % 2 == 0);
  }
  Finder(Code, 3, 3);
  Finder(Code, 3, (int)Size - 4);
  Finder(Code, (int)Size - 4, 3);
  const QR_VERSION &V = VERSIONS[Code->Version - 1];
  size_t Centres[3] = {6, V.Align[0], V.Align[1]};
  const size_t Count = V.Align[0] == 0 ? 0 : V.Align[1] == 0 ? 2 : 3;
  for (size_t I = 0; I < Count; ++I) {
    for (size_t J = 0; J < Count; ++J) {
      const bool ByFinder = (I == 0 && J == 0) || (I == 0 && J == Count - 1) || (I == Count - 1 && J == 0);
      if (!ByFinder) {
        Alignment(Code, Centres[I], Centres[J]);
      }
    }
  }
  DrawFormat(Code, 0); // reserves the format modules; the chosen mask's bits come last
  DrawVersion(Code);
}

// The codewords in the zigzag of two-module columns from the lower right, up and down in turn,
// skipping the vertical timing pattern. Modules past the last bit (the remainder bits) stay light.
void PlaceCodewords(QR_CODE *Code, const uint8_t *Codewords, size_t Count) {
  const size_t Size = Code->Size, Bits = Count * 8;
  size_t Bit = 0;
  for (size_t Right = Size - 1; Right >= 1; Right -= 2) {
    if (Right == 6) {
      Right = 5;
    }
    const bool Upward = ((Right + 1) & 2) == 0;
    for (size_t Step = 0; Step < Size; ++Step) {
      const size_t Row = Upward ? Size - 1 - Step : Step;
      for (size_t Side = 0; Side < 2; ++Side) {
        const size_t Column = Right - Side;
        if (Code->Function[Row][Column] == 0 && Bit < Bits) {
          Code->Dark[Row][Column] = (Codewords[Bit >> 3] >> (7 - (Bit & 7))) & 1;
          ++Bit;
        }
      }
    }
    if (Right < 2) {
      break;
    }
  }
}

bool MaskFlips(unsigned Mask, size_t Row, size_t Column) {
  switch (Mask) {
    case 0:
      return (Row + Column) % 2 == 0;
    case 1:
      return Row % 2 == 0;
    case 2:
      return Column % 3 == 0;
    case 3:
      return (Row + Column) % 3 == 0;
    case 4:
      return (Row / 2 + Column / 3) % 2 == 0;
    case 5:
      return (Row * Column) % 2 + (Row * Column) % 3 == 0;
    case 6:
      return ((Row * Column) % 2 + (Row * Column) % 3) % 2 == 0;
    default:
      return ((Row + Column) % 2 + (Row * Column) % 3) % 2 == 0;
  }
}

// The mask over the data modules; applied twice it is undone.
void ApplyMask(QR_CODE *Code, unsigned Mask) {
  for (size_t Row = 0; Row < Code->Size; ++Row) {
    for (size_t Column = 0; Column < Code->Size; ++Column) {
      if (Code->Function[Row][Column] == 0 && MaskFlips(Mask, Row, Column)) {
        Code->Dark[Row][Column] ^= 1;
      }
    }
  }
}

// Rules 1 and 3 along the rows (or the columns): a run of five or more modules of one colour
// costs 3 and 1 for each module more; the finder-like 1:1:3:1:1 with four light modules on
// either side costs 40.
unsigned LinePenalty(const QR_CODE *Code, bool Columns) {
  unsigned Penalty = 0;
  const size_t Size = Code->Size;
  for (size_t Line = 0; Line < Size; ++Line) {
    size_t Run = 0;
    unsigned Last = 2, Window = 0;
    for (size_t At = 0; At < Size; ++At) {
      const unsigned Module = Columns ? Code->Dark[At][Line] : Code->Dark[Line][At];
      Run = Module == Last ? Run + 1 : 1;
      Last = Module;
      Penalty += Run == 5 ? 3 : Run > 5 ? 1 : 0;
      Window = ((Window << 1) | Module) & 0x7FF;
      if (At >= 10 && (Window == 0x5D0 || Window == 0x05D)) {
        Penalty += 40;
      }
    }
  }
  return Penalty;
}

} // namespace

unsigned QrPenalty(const QR_CODE *Code) {
  const size_t Size = Code->Size;
  unsigned Penalty = LinePenalty(Code, false) + LinePenalty(Code, true);
  size_t DarkModules = 0;
  for (size_t Row = 0; Row < Size; ++Row) {
    for (size_t Column = 0; Column < Size; ++Column) {
      DarkModules += Code->Dark[Row][Column];
      // Rule 2: every 2x2 block of one colour costs 3.
      if (Row + 1 < Size && Column + 1 < Size) {
        const uint8_t Module = Code->Dark[Row][Column];
        if (Code->Dark[Row][Column + 1] == Module && Code->Dark[Row + 1][Column] == Module &&
            Code->Dark[Row + 1][Column + 1] == Module) {
          Penalty += 3;
        }
      }
    }
  }
  // Rule 4: 10 for every full 5% that the dark modules' share lies away from half.
  const size_t Total = Size * Size;
  const size_t Twenty = DarkModules * 20, Ten = Total * 10;
  Penalty += (unsigned)(10 * ((Twenty > Ten ? Twenty - Ten : Ten - Twenty) / Total));
  return Penalty;
}

bool QrEncode(const char *Bytes, size_t Length, QR_CODE *Code) {
  size_t Version = 1;
  while (Version <= QR_VERSION_MAX && 4 + CountBits(Version) + 8 * Length > 8 * DataCodewords(VERSIONS[Version - 1])) {
    ++Version;
  }
  if (Version > QR_VERSION_MAX) {
    return false;
  }
  const QR_VERSION &V = VERSIONS[Version - 1];
  const size_t DataCount = DataCodewords(V);
  uint8_t Data[CODEWORDS_MAX] = {};
  BITS Bits = {Data, 0};
  Put(&Bits, 0x4, 4); // byte mode
  Put(&Bits, (uint32_t)Length, CountBits(Version));
  for (size_t At = 0; At < Length; ++At) {
    Put(&Bits, (uint8_t)Bytes[At], 8);
  }
  const size_t Capacity = DataCount * 8;
  Put(&Bits, 0, (unsigned)(Capacity - Bits.Count < 4 ? Capacity - Bits.Count : 4)); // the terminator
  Bits.Count = (Bits.Count + 7) & ~(size_t)7;
  for (uint8_t Pad = 0xEC; Bits.Count < Capacity; Pad ^= 0xEC ^ 0x11) {
    Put(&Bits, Pad, 8);
  }

  // The blocks: the short ones first, the long ones one data codeword longer; their data
  // codewords interleaved, then their EC codewords.
  uint8_t Poly[EC_PER_BLOCK_MAX + 1];
  Generator(V.EcPerBlock, Poly);
  const size_t Short = DataCount / V.Blocks, Long = DataCount % V.Blocks, ShortBlocks = V.Blocks - Long;
  uint8_t Ec[5][EC_PER_BLOCK_MAX];
  size_t Start[5];
  for (size_t Block = 0, At = 0; Block < V.Blocks; ++Block) {
    const size_t Count = Short + (Block < ShortBlocks ? 0 : 1);
    Start[Block] = At;
    Remainder(Data + At, Count, Poly, V.EcPerBlock, Ec[Block]);
    At += Count;
  }
  uint8_t Codewords[CODEWORDS_MAX];
  size_t Out = 0;
  for (size_t Index = 0; Index <= Short; ++Index) {
    for (size_t Block = 0; Block < V.Blocks; ++Block) {
      if (Index < Short || Block >= ShortBlocks) {
        Codewords[Out++] = Data[Start[Block] + Index];
      }
    }
  }
  for (size_t Index = 0; Index < V.EcPerBlock; ++Index) {
    for (size_t Block = 0; Block < V.Blocks; ++Block) {
      Codewords[Out++] = Ec[Block][Index];
    }
  }

  Code->Version = (uint8_t)Version;
  Code->Size = 17 + 4 * Version;
  DrawPatterns(Code);
  PlaceCodewords(Code, Codewords, Out);
  unsigned Best = 0, BestPenalty = ~0u;
  for (unsigned Mask = 0; Mask < 8; ++Mask) {
    ApplyMask(Code, Mask);
    DrawFormat(Code, Mask);
    const unsigned Penalty = QrPenalty(Code);
    if (Penalty < BestPenalty) {
      Best = Mask;
      BestPenalty = Penalty;
    }
    ApplyMask(Code, Mask);
  }
  ApplyMask(Code, Best);
  DrawFormat(Code, Best);
  Code->Mask = (uint8_t)Best;
  return true;
}
