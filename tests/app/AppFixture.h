// The application tests' fixture: a temporary directory served as fs0:, and the report's texts.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "app/BoardId.h"
#include "tests/support/Fixture.h"

class AppTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Root = std::filesystem::temp_directory_path() /
           ("boardid-app-" + std::to_string(::getpid()) + "-" + std::to_string(NextDirectory++));
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root);
    Fw.AddVolume(u"fs0:", Root);
  }
  void TearDown() override {
    SimTest::TearDown();
    std::filesystem::remove_all(Root);
  }

  // The file's bytes, or nothing when it does not exist.
  std::optional<std::string> ReadFile(const std::filesystem::path &Name) const {
    std::ifstream In(Root / Name, std::ios::binary);
    if (!In) {
      return std::nullopt;
    }
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
  }
  void WriteFile(const std::filesystem::path &Name, const std::string &Bytes) const {
    std::filesystem::create_directories((Root / Name).parent_path());
    std::ofstream(Root / Name, std::ios::binary) << Bytes;
  }

  std::filesystem::path Root;
  static inline int NextDirectory = 0;
};

// ---- Expected console text (LF line ends; the console receives CR LF) ----------------------

inline std::string CrLf(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '\n') {
      Out += '\r';
    }
    Out += C;
  }
  return Out;
}

inline const std::string STAR_RULE(77, '*');
inline const std::string REPORT_START = std::string(77, '#') + "\n\n";
inline const std::string NOT_FOUND_TEXT =
    STAR_RULE + "\n*         Type 2 - Base Board (or Module) Information - NOT Found           *\n" + STAR_RULE +
    "\n\n";

inline std::string TwoDigits(unsigned Value) {
  const char Digits[] = "0123456789ABCDEF";
  return std::string{Digits[Value >> 4 & 15], Digits[Value & 15]};
}

// One Base Board block; a string line appears only for a string that resolved.
inline std::string BoardText(unsigned Version, const std::optional<std::string> &VersionString, unsigned SerialNumber,
                             const std::optional<std::string> &SerialString) {
  std::string Text = STAR_RULE + "\n*                  Dump Serial Number and Part Number                       *\n" +
                     STAR_RULE + "\n\n";
  Text += "    Version .............................................. 0x" + TwoDigits(Version) + "\n";
  if (VersionString) {
    Text += "      Version string ..................................... '" + *VersionString + "'\n";
  }
  Text += "    Serial Number ........................................ 0x" + TwoDigits(SerialNumber) + "\n";
  if (SerialString) {
    Text += "      Serial Number string ............................... '" + *SerialString + "'\n";
  }
  return Text + STAR_RULE + "\n\n\n";
}

inline std::string OpenFailedText(const std::string &Path) {
  return "Failed to open the configuration file " + Path + "\n";
}
