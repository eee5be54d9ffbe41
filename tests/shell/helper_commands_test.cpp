// The hidden helper commands as the program itself runs them.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "scoped_env.h"
#include "tallywick/shell/process.h"
#include "tallywick_test/http_peer.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick {
namespace {

using test::ScopedEnv;

// Runs the built program as a child process, which inherits LOCALAPPDATA and so writes its log
// under the temporary folder, where log_text reads it. The folder is declared before the variable
// that is set from its path.
class HelperCommands : public testing::Test {
protected:
    // Takes the arguments by value because the program's own path has to be put in front of them.
    // The run is given 60 seconds.
    process::RunResult tallywick(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TALLYWICK_BINARY);
        return process::run(arguments, std::chrono::seconds(60));
    }
    // Reads the whole log afresh at each call. A log that does not exist gives an empty text, so
    // the caller's search fails with a message instead of an exception.
    std::string log_text() {
        std::ifstream in(base_.path() / "Tallywick" / "logs" / "tallywick.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir base_;
    ScopedEnv local_app_data_{"LOCALAPPDATA", base_.path().string()};
};

TEST_F(HelperCommands, HiddenFromTheHelpButAccepted) {
    const auto help = tallywick({"--help"});
    EXPECT_EQ(help.status, 0);
    // Finding a visible command first proves that the help was really captured; otherwise the two
    // absences checked below would also hold for an empty text.
    EXPECT_NE(help.out.find("doctor"), std::string::npos);
    EXPECT_NE(help.out.find("Check the decoder, capture backend, interface, database and roles."), std::string::npos);
    EXPECT_EQ(help.out.find("wait-and-start"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("apply-update"), std::string::npos) << help.out;

    // The command is left out of the general list, yet its own help still describes its options.
    const auto wait_help = tallywick({"wait-and-start", "--help"});
    EXPECT_EQ(wait_help.status, 0);
    EXPECT_NE(wait_help.out.find("Wait for this process to exit."), std::string::npos) << wait_help.out;
    EXPECT_NE(wait_help.out.find("Also wait for an install to finish."), std::string::npos) << wait_help.out;
    EXPECT_NE(tallywick({"wait-and-start"}).status, 0) << "--pid is required";
    EXPECT_NE(tallywick({"apply-update", "--pid", "1"}).status, 0) << "apply-update takes no arguments";
}

TEST_F(HelperCommands, ApplyUpdateReportsOnTheConsoleTheLogAndItsStatus) {
    // Read by the server's thread, changed by this one: the child process between them is no
    // synchronisation the memory model knows of. Declared before the server, which stops first.
    std::mutex manifest_mutex;
    // The same version as the program under test, so there is nothing to install. The tag's
    // leading "v" is not shown in the message.
    std::string manifest = R"({"tag_name": "v0.5.1"})";
    test::HttpPeer server;
    // The handler refers to the string itself and reads it at each request, so changing it below
    // changes the next answer without restarting the server.
    server.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(manifest_mutex);
        res.set_content(manifest, "application/json");
    });
    server.start();
    // Set before the child starts, since a process receives its environment at its launch.
    ScopedEnv url("TALLYWICK_UPDATE_URL", server.base_url());

    const auto up_to_date = tallywick({"apply-update"});
    EXPECT_EQ(up_to_date.status, 0) << up_to_date.err;
    EXPECT_EQ(up_to_date.out, "already at the latest version (0.5.1)\n");
    EXPECT_NE(log_text().find(" tallywick.updater: unattended update: already at the latest version (0.5.1)"), std::string::npos)
        << log_text();

    {
        const std::lock_guard lock(manifest_mutex);
        // Valid JSON but not an object: it gets past the parser and must be refused by the check
        // on its shape.
        manifest = "[]";
    }
    const auto failed = tallywick({"apply-update"});
    EXPECT_EQ(failed.status, 1);
    // The reason for the failure goes to the standard output, like the success message above; the
    // status tells the two apart.
    EXPECT_EQ(failed.out, "the release manifest is not a JSON object\n");
    // The level is padded to the seven letters of WARNING, hence three spaces after ERROR.
    EXPECT_NE(log_text().find("ERROR   tallywick.updater: unattended update failed: the release manifest is not a JSON object"),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace tallywick
