// The command line `tallywick`. The console commands live in the shell; a front end that the shell
// cannot see (the window) hands its entry point over through set_window_launcher().
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tallywick::cli {

inline constexpr const char* VERSION = "0.5.1";

struct WindowOptions {
    std::optional<std::string> db;
    std::optional<std::string> iface;
    bool verbose = false;
    bool start_capture = false;
};
using WindowLauncher = std::function<int(const WindowOptions&)>;

// Registered by the window before run(); without it the bare command prints the help.
void set_window_launcher(WindowLauncher launcher);

int run(int argc, char** argv);

}  // namespace tallywick::cli
