#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallywick/shell/cli.h"

namespace tallywick::test {

// Runs the command line as main() does with `args` (the program's name first): its exit status, and
// what it printed on standard output. Standard error is kept in `err` when given, else it goes to the
// test's log.
inline std::string run_cli(std::vector<std::string> args, int& status, std::string* err = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    if (err != nullptr) testing::internal::CaptureStderr();
    status = cli::run(static_cast<int>(argv.size()), argv.data());
    if (err != nullptr) *err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

}  // namespace tallywick::test
