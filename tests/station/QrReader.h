// The QR codes of the station's tests read back by zbarimg (zbar-tools), a reader that shares nothing with the encoder.
#pragma once

#include <cstdio>
#include <string>

// The text of the one QR code in the PGM image at Path (without zbarimg's line end); empty when
// none reads.
inline std::string ReadQrCode(const std::string &Path) {
  FILE *Pipe = popen(("zbarimg -q --raw '" + Path + "' 2>/dev/null").c_str(), "r");
  std::string Out;
  char Buffer[512];
  for (size_t Got; Pipe != nullptr && (Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;) {
    Out.append(Buffer, Got);
  }
  if (Pipe != nullptr) {
    pclose(Pipe);
  }
  return Out.empty() || Out.back() != '\n' ? Out : Out.substr(0, Out.size() - 1);
}
