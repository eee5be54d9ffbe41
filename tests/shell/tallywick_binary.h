// The program under test run as a user would run it, with nothing of the machine it runs on: its data
// folder and home in the test's folder, DofusDB wherever the test says.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick::test {

// Nothing listens there: every lookup fails at once, without leaving the machine.
inline constexpr const char* CLOSED_DOFUSDB_URL = "http://127.0.0.1:9";

inline ChildProcess::Options tallywick_options(const TempDir& home, const std::string& dofusdb_url,
                                               const std::vector<std::string>& environment = {}) {
    ChildProcess::Options options;
    options.environment = std::vector<std::string>{"LOCALAPPDATA=" + home.path().string(),
                                                   "TALLYWICK_DOFUSDB_URL=" + dofusdb_url,
                                                   "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    options.environment->insert(options.environment->end(), environment.begin(), environment.end());
    options.merge_stderr = true;
    return options;
}

// Runs TALLYWICK_BINARY with these arguments to its end; standard error is part of the output.
inline Finished run_tallywick(const TempDir& home, std::vector<std::string> args,
                              const std::string& dofusdb_url = CLOSED_DOFUSDB_URL) {
    args.insert(args.begin(), TALLYWICK_BINARY);
    return run_to_end(args, tallywick_options(home, dofusdb_url));
}

// The same, for a run that might never end: killed once `limit` has passed, and then nothing.
inline std::optional<Finished> run_tallywick_within(const TempDir& home, std::vector<std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    const std::string& dofusdb_url = CLOSED_DOFUSDB_URL,
                                                    const std::vector<std::string>& environment = {}) {
    args.insert(args.begin(), TALLYWICK_BINARY);
    ChildProcess child(args, tallywick_options(home, dofusdb_url, environment));
    Finished done;
    // Reads until the output ends (the program exits) or the time is up; nothing prints this.
    child.read_until(done.output, std::string(1, '\0'), limit);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto status = child.try_wait()) {
            done.status = *status;
            return done;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace tallywick::test
