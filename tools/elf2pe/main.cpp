// elf2pe: turns a RISC-V ELF image linked with -pie into a PE32+ EFI application.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/elf2pe/Elf2Pe.h"

int main(int Argc, char **Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: elf2pe IMAGE.elf IMAGE.efi\n");
    return 2;
  }
  std::string In = Argv[1], Out = Argv[2];
  std::ifstream Input(In, std::ios::binary);
  std::vector<uint8_t> Elf((std::istreambuf_iterator<char>(Input)), std::istreambuf_iterator<char>());
  if (!Input.good() && !Input.eof()) {
    std::fprintf(stderr, "elf2pe: %s: cannot be read\n", In.c_str());
    return 1;
  }
  std::vector<uint8_t> Pe;
  // A refused input leaves no image behind: an earlier build's would pass for this one.
  std::remove(Out.c_str());
  if (auto Problem = elf2pe::ConvertElfToPe(Elf, Pe)) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", In.c_str(), Problem->c_str());
    return 1;
  }
  std::ofstream Output(Out, std::ios::binary);
  Output.write((const char *)Pe.data(), (std::streamsize)Pe.size());
  Output.close();
  if (!Output) {
    std::remove(Out.c_str());
    std::fprintf(stderr, "elf2pe: %s: cannot be written\n", Out.c_str());
    return 1;
  }
  return 0;
}
