// Tests of the device path byte size and copy, well-formed and malformed paths alike.
#include <cstring>
#include <vector>

#include "Library/DPath.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char DPathFile[] = "Library/DPath.cpp";

class DPathTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }
  // The path is placed so that its last byte is followed by an unmapped page: a walk that
  // reads past it faults.
  const EFI_DEVICE_PATH_PROTOCOL *Place(const std::vector<UINT8> &Bytes) {
    return (const EFI_DEVICE_PATH_PROTOCOL *)Fw.PlaceBelow4G(Bytes.data(), Bytes.size());
  }
};

using Bytes = std::vector<UINT8>;

const Bytes END = {0x7F, 0xFF, 4, 0};

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const auto &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// Nodes of 4 bytes that never end the path, for DEVICE_PATH_MAX_BYTES and more.
Bytes Endless() {
  Bytes All;
  while (All.size() < DEVICE_PATH_MAX_BYTES + 64) {
    All.insert(All.end(), {0x01, 0x01, 4, 0});
  }
  return All;
}

struct SizeRow {
  int Line;
  Bytes Path;
  UINTN Expected;
};

const std::vector<SizeRow> &SizeRows() {
  static const std::vector<SizeRow> Rows = {
      {__LINE__, END, 4},
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, END}), 10},
      // Bit 7 of Type is ignored; the end node counts 4 bytes whatever its Length says.
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, {0xFF, 0xFF, 4, 0}}), 10},
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, {0x7F, 0xFF, 0x20, 0}}), 10},
      // An end-of-instance node does not end the path.
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, {0x7F, 0x01, 4, 0}, END}), 14},
      // Length read little-endian over two bytes: 0x0104 = 260.
      {__LINE__, Cat({{0x04, 0x04, 0x04, 0x01}, Bytes(256, 0x41), END}), 264},
      // A node shorter than its header ends the walk as if it were the end node.
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, {0x01, 0x01, 0, 0}}), 10},
      {__LINE__, Cat({{0x01, 0x01, 6, 0, 0xAA, 0xBB}, {0x04, 0x04, 3, 0}}), 10},
      // No end within DEVICE_PATH_MAX_BYTES: malformed.
      {__LINE__, Endless(), 0},
  };
  return Rows;
}

TEST_F(DPathTest, DevicePathByteSize) {
  const size_t Mark = Fw.FailedChecks().size();
  EXPECT_EQ(DevicePathByteSize(nullptr), 0u);
  EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), Expressions{"DevPath != ((void *) 0)"});

  for (const auto &Row : SizeRows()) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(DevicePathByteSize(Place(Row.Path)), Row.Expected);
  }
}

TEST_F(DPathTest, CloneDevicePath) {
  const size_t Mark = Fw.FailedChecks().size();
  EXPECT_EQ(CloneDevicePath(nullptr), nullptr);
  EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), Expressions{"DevPath"});

  for (const auto &Row : SizeRows()) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const EFI_DEVICE_PATH_PROTOCOL *Path = Place(Row.Path);
    const size_t Allocations = Fw.Allocations();
    EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(Path);
    if (Row.Expected == 0) {
      EXPECT_EQ(Copy, nullptr);
      EXPECT_EQ(Fw.Allocations(), Allocations) << "nothing allocated for a malformed path";
      continue;
    }
    ASSERT_NE(Copy, nullptr);
    ASSERT_EQ(Fw.LiveBlocks().size(), 1u);
    EXPECT_EQ(Fw.LiveBlocks()[0].Size, Row.Expected);
    EXPECT_EQ(std::memcmp(Copy, Path, Row.Expected), 0);
    ReleasePool(Copy);
  }

  Fw.FailAllocationNumber(1);
  EXPECT_EQ(CloneDevicePath(Place(SizeRows()[1].Path)), nullptr);
}

} // namespace
