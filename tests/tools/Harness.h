// Running boardid-sim and the other host tools as child processes, and the corpus they work on.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/HostFiles.h"

struct RunResult {
  int ExitCode = -1; // the exit status, or -1 when the child did not exit normally
  int Signal = 0;    // the signal that ended the child, if one did
  bool TimedOut = false;
  std::string Out, Err;
};

// Starts Program with Args in WorkingDir, standard input from /dev/null, standard output and error
// onto the descriptors Out and Err: the child's id. A child that cannot be set up exits with 126,
// one whose Program does not start with 127.
pid_t SpawnProgram(const std::filesystem::path &Program, const std::vector<std::string> &Args,
                   const std::filesystem::path &WorkingDir, int Out, int Err);
// Runs Program with Args in WorkingDir, standard input from /dev/null, capturing both output
// streams. A child still running after TimeoutSeconds is killed, so a hang fails the test.
RunResult RunProgram(const std::filesystem::path &Program, const std::vector<std::string> &Args,
                     const std::filesystem::path &WorkingDir, int TimeoutSeconds = 30);
// The same for the runner.
RunResult RunRunner(const std::vector<std::string> &Args, const std::filesystem::path &WorkingDir,
                    int TimeoutSeconds = 30);

// Temporary directories and whole files: the shared helpers.
using support::FilesUnder;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// The SMBIOS dump corpus: tests/data/smbios of the source tree, or the directory $BOARDID_CORPUS names.
std::filesystem::path CorpusDir();

std::filesystem::path RunnerPath();
// The records tool, boardid-records.
std::filesystem::path RecordsPath();
// The ELF-to-PE converter of the RISC-V images.
std::filesystem::path Elf2PePath();
