// The line server under test: boardid-records serve as a child process, and raw HTTP clients on loopback.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/tools/Harness.h"

namespace recordstest {

// boardid-records --db DATABASE serve --listen 127.0.0.1:0 ARGS..., its output in files of Dir.
// The constructor waits until it listens; the destructor kills what is still running.
class ServerProcess {
public:
  ServerProcess(const std::string &Database, const std::vector<std::string> &Args, const std::filesystem::path &Dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  bool Listening() const { return ListeningPort > 0; }
  // Not yet exited (a crash included); the exit is left for Stop or the destructor to collect.
  bool Running() const;
  int Port() const { return ListeningPort; }
  // Sends Signal and waits (at most a minute) for the exit: its status, or -1.
  int Stop(int Signal = 15);
  std::string Out() const;
  std::string Err() const;

private:
  std::filesystem::path OutPath, ErrPath;
  pid_t Child = -1;
  int ListeningPort = 0;
};

struct Reply {
  int Status = 0; // 0: no answer (Error says why)
  std::string Body, Head, Error;
  double Seconds = 0;
};

// Sends Request to 127.0.0.1:Port in one piece, or a byte at a time every ByteGap, then reads the
// answer to its end; at most TimeoutSeconds in all.
Reply Exchange(int Port, const std::string &Request, int TimeoutSeconds = 30,
               std::chrono::milliseconds ByteGap = std::chrono::milliseconds(0));

// A board's POST /boards of Body, with the token when one is given ("" sends no Authorization).
std::string BoardRequest(const std::string &Body, const std::string &Token);
Reply PostLine(int Port, const std::string &Line, const std::string &Token);

// A board's line: a distinct PASS board by number.
std::string BoardLine(unsigned Number, const std::string &Time = "2026-12-17T08:00:00");

} // namespace recordstest
