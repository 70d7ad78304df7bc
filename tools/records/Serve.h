// boardid-records serve: the line server that boards post their record lines to and network-boot from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace records {

struct ServeOptions {
  std::string Database;
  std::string Host = "127.0.0.1"; // loopback unless the line names its own network's address
  int Port = 8080;
  std::string TokenFile; // the line's token; empty only with NoToken
  bool NoToken = false;
  std::string Images;    // BOOTX64.EFI, BOOTAA64.EFI, BOOTRISCV64.EFI and the line's BOARDID.CFG
  std::string Tftp;      // where the same files go for PXE
  std::string RecordUrl; // record-url of the served BOARDID.CFG ("" leaves the boot's address)
  unsigned Threads = 16;
  unsigned RequestSeconds = 10; // a request's whole time, from its first byte to its answer
  size_t BodyLimit = 4096;
};

// serve's arguments; nullopt with Why (one line) for a bad one.
std::optional<ServeOptions> ParseServeArgs(const std::vector<std::string> &Args, const std::string &Database,
                                           std::string &Why);

// Runs the server until SIGTERM or SIGINT (then finishes the requests in flight); the exit status.
int Serve(const ServeOptions &Options);

} // namespace records
