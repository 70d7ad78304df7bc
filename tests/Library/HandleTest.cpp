// Tests of the firmware lookups: grow-and-retry, handle lists, protocols, variables, the
// configuration table and GUID comparison.
#include <cstring>
#include <optional>
#include <vector>

#include "Library/Handle.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char HandleFile[] = "Library/Handle.cpp";
// Tests that need handles of their own copy this GUID and change Data1 or Data2. The mask test
// uses it unchanged and relies on no handle carrying it.
constexpr EFI_GUID TestProtocolGuid = {0x3A1C0F2E, 0x5B7D, 0x4C19, {0x8E, 0x21, 0x6F, 0x90, 0x14, 0xA3, 0xB5, 0xC7}};
constexpr EFI_GUID TestVendorGuid = {0x71D0E5A4, 0x0C3B, 0x4F8E, {0x9A, 0x52, 0x1B, 0x6C, 0x7D, 0x8E, 0x9F, 0x03}};

// Shared start for the tests: a simulated firmware in Fw with the library already started on it.
// The tests compare the library's results with Fw's own records of live pool blocks, service calls
// and failed checks.
class HandleTest : public SimTest {
protected:
  void SetUp() override {
    // The base fixture comes first because the two steps after it work on what it sets up. The
    // check reporter is in place before the library starts.
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // Count new handles carrying TestProtocolGuid; interface N is &Interfaces[N].
  std::vector<EFI_HANDLE> InstallTestHandles(size_t Count) {
    // Count must not exceed 64, the length of Interfaces, because each handle takes the address of
    // its own element.
    std::vector<EFI_HANDLE> Handles;
    for (size_t Index = 0; Index < Count; ++Index) {
      Handles.push_back(Fw.NewHandle());
      Fw.InstallProtocol(Handles.back(), TestProtocolGuid, &Interfaces[Index]);
    }
    return Handles;
  }

  // Matches only the exact start address of a live block. A freed block, or a pointer into the
  // middle of one, gives nullopt, so callers test has_value() before reading the size.
  std::optional<sim::PoolBlockInfo> Block(const VOID *Address) const {
    for (const auto &Info : Fw.LiveBlocks()) {
      if (Info.Address == Address) {
        return Info;
      }
    }
    return std::nullopt;
  }

  void SetDebugMask(UINT64 Mask) {
    // The variable holds the mask as eight bytes, lowest first: 0x80000040 becomes 40 00 00 80 00
    // 00 00 00.
    std::vector<UINT8> Bytes(8);
    for (size_t Index = 0; Index < 8; ++Index) {
      Bytes[Index] = (UINT8)(Mask >> (8 * Index));
    }
    Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, Bytes);
  }

  // Only the addresses matter. A distinct element per handle lets a test tell which handle an
  // interface came from.
  int Interfaces[64] = {};
};

