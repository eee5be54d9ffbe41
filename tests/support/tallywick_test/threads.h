// The threads this process runs, by the names the program gives them, so that a test can tell that a
// worker has ended rather than been left to run on its own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tallywick::test {

// How many of this process's threads carry `name` (Linux keeps its first 15 bytes).
inline int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name.substr(0, 15)) ++count;
    }
    return count;
}

}  // namespace tallywick::test
