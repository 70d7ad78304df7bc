// Shared pieces of the fuzz targets: reading the input, failing loudly, checking the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Sim.h"
#include "tests/support/ApplicationState.h"

// Reports a violation found by a target and aborts, which libFuzzer records as a crash with
// the input that caused it.
[[noreturn]] void FuzzFail(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// Takes the input from the front; past its end every read gives zeros, so any input is usable.
class InputReader {
public:
  InputReader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  uint8_t Byte() { return Used < Size ? Data[Used++] : 0; }
  uint16_t Word() { return (uint16_t)(Byte() | Byte() << 8); }
  uint64_t Quad() {
    uint64_t Value = 0;
    for (int Index = 0; Index < 8; ++Index) {
      Value |= (uint64_t)Byte() << (8 * Index);
    }
    return Value;
  }
  std::vector<uint8_t> Bytes(size_t Count) {
    std::vector<uint8_t> Out;
    while (Count-- > 0 && Used < Size) {
      Out.push_back(Data[Used++]);
    }
    return Out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Size - Used); }
  size_t Left() const { return Size - Used; }

private:
  const uint8_t *Data;
  size_t Size;
  size_t Used = 0;
};

// The board a library-level target calls into for its whole session: a new simulated firmware
// with the check reporter installed, Prepare's set-up applied (variables, protocol names), then
// the library's load-time state reset and LibStartup run on it, as an image's entry would.
sim::Firmware *StartFuzzBoard(void (*Prepare)(sim::Firmware &) = nullptr);

// After a call or a run: the firmware's end-of-run check (sim::Firmware::Problems) finds
// nothing; a failed check counts unless the target marked it expected. What names the step.
void CheckFirmwareClean(sim::Firmware &Fw, const char *What);

// The size of the live pool block at Address, or 0 when there is none.
size_t PoolBlockSize(sim::Firmware &Fw, const VOID *Address);