TEST_F(HandleTest, RetryWithLargerBufferStep) {
  {
    SCOPED_TRACE("null arguments");
    EFI_STATUS Status = EFI_SUCCESS;
    VOID *Buffer = nullptr;
    // Failures recorded before this point are skipped by count, so the comparison below sees only
    // those raised by the three calls.
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(RetryWithLargerBuffer(nullptr, &Buffer, 16), FALSE);
    EXPECT_EQ(RetryWithLargerBuffer(&Status, nullptr, 16), FALSE);
    EXPECT_EQ(RetryWithLargerBuffer(nullptr, nullptr, 16), FALSE);
    // Three calls give four entries: one for Status, one for Buffer, then both from the last call.
    // A null Status therefore does not keep Buffer from being checked.
    EXPECT_EQ(ChecksSince(Fw, Mark, HandleFile), (Expressions{"Status != ((void *) 0)", "Buffer != ((void *) 0)",
                                                              "Status != ((void *) 0)", "Buffer != ((void *) 0)"}));
    EXPECT_EQ(Buffer, nullptr);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Fw.LiveBlocks().size(), 0u);
  }

  // The largest UINTN cannot be mistaken for one of the real sizes in the table, which go up to
  // 32.
  constexpr UINTN KeepOld = ~(UINTN)0;
  // One step of the retry loop: the state going in, then the expected state coming out. TRUE means
  // the caller should call the service again, and it always comes with EFI_BUFFER_TOO_SMALL and a
  // new buffer. On FALSE an old buffer survives a success or a warning status, but is freed and
  // nulled on an error.
  struct Row {
    int Line;
    UINTN OldSize; // 0: no buffer yet
    EFI_STATUS StatusIn;
    UINTN Size;
    bool FailAllocation;
    BOOLEAN Result;
    EFI_STATUS StatusOut;
    UINTN BufferSize; // 0: no buffer after the step; KeepOld: the old buffer stays
  } Rows[] = {
      // The first step allocates whatever status the caller started with.
      {__LINE__, 0, EFI_SUCCESS, 16, false, TRUE, EFI_BUFFER_TOO_SMALL, 16},
      {__LINE__, 0, EFI_NOT_FOUND, 16, false, TRUE, EFI_BUFFER_TOO_SMALL, 16},
      {__LINE__, 0, EFI_SUCCESS, 0, false, FALSE, EFI_SUCCESS, 0},
      {__LINE__, 0, EFI_NOT_FOUND, 0, false, FALSE, EFI_NOT_FOUND, 0},
      // Too small: the old buffer is replaced, not grown.
      {__LINE__, 8, EFI_BUFFER_TOO_SMALL, 32, false, TRUE, EFI_BUFFER_TOO_SMALL, 32},
      {__LINE__, 8, EFI_SUCCESS, 8, false, FALSE, EFI_SUCCESS, KeepOld},
      {__LINE__, 8, EFI_WARN_BUFFER_TOO_SMALL, 8, false, FALSE, EFI_WARN_BUFFER_TOO_SMALL, KeepOld},
      {__LINE__, 8, EFI_NOT_FOUND, 8, false, FALSE, EFI_NOT_FOUND, 0},
      {__LINE__, 0, EFI_SUCCESS, 16, true, FALSE, EFI_OUT_OF_RESOURCES, 0},
      {__LINE__, 8, EFI_BUFFER_TOO_SMALL, 32, true, FALSE, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    VOID *Old = Row.OldSize != 0 ? AllocatePool(Row.OldSize) : nullptr;
    VOID *Buffer = Old;
    EFI_STATUS Status = Row.StatusIn;
    // Armed only after the old buffer exists, so the failure hits the allocation made inside the
    // step. With an 8-byte old buffer and a request for 32, that is the replacement.
    if (Row.FailAllocation) {
      Fw.FailAllocationNumber(1);
    }

    EXPECT_EQ(RetryWithLargerBuffer(&Status, &Buffer, Row.Size), Row.Result);

    EXPECT_EQ(Status, Row.StatusOut);
    const auto Live = Fw.LiveBlocks();
    // No live block at all means the old buffer was released too, even where allocating its
    // replacement failed.
    if (Row.BufferSize == 0) {
      EXPECT_EQ(Buffer, nullptr);
      EXPECT_EQ(Live.size(), 0u);
      continue;
    }
    ASSERT_NE(Buffer, nullptr);
    ASSERT_EQ(Live.size(), 1u);
    EXPECT_EQ(Live[0].Address, Buffer);
    // KeepOld has to be told apart before BufferSize is used as a length, or the comparison below
    // would run over nearly the whole address space.
    if (Row.BufferSize == KeepOld) {
      EXPECT_EQ(Buffer, Old);
    } else {
      EXPECT_EQ(Live[0].Size, Row.BufferSize);
      const UINT8 *Bytes = (const UINT8 *)Buffer;
      EXPECT_EQ(std::vector<UINT8>(Bytes, Bytes + Row.BufferSize), std::vector<UINT8>(Row.BufferSize, 0));
    }
    // The next row counts live blocks from zero, so nothing may be left over from this one.
    ReleasePool(Buffer);
  }
}

