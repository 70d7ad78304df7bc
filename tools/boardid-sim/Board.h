// Turning the runner's options into a simulated board: volume, current directory, variables, SMBIOS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sim/Sim.h"
#include "tools/boardid-sim/Dump.h"
#include "tools/boardid-sim/Options.h"

namespace runner {

// Where the shell's current directory is, in both worlds.
struct CurrentDirectory {
  std::u16string ShellPath;       // e.g. u"fs0:\\out\\run1"
  std::filesystem::path HostPath; // the same directory under the root
  std::filesystem::path RootPath; // the root, absolute
};

// Checks that Root is a directory and resolves Cwd against it. Accepted forms of Cwd: "fs0:\dir",
// "fs0:" (the root), "\dir" and "dir" (from the root of fs0:); '/' may stand for '\'; the map
// name is not case-sensitive. ".." is refused: the current directory must lie under the root.
// Returns the problem as one line, or nothing with Dir filled in.
std::optional<std::string> ResolveCurrentDirectory(const std::string &Root, const std::string &Cwd,
                                                   CurrentDirectory &Dir);

// Where the tables were placed, so that a fault can be explained.
struct PlacedTables {
  const void *EntryPoint = nullptr;
  const void *Table = nullptr;
  size_t TableLength = 0;
};

// Publishes the tables: the table stays where the loader put it (below 4 GiB, ending right at an
// unmapped page; a 3.x table followed by zeros up to its entry point's maximum size, when the
// dump holds fewer bytes) and must outlive the run; the entry point is copied below 4 GiB with
// its table address pointing at the table, and published in the configuration table: a 2.x one
// under SMBIOS_TABLE_GUID, a 3.x one under SMBIOS3_TABLE_GUID.
PlacedTables PlaceSmbiosTables(sim::Firmware &Fw, const SmbiosTables &Tables);

// Sets up the volume fs0: on the root that Dir resolved, the current directory and the variables
// the options name.
void SetUpBoard(sim::Firmware &Fw, const RunnerOptions &Options, const CurrentDirectory &Dir);

} // namespace runner
