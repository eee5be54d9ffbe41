// The console command `sniff`: prints the game's messages and fights as they arrive; stores nothing.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "tallywick/capture/capture.h"
#include "tallywick/recognition/models.h"
#include "tallywick/shell/console.h"

namespace tallywick::sniff {

struct Options {
    std::optional<std::string> iface;
    bool verbose = false;
    bool fights_only = false;
};

// Runs until Ctrl+C, SIGTERM or SIGHUP, each an orderly stop with status 0; returns the exit status. Throws capture::CaptureError when capture cannot start.
int run(const Options& options);

// The two or more lines of a recognised fight, each ending in a line feed.
std::string format_fight(const recognition::FightRecord& record, const console::Printer& printer);
// "<-" (server to client) or "->", a blank and the short type name.
std::string format_message(const capture::CapturedMessage& message);
// {'packets': 1, 'segments': 0, ...} in the counters' order.
std::string format_counters(const capture::CaptureStats& stats);

// Loot lines as "#item x quantity" joined by ", ", or "-" for none.
template <class Lines>
std::string format_drops(const Lines& loot) {
    std::string drops;
    for (const auto& line : loot) {
        if (!drops.empty()) drops += ", ";
        drops += fmt::format("#{}x{}", line.item_gid, line.quantity);
    }
    return drops.empty() ? "-" : drops;
}

// The machine's network name, "local" when it cannot be read.
std::string host_name();

}  // namespace tallywick::sniff
