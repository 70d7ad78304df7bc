// Running boardid-sim and the other host tools as child processes, and the corpus they work on.
#include "Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

// Runs a host tool as a child process and collects its output, exit status or signal under a
// deadline; the path functions locate the corpus and the built tools. RunProgram creates the
// pipes, has SpawnProgram fork and exec onto their write ends, then drains the read ends and reaps
// the child.
RunResult RunRunner(const std::vector<std::string> &Args, const std::filesystem::path &WorkingDir, int TimeoutSeconds) {
  return RunProgram(RunnerPath(), Args, WorkingDir, TimeoutSeconds);
}

pid_t SpawnProgram(const std::filesystem::path &ProgramPath, const std::vector<std::string> &Args,
                   const std::filesystem::path &WorkingDir, int Out, int Err) {
  std::string Program = ProgramPath.string();
  std::vector<std::string> Argv = {Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  // Built before the fork because allocating is not async-signal-safe. The pointers refer into
  // Argv, which must not change after this.
  std::vector<char *> ArgPointers;
  for (std::string &Arg : Argv) {
    ArgPointers.push_back(Arg.data());
  }
  ArgPointers.push_back(nullptr);
  const pid_t Child = fork();
  if (Child == 0) {
    // Only async-signal-safe calls between fork and exec.
    int Null = open("/dev/null", O_RDONLY);
    if (Null < 0 || dup2(Null, 0) < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0 || chdir(WorkingDir.c_str()) != 0) {
      _exit(126);
    }
    // The dup2 copies on 0 to 2 lack close-on-exec and survive this call. A relative Program
    // resolves against WorkingDir, already entered.
    execv(Program.c_str(), ArgPointers.data());
    _exit(127);
  }
  return Child;
}

RunResult RunProgram(const std::filesystem::path &ProgramPath, const std::vector<std::string> &Args,
                     const std::filesystem::path &WorkingDir, int TimeoutSeconds) {
  RunResult Result;
  int OutPipe[2], ErrPipe[2];
  if (pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0) {
    return Result;
  }
  const pid_t Child = SpawnProgram(ProgramPath, Args, WorkingDir, OutPipe[1], ErrPipe[1]);
  // While the parent held a write end, the reads below would never see end of file.
  close(OutPipe[1]);
  close(ErrPipe[1]);

  timespec Start;
  clock_gettime(CLOCK_MONOTONIC, &Start);
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  std::string *Sinks[2] = {&Result.Out, &Result.Err};
  int Open = 2;
  while (Open > 0) {
    timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
    long ElapsedMs = (Now.tv_sec - Start.tv_sec) * 1000 + (Now.tv_nsec - Start.tv_nsec) / 1000000;
    long LeftMs = TimeoutSeconds * 1000L - ElapsedMs;
    if (LeftMs <= 0) {
      Result.TimedOut = true;
      kill(Child, SIGKILL);
      break;
    }
    // An interrupted poll is retried with the time left recomputed, so retries do not extend the
    // deadline.
    if (poll(Fds, 2, (int)LeftMs) < 0) {
      continue;
    }
    for (int I = 0; I < 2; I++) {
      if (Fds[I].fd < 0 || !(Fds[I].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char Buffer[4096];
      ssize_t Got = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (Got > 0) {
        Sinks[I]->append(Buffer, Got);
      } else {
        close(Fds[I].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        Fds[I].fd = -1;
        Open--;
      }
    }
  }
  for (pollfd &Fd : Fds) {
    if (Fd.fd >= 0) {
      close(Fd.fd);
    }
  }
  int Status = 0;
  // Also reaps a child killed at the deadline, whose Signal is then normally SIGKILL and ExitCode
  // stays -1.
  waitpid(Child, &Status, 0);
  if (WIFEXITED(Status)) {
    Result.ExitCode = WEXITSTATUS(Status);
  }
  if (WIFSIGNALED(Status)) {
    Result.Signal = WTERMSIG(Status);
  }
  return Result;
}

std::filesystem::path CorpusDir() {
  // An empty variable counts as unset.
  if (const char *Env = std::getenv("BOARDID_CORPUS"); Env && *Env) {
    return Env; // a test that finds no dumps there says so
  }
  return std::filesystem::path(BOARDID_SOURCE_DIR) / "tests" / "data" / "smbios";
}

std::filesystem::path RunnerPath() { return std::filesystem::path(BOARDID_BINARY_DIR) / "boardid-sim"; }

std::filesystem::path RecordsPath() { return std::filesystem::path(BOARDID_BINARY_DIR) / "boardid-records"; }

std::filesystem::path Elf2PePath() { return std::filesystem::path(BOARDID_BINARY_DIR) / "elf2pe"; }
