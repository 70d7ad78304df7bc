// boardid-records' command line: the verbs over the readers, the store and the queries.
#pragma once

#include <string>
#include <vector>

namespace records {

// Runs the command line (without the program's name) and returns the exit status.
int RunRecords(const std::vector<std::string> &Argv);

} // namespace records
