// Helpers of the simulator's own tests: device path reading, pool bytes past the sanitizer (and the shared temporary
// directory).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "efi/Uefi.h"
#include "sim/Sim.h"
#include "tests/support/HostFiles.h"

using support::TempDir;

// A read and a write that the sanitizer lets through, as code it does not see would make them:
// the pool's own fill, guard and poison checks must hold in either build.
[[gnu::no_sanitize_address]] inline UINT8 Peek(const VOID *Block, size_t At) {
  return static_cast<const volatile UINT8 *>(Block)[At];
}

[[gnu::no_sanitize_address]] inline void Poke(VOID *Block, size_t At, UINT8 Value) {
  static_cast<volatile UINT8 *>(Block)[At] = Value;
}

// The nodes of a device path up to and including the end node, each as its raw bytes.
inline std::vector<std::vector<UINT8>> Nodes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<std::vector<UINT8>> Out;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
    const UINT16 Length = DevicePathNodeLength(Node);
    Out.emplace_back(Bytes, Bytes + Length);
    if (Node->Type == END_DEVICE_PATH_TYPE || Length < 4) {
      return Out;
    }
    Bytes += Length;
  }
}

inline std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, const std::vector<UINT8> &Data = {}) {
  const size_t Length = 4 + Data.size();
  std::vector<UINT8> Out = {Type, SubType, (UINT8)Length, (UINT8)(Length >> 8)};
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

inline std::vector<UINT8> FileNode(const std::u16string &Text) {
  std::vector<UINT8> Data;
  for (char16_t C : Text + u'\0') {
    Data.push_back((UINT8)C);
    Data.push_back((UINT8)(C >> 8));
  }
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
}

inline std::vector<UINT8> EndNode() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

inline std::vector<UINT8> Join(const std::vector<std::vector<UINT8>> &Parts) {
  std::vector<UINT8> Out;
  for (const auto &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// A handle on the root directory of the volume mapped as Map.
inline EFI_FILE_PROTOCOL *OpenVolumeRoot(sim::Firmware &Fw, const std::u16string &Map) {
  VOID *Interface = nullptr;
  EXPECT_EQ(Fw.SystemTable()->BootServices->HandleProtocol(Fw.VolumeHandle(Map), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                           &Interface),
            EFI_SUCCESS);
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  return Root;
}

// The nodes of a volume's device path, without its end node.
inline std::vector<UINT8> VolumePathOf(sim::Firmware &Fw, const std::u16string &Map) {
  VOID *Path = nullptr;
  EXPECT_EQ(Fw.SystemTable()->BootServices->HandleProtocol(Fw.VolumeHandle(Map), &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path),
            EFI_SUCCESS);
  auto AllNodes = Nodes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  AllNodes.pop_back(); // the end node
  return Join(AllNodes);
}
