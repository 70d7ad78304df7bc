// Running boardid-sim as a child process, and the temporary directories and corpus it works on.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct RunResult {
  int ExitCode = -1; // the exit status, or -1 when the child did not exit normally
  int Signal = 0;    // the signal that ended the child, if one did
  bool TimedOut = false;
  std::string Out, Err;
};

// Runs the runner with Args in WorkingDir, standard input from /dev/null, capturing both output
// streams. A child still running after TimeoutSeconds is killed, so a hang fails the test.
RunResult RunRunner(const std::vector<std::string> &Args, const std::filesystem::path &WorkingDir,
                    int TimeoutSeconds = 30);

// A fresh directory under the system's temporary directory, removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &Path() const { return Dir; }

private:
  std::filesystem::path Dir;
};

// Every regular file under Dir, by path relative to Dir ("sub/SN.txt"), with its bytes.
std::map<std::string, std::string> FilesUnder(const std::filesystem::path &Dir);

std::string ReadFile(const std::filesystem::path &Path);
void WriteFile(const std::filesystem::path &Path, const std::string &Bytes);

// The SMBIOS dump corpus: tests/data/smbios of the source tree, or the directory $BOARDID_CORPUS names.
std::filesystem::path CorpusDir();

std::filesystem::path RunnerPath();
