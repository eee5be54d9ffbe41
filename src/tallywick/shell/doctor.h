// The console command `doctor`: prints the health checks and the capture interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallywick/capture/capture.h"
#include "tallywick/shell/console.h"
#include "tallywick/shell/diagnostics.h"

namespace tallywick::doctor {

struct Options {
    std::optional<std::string> db;  // the default database when absent (the settings' database is not used)
};

// Runs every check with the settings' interface, prints one line per check (with its fix and address
// below it) and then the interface table. 0 when no check failed as an error, 1 otherwise.
int run(const Options& options, const console::Printer& out,
        const diagnostics::Probes& probes = diagnostics::default_probes());

// "OK  " (green), "WARN" (yellow) or "FAIL" (red), a blank and the message; then, indented by seven
// blanks and dim, the fix and the address when the check has them. Each line ends in a line feed.
std::string format_check(const diagnostics::Check& check, const console::Printer& out);
// The columns "Interface", "IP" and "Description" (its first 60 characters), two blanks apart, with no
// border and no padding at the outer edges; the heading in bold.
std::string format_interfaces(const std::vector<capture::InterfaceInfo>& interfaces, const console::Printer& out);

}  // namespace tallywick::doctor