// Each row runs on handles of a protocol of its own, so the rows do not see each other's handles.
TEST_F(HandleTest, LibLocateHandleListGrowsOnceAndReportsFailures) {
  {
    SCOPED_TRACE("null arguments");
    UINTN Count = 7;
    // Any non-null address will do as a starting value; it is never followed and only makes the
    // clearing to null visible.
    EFI_HANDLE *List = (EFI_HANDLE *)&Count;
    // With a matching handle installed, a call that got as far as the firmware would find
    // something, so the rejection can only come from the arguments.
    InstallTestHandles(1);
    const size_t Calls = Fw.ServiceCalls(sim::Service::LocateHandle);
    const size_t Mark = Fw.FailedChecks().size();
    // The one output pointer that was passed is still cleared, so a caller that ignores the status
    // sees an empty result.
    EXPECT_EQ(LibLocateHandleList(ByProtocol, &TestProtocolGuid, nullptr, nullptr, &List), EFI_INVALID_PARAMETER);
    EXPECT_EQ(List, nullptr);
    EXPECT_EQ(LibLocateHandleList(ByProtocol, &TestProtocolGuid, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(ChecksSince(Fw, Mark, HandleFile), (Expressions{"NoHandles != ((void *) 0)", "Buffer != ((void *) 0)"}));
    EXPECT_EQ(Fw.ServiceCalls(sim::Service::LocateHandle), Calls);
  }
  enum Fault { None, LocateFails, FirstAllocationFails, SecondAllocationFails };
  // The first buffer is 400 bytes, room for 50 handles of 8 bytes. One handle still leaves a
  // 400-byte list, as it is not trimmed. With 51 handles the first LocateHandle call reports 408
  // bytes and a second call fills a buffer of exactly that size.
  struct Row {
    int Line;
    size_t Handles;
    Fault Inject;
    EFI_STATUS Status;
    size_t LocateCalls;
    UINTN ListBytes; // 0: no list
  } Rows[] = {
      {__LINE__, 0, None, EFI_NOT_FOUND, 1, 0},
      {__LINE__, 1, None, EFI_SUCCESS, 1, 400},
      {__LINE__, 50, None, EFI_SUCCESS, 1, 400},
      {__LINE__, 51, None, EFI_SUCCESS, 2, 408},
      {__LINE__, 3, LocateFails, EFI_DEVICE_ERROR, 1, 0},
      {__LINE__, 3, FirstAllocationFails, EFI_OUT_OF_RESOURCES, 0, 0},
      {__LINE__, 51, SecondAllocationFails, EFI_OUT_OF_RESOURCES, 1, 0},
  };
  UINT32 RowNumber = 0;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EFI_GUID Protocol = TestProtocolGuid;
    // Incremented before use, so the first row already differs from TestProtocolGuid and does not
    // see the handle installed for the null-argument checks.
    Protocol.Data1 += ++RowNumber;
    std::vector<EFI_HANDLE> Installed;
    for (size_t Index = 0; Index < Row.Handles; ++Index) {
      Installed.push_back(Fw.NewHandle());
      Fw.InstallProtocol(Installed.back(), Protocol, &Interfaces[0]);
    }
    // Faults are armed after the handles are installed, so that they strike inside the call under
    // test. The second allocation is only reached with 51 handles, after one LocateHandle call has
    // found the first buffer too small.
    if (Row.Inject == LocateFails) {
      Fw.FailServiceCall(sim::Service::LocateHandle, 1, EFI_DEVICE_ERROR);
    } else if (Row.Inject == FirstAllocationFails) {
      Fw.FailAllocationNumber(1);
    } else if (Row.Inject == SecondAllocationFails) {
      Fw.FailAllocationNumber(2);
    }
    const size_t CallsBefore = Fw.ServiceCalls(sim::Service::LocateHandle);
    UINTN Count = 99;
    EFI_HANDLE *List = (EFI_HANDLE *)&Count;

    EXPECT_EQ(LibLocateHandleList(ByProtocol, &Protocol, nullptr, &Count, &List), Row.Status);

    // Keeps a failure that the call did not use up from reaching a later allocation.
    Fw.StopFailingAllocations();
    EXPECT_EQ(Fw.ServiceCalls(sim::Service::LocateHandle) - CallsBefore, Row.LocateCalls);
    if (Row.ListBytes == 0) {
      EXPECT_EQ(List, nullptr);
      EXPECT_EQ(Count, 0u);
      EXPECT_TRUE(Fw.LiveBlocks().empty());
      continue;
    }
    ASSERT_NE(List, nullptr);
    const auto Info = Block(List);
    ASSERT_TRUE(Info.has_value());
    EXPECT_EQ(Info->Size, Row.ListBytes);
    // Count is in handles, not bytes, and the list comes back in the order of installation.
    EXPECT_EQ(std::vector<EFI_HANDLE>(List, List + Count), Installed);
    ReleasePool(List);
  }
}

TEST_F(HandleTest, LibLocateProtocolTakesTheFirstHandleThatYieldsAnInterface) {
  // A handle whose HandleProtocol call fails is skipped: with three handles and the first call
  // failing, the result is Interfaces[1] after two calls. If no handle yields an interface, the
  // status is that of the failed call, while EFI_NOT_FOUND means there was no handle at all.
  struct Row {
    int Line;
    size_t Handles;
    size_t FailingHandleProtocolCall; // 0: none
    EFI_STATUS Status;
    int Interface; // index into Interfaces, -1: null
    size_t HandleProtocolCalls;
  } Rows[] = {
      {__LINE__, 0, 0, EFI_NOT_FOUND, -1, 0},
      {__LINE__, 3, 0, EFI_SUCCESS, 0, 1},
      {__LINE__, 3, 1, EFI_SUCCESS, 1, 2},
      {__LINE__, 1, 1, EFI_DEVICE_ERROR, -1, 1},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // A fresh protocol per row: the rows' handles stay installed.
    EFI_GUID Protocol = TestProtocolGuid;
    // Each row stands on its own source line, so the line number makes its GUID unique.
    Protocol.Data2 = (UINT16)Row.Line;
    for (size_t Index = 0; Index < Row.Handles; ++Index) {
      Fw.InstallProtocol(Fw.NewHandle(), Protocol, &Interfaces[Index]);
    }
    if (Row.FailingHandleProtocolCall != 0) {
      // The call number counts from here, not from the start of the test; earlier rows have
      // already made HandleProtocol calls.
      Fw.FailServiceCall(sim::Service::HandleProtocol, Row.FailingHandleProtocolCall, EFI_DEVICE_ERROR);
    }
    const size_t CallsBefore = Fw.ServiceCalls(sim::Service::HandleProtocol);
    VOID *Interface = &Interfaces[63]; // not null, to see it cleared

    EXPECT_EQ(LibLocateProtocol(&Protocol, &Interface), Row.Status);

    EXPECT_EQ(Interface, Row.Interface < 0 ? nullptr : &Interfaces[Row.Interface]);
    EXPECT_EQ(Fw.ServiceCalls(sim::Service::HandleProtocol) - CallsBefore, Row.HandleProtocolCalls);
  }
  EXPECT_EQ(LibLocateProtocol(&TestProtocolGuid, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandleTest, LibLocateProtocolNotesAMissingHandleOnlyUnderMaskBit64) {
  // Only bit 0x40 decides: 0x80000000 alone prints nothing, and adding 0x40 to it brings the note
  // back. An absent variable also leaves the note off.
  struct Row {
    int Line;
    std::optional<UINT64> DebugMask;
    bool Shown;
  } Rows[] = {
      {__LINE__, std::nullopt, false},
      {__LINE__, 0x80000000, false},
      {__LINE__, 0x40, true},
      {__LINE__, 0x80000040, true},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.DebugMask) {
      // The mask changes while the library is running, so the rows pass only if the variable's
      // current value is honoured without a restart.
      SetDebugMask(*Row.DebugMask);
    } else {
      Fw.DeleteVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID);
    }
    Fw.StdErr().Clear();
    Fw.ConOut().Clear();
    VOID *Interface = nullptr;
    EXPECT_EQ(LibLocateProtocol(&TestProtocolGuid, &Interface), EFI_NOT_FOUND);
    const std::string Errors = Fw.StdErr().Utf8();
    // Compared as a flag, so a row fails both when the note is missing and when it appears
    // unasked.
    EXPECT_EQ(Errors.find("LibLocateProtocol: Handle not found") != std::string::npos, Row.Shown) << Errors;
    // Even when shown, the note goes to the error console alone and leaves normal output
    // untouched.
    EXPECT_EQ(Fw.ConOut().Utf8(), "");
  }
}

TEST_F(HandleTest, LibReadVariableWithSize) {
  {
    SCOPED_TRACE("null size");
    Fw.SetVariable(u"Data", TestVendorGuid, {1, 2, 3});
    const size_t Calls = Fw.ServiceCalls(sim::Service::GetVariable);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(LibReadVariableWithSize(u"Data", &TestVendorGuid, nullptr), nullptr);
    EXPECT_EQ(ChecksSince(Fw, Mark, HandleFile), Expressions{"VarSize != ((void *) 0)"});
    EXPECT_EQ(Fw.ServiceCalls(sim::Service::GetVariable), Calls);
  }

  enum Fault { None, GetVariableFails, AllocationFails, AlwaysTooSmall };
  // The first buffer is 100 bytes and is kept at that size for smaller data; 101 bytes take a
  // second GetVariable call and a buffer of exactly 101. An empty variable gives a buffer with
  // VarSize 0, while an absent one gives null, so VarSize alone does not tell them apart.
  struct Row {
    int Line;
    std::optional<size_t> Size; // none: the variable is absent
    Fault Inject;
    std::optional<size_t> GetVariableCalls; // none: not counted (the allocator's message reads "EFIDebug")
    UINTN VarSize;
    UINTN BufferBytes; // 0: null result
  } Rows[] = {
      {__LINE__, std::nullopt, None, 1, 0, 0},
      {__LINE__, 0, None, 1, 0, 100},
      {__LINE__, 5, None, 1, 5, 100},
      {__LINE__, 100, None, 1, 100, 100},
      {__LINE__, 101, None, 2, 101, 101},
      {__LINE__, 4000, None, 2, 4000, 4000},
      {__LINE__, 5, GetVariableFails, 1, 0, 0},
      {__LINE__, 5, AllocationFails, std::nullopt, 0, 0},
      // A firmware that answers EFI_BUFFER_TOO_SMALL forever is asked a bounded number of times.
      {__LINE__, 5, AlwaysTooSmall, 8, 0, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<UINT8> Data;
    if (Row.Size) {
      for (size_t Index = 0; Index < *Row.Size; ++Index) {
        // Gives 1, 8, 15 and so on, repeating only after 256 bytes, so a shifted or cut-off copy
        // does not match.
        Data.push_back((UINT8)(Index * 7 + 1));
      }
      Fw.SetVariable(u"Data", TestVendorGuid, Data);
    } else {
      Fw.DeleteVariable(u"Data", TestVendorGuid);
    }
    if (Row.Inject == GetVariableFails) {
      Fw.FailServiceCall(sim::Service::GetVariable, 1, EFI_DEVICE_ERROR);
    } else if (Row.Inject == AllocationFails) {
      Fw.FailAllocationNumber(1);
    }
    // Set in every row, to true only for the last, and switched off right after the read so that
    // it covers nothing but the call under test.
    Fw.SetVariableAlwaysTooSmall(Row.Inject == AlwaysTooSmall);
    const size_t CallsBefore = Fw.ServiceCalls(sim::Service::GetVariable);
    UINTN VarSize = 77;

    UINT8 *Read = (UINT8 *)LibReadVariableWithSize(u"Data", &TestVendorGuid, &VarSize);

    Fw.SetVariableAlwaysTooSmall(false);
    if (Row.GetVariableCalls) {
      EXPECT_EQ(Fw.ServiceCalls(sim::Service::GetVariable) - CallsBefore, *Row.GetVariableCalls);
    }
    EXPECT_EQ(VarSize, Row.VarSize);
    if (Row.BufferBytes == 0) {
      EXPECT_EQ(Read, nullptr);
      // Also covers the row that is never satisfied: after eight calls the last buffer must have
      // been freed as well.
      EXPECT_TRUE(Fw.LiveBlocks().empty());
      continue;
    }
    ASSERT_NE(Read, nullptr);
    const auto Info = Block(Read);
    ASSERT_TRUE(Info.has_value());
    EXPECT_EQ(Info->Size, Row.BufferBytes);
    // The data, followed by zero bytes up to the end of the buffer.
    Data.resize(Row.BufferBytes, 0);
    EXPECT_EQ(std::vector<UINT8>(Read, Read + Row.BufferBytes), Data);
    ReleasePool(Read);
  }
}

// A firmware whose LocateHandle always wants a few bytes more than it got.
size_t TooSmallCalls = 0;
EFI_STATUS EFIAPI LocateHandleAlwaysTooSmall(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *BufferSize,
                                             EFI_HANDLE *) {
  // Counted in a global because the service table holds a plain function pointer, which cannot
  // carry a reference to the test.
  ++TooSmallCalls;
  *BufferSize += sizeof(EFI_HANDLE);
  // The size asked for is always one handle above the size offered: 400 is answered with 408, 408
  // with 416. Growing to the reported size therefore never ends by itself.
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(HandleTest, LibLocateHandleListGivesUpOnAFirmwareThatIsNeverSatisfied) {
  // Works on a copy, so only LocateHandle is replaced, the other services stay as they were, and
  // the firmware's own table is not modified.
  EFI_BOOT_SERVICES Patched = *LibBootServices;
  Patched.LocateHandle = LocateHandleAlwaysTooSmall;
  EFI_BOOT_SERVICES *Original = LibBootServices;
  LibBootServices = &Patched;
  TooSmallCalls = 0;
  UINTN Count = 5;
  EFI_HANDLE *List = (EFI_HANDLE *)&Count;

  const EFI_STATUS Status = LibLocateHandleList(ByProtocol, &TestProtocolGuid, nullptr, &Count, &List);

  // Put back before the checks. Patched is a local, and the global pointer must not outlive it.
  LibBootServices = Original;
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  // The retry limit is eight calls, the same bound that the variable reader is held to.
  EXPECT_EQ(TooSmallCalls, 8u);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(List, nullptr);
}

TEST_F(HandleTest, ReadPlatformLanguageReadsLangOrPlatformLang) {
  // TRUE reads "Lang" and FALSE reads "PlatformLang". Both variables are stored with different
  // texts in the rows that have them, so reading the wrong one shows up.
  struct Row {
    int Line;
    BOOLEAN Iso639Language;
    bool Present;
    std::optional<std::string> Text;
  } Rows[] = {
      {__LINE__, TRUE, true, "eng"},
      {__LINE__, FALSE, true, "en-US"},
      {__LINE__, TRUE, false, std::nullopt},
      {__LINE__, FALSE, false, std::nullopt},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.Present) {
      // "Lang" is stored without a terminator: the zeroed first buffer supplies one.
      Fw.SetVariable(u"Lang", EFI_GLOBAL_VARIABLE, {'e', 'n', 'g'});
      Fw.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, {'e', 'n', '-', 'U', 'S', 0});
    } else {
      Fw.DeleteVariable(u"Lang", EFI_GLOBAL_VARIABLE);
      Fw.DeleteVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE);
    }
    CHAR8 *Language = (CHAR8 *)ReadPlatformLanguage(Row.Iso639Language);
    // An absent variable gives null, which leaves nothing to release.
    if (!Row.Text) {
      EXPECT_EQ(Language, nullptr);
      continue;
    }
    ASSERT_NE(Language, nullptr);
    EXPECT_EQ(std::string(Language), *Row.Text);
    ReleasePool(Language);
  }
}

