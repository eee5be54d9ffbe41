// The program under test run as a user would run it, with nothing of the machine it runs on: its data
// folder and home in the test's folder, DofusDB wherever the test says.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick::test {

// Nothing listens there: every lookup fails at once, without leaving the machine.
inline constexpr const char* CLOSED_DOFUSDB_URL = "http://127.0.0.1:9";

// Runs TALLYWICK_BINARY with these arguments to its end; standard error is part of the output.
inline Finished run_tallywick(const TempDir& home, std::vector<std::string> args,
                              const std::string& dofusdb_url = CLOSED_DOFUSDB_URL) {
    args.insert(args.begin(), TALLYWICK_BINARY);
    ChildProcess::Options options;
    options.environment = std::vector<std::string>{"LOCALAPPDATA=" + home.path().string(),
                                                   "TALLYWICK_DOFUSDB_URL=" + dofusdb_url,
                                                   "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    options.merge_stderr = true;
    return run_to_end(args, options);
}

}  // namespace tallywick::test
