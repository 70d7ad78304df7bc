// The test fixture: fresh firmware and library state per test, leak and handle checks at the end.
#include "tests/support/Fixture.h"

#include "Library/Init.h"

void SimTest::SetUp() { ResetLibraryState(); }

void SimTest::TearDown() {
  if (CheckLeaks) {
    const auto Blocks = Fw.LiveBlocks();
    EXPECT_EQ(Blocks.size(), 0u) << "pool blocks leaked";
    for (const auto &Block : Blocks) {
      ADD_FAILURE() << "leaked block of " << Block.Size << " bytes at " << Block.Address;
    }
  }
  EXPECT_EQ(Fw.DoubleFrees(), 0u) << "a pool block was freed twice";
  EXPECT_EQ(Fw.OpenFileHandles(), 0u) << "file handles left open";
  ResetLibraryState();
}

void SimTest::StartLibrary() { LibStartup(Fw.ImageHandle(), Fw.SystemTable()); }

std::string SimTest::Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::string SimTest::Utf8(const CHAR16 *Text) { return Text ? Utf8(std::u16string(Text)) : std::string("(null)"); }
