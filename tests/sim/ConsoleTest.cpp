// Simulated consoles: what they record, with the attribute in force, and the live listener.
#include <gtest/gtest.h>

#include "sim/Sim.h"

namespace {

// Drives one simulated console through its UEFI text output protocol and compares three views of
// the same calls: the mode the protocol exposes, the recorded history and the events a listener
// hears. The steps build on one another, since the texts and counts checked later are the sum of
// the earlier calls.
TEST(Console, RecordsTextAttributesAndCursorMovesInOrder) {
  sim::Console Con;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Con.Protocol();
  std::vector<sim::ConsoleEvent::Kind> Heard;
  Con.Listener = [&](const sim::ConsoleEvent &E) { Heard.push_back(E.What); };

  EXPECT_EQ(Out->Mode->Attribute, 0x07);
  EXPECT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"ab")), EFI_SUCCESS);
  EXPECT_EQ(Out->SetAttribute(Out, 0x1E), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->Attribute, 0x1E);
  EXPECT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"c\r\n")), EFI_SUCCESS);
  EXPECT_EQ(Out->SetCursorPosition(Out, 3, 4), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->CursorColumn, 3);
  EXPECT_EQ(Out->OutputString(Out, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Con.Text(), u"abc\r\n");
  EXPECT_EQ(Con.Utf8(), "abc\r\n");
  // One attribute per recorded character: a and b were written under 7, then c, CR and LF under
  // 0x1E.
  EXPECT_EQ(Con.Attributes(), (std::vector<UINTN>{7, 7, 0x1E, 0x1E, 0x1E}));
  // The call with the null string was refused, so it counts neither here nor among the four
  // events.
  EXPECT_EQ(Con.OutputCalls(), 2u);
  const auto &Events = Con.Events();
  ASSERT_EQ(Events.size(), 4u);
  EXPECT_EQ(Events[1].What, sim::ConsoleEvent::SetAttribute);
  EXPECT_EQ(Events[1].Attribute, 0x1Eu);
  EXPECT_EQ(Events[3].What, sim::ConsoleEvent::SetCursorPosition);
  EXPECT_EQ(Events[3].Column, 3u);
  EXPECT_EQ(Events[3].Row, 4u);
  EXPECT_EQ(Heard,
            (std::vector<sim::ConsoleEvent::Kind>{sim::ConsoleEvent::Output, sim::ConsoleEvent::SetAttribute,
                                                  sim::ConsoleEvent::Output, sim::ConsoleEvent::SetCursorPosition}));

  Con.Clear();
  EXPECT_EQ(Con.Text(), u"");
  EXPECT_EQ(Out->Mode->Attribute, 0x1E) << "the mode stays";
}

} // namespace
