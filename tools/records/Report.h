// The line lead's page: one self-contained HTML file of the database's figures.
#pragma once

#include <string>

#include "tools/records/Store.h"

namespace records {

// The page: totals, lines per hour and per day as inline SVG charts, failures by cause, the
// failing boards by cause and by station, and the duplicates, with the figures also in data-
// attributes for whoever checks the page.
std::string HtmlReport(Store &Db);

} // namespace records