TEST_F(HandleTest, LibFindConfigTable) {
  EFI_GUID Other = TestVendorGuid;
  // Flips the lowest bit of the last byte, 0x03 to 0x02, so only a comparison of all 16 bytes
  // keeps the two GUIDs apart.
  Other.Data4[7] ^= 1;
  int Tables[2] = {};
  // Stands for a value the caller had before the call. A failed search must leave it in place,
  // unlike LibLocateProtocol, which clears its output, so callers have to go by the status.
  VOID *const Untouched = &Other;
  {
    SCOPED_TRACE("null table");
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(LibFindConfigTable(&TestVendorGuid, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ChecksSince(Fw, Mark, HandleFile), Expressions{"Table != ((void *) 0)"});
  }

  // With two entries of the same GUID the first one wins. An entry with another GUID is passed
  // over and the search goes on behind it.
  struct Row {
    int Line;
    std::vector<EFI_CONFIGURATION_TABLE> Entries;
    EFI_STATUS Status;
    VOID *Table;
  } Rows[] = {
      {__LINE__, {}, EFI_NOT_FOUND, Untouched},
      {__LINE__, {{TestVendorGuid, &Tables[0]}}, EFI_SUCCESS, &Tables[0]},
      {__LINE__, {{TestVendorGuid, &Tables[0]}, {TestVendorGuid, &Tables[1]}}, EFI_SUCCESS, &Tables[0]},
      {__LINE__, {{Other, &Tables[0]}, {TestVendorGuid, &Tables[1]}}, EFI_SUCCESS, &Tables[1]},
      {__LINE__, {{Other, &Tables[0]}}, EFI_NOT_FOUND, Untouched},
  };
  EFI_SYSTEM_TABLE *const Original = LibSystemTable;
  // Not const, because the system table wants a writable pointer to the entries.
  for (auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EFI_SYSTEM_TABLE Copy = *Original;
    Copy.NumberOfTableEntries = Row.Entries.size();
    // For the empty row this pointer may be null, so the search has to rely on the entry count of
    // 0.
    Copy.ConfigurationTable = Row.Entries.data();
    LibSystemTable = &Copy;
    VOID *Table = Untouched;
    EXPECT_EQ(LibFindConfigTable(&TestVendorGuid, &Table), Row.Status);
    EXPECT_EQ(Table, Row.Table);
    // Copy ends with this pass of the loop, so the global must stop pointing at it here.
    LibSystemTable = Original;
  }

  // The firmware's own table, as the application reads it.
  Fw.AddConfigurationTable(TestVendorGuid, &Tables[1]);
  VOID *Table = nullptr;
  EXPECT_EQ(LibFindConfigTable(&TestVendorGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Tables[1]);
}

// Changes one byte of a GUID as it lies in memory; Byte must be 0 to 15. The parameter is a copy,
// so the caller's GUID stays as it was.
EFI_GUID ChangedGuid(EFI_GUID Guid, size_t Byte, int Delta) {
  UINT8 Bytes[16];
  std::memcpy(Bytes, &Guid, 16);
  // The cast wraps within the byte, so no carry reaches its neighbour: adding 0x80 just flips the
  // top bit.
  Bytes[Byte] = (UINT8)(Bytes[Byte] + Delta);
  std::memcpy(&Guid, Bytes, 16);
  return Guid;
}

TEST_F(HandleTest, GuidsDiffer) {
  const EFI_GUID Base = SMBIOS_TABLE_GUID;
  // Word 0 one higher and word 1 one lower: a sum of the differences would cancel out.
  const EFI_GUID Offsetting = ChangedGuid(ChangedGuid(Base, 0, +1), 4, -1);
  // A missing GUID equals only another missing one: one null pointer differs from a real GUID, two
  // nulls do not differ, and each null is reported. The single-byte changes fall in the first,
  // third and last 32-bit words; the second word is covered by Offsetting.
  struct Row {
    int Line;
    std::optional<EFI_GUID> Guid1;
    std::optional<EFI_GUID> Guid2;
    bool Differ;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, std::nullopt, Base, true, {"Guid1 != ((void *) 0)"}},
      {__LINE__, Base, std::nullopt, true, {"Guid2 != ((void *) 0)"}},
      {__LINE__, std::nullopt, std::nullopt, false, {"Guid1 != ((void *) 0)", "Guid2 != ((void *) 0)"}},
      {__LINE__, Base, Base, false, {}},
      {__LINE__, Base, ChangedGuid(Base, 15, +1), true, {}},
      {__LINE__, Base, ChangedGuid(Base, 0, -1), true, {}},
      {__LINE__, Base, ChangedGuid(Base, 9, +1), true, {}},
      {__LINE__, Base, ChangedGuid(Base, 3, 0x80), true, {}},
      {__LINE__, Base, Offsetting, true, {}},
      {__LINE__, SHELL_APP_PROTOCOL_GUID, SHELL_SERVICES_PROTOCOL_GUID, true, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    // An empty optional becomes a null pointer, the only way a row can express a missing argument.
    const INTN Result = GuidsDiffer(Row.Guid1 ? &*Row.Guid1 : nullptr, Row.Guid2 ? &*Row.Guid2 : nullptr);
    // Only zero or non-zero counts; the sign and size of the result are not part of what callers
    // may use.
    EXPECT_EQ(Result != 0, Row.Differ) << Result;
    // The rows with an empty list also require that two real GUIDs raise no failed check.
    EXPECT_EQ(ChecksSince(Fw, Mark, HandleFile), Row.Checks);
  }
}

} // namespace
