// boardid-records: the line's sticks in one database, and the questions a line lead asks of it.
#include "tools/records/Verbs.h"

int main(int Argc, char **Argv) { return records::RunRecords(std::vector<std::string>(Argv + 1, Argv + Argc)); }
