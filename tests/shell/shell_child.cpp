// A second process for the tests of the instance lock and the relaunch helper.
//
//   shell_child hold                 claims the instance lock, prints "held" or "refused", then waits
//                                    to be killed
//   shell_child probe                prints "claim=<0|1> held=<0|1> other=<0|1>" and exits
//   shell_child probe-unprivileged   the same after giving up root (uid and gid 65534) when it has it
//   shell_child stamp FILE           writes the wall-clock time in nanoseconds to FILE
//   shell_child stamp-after MS FILE  sleeps MS milliseconds, then does the same and exits
//   shell_child describe FILE FD     writes "<session id> <FD open: 0|1> <stdout target> <cwd>" to FILE
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tallywick/shell/instance.h"

namespace {

void stamp(const char* file) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string temp = std::string(file) + ".part";
    std::ofstream(temp) << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Renamed into place, so a reader never sees a half-written number.
    std::rename(temp.c_str(), file);
}

int probe() {
    using namespace tallywick;
    const bool claimed = instance::claim();
    const bool held = instance::holding();
    instance::release();
    const bool other = instance::another_is_running();
    std::printf("claim=%d held=%d other=%d\n", claimed, held, other);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold") {
        std::puts(tallywick::instance::claim() ? "held" : "refused");
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "probe") return probe();
    if (mode == "probe-unprivileged") {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::perror("dropping root");
            return 2;
        }
        return probe();
    }
    if (mode == "stamp" && argc == 3) {
        stamp(argv[2]);
        return 0;
    }
    if (mode == "describe" && argc == 4) {
        const bool open = ::fcntl(std::stoi(argv[3]), F_GETFD) != -1;
        const std::string temp = std::string(argv[2]) + ".part";
        std::ofstream(temp) << ::getsid(0) << ' ' << open << ' ' << std::filesystem::read_symlink("/proc/self/fd/1").string()
                            << ' ' << std::filesystem::current_path().string();
        std::rename(temp.c_str(), argv[2]);
        return 0;
    }
    if (mode == "stamp-after" && argc == 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
        stamp(argv[3]);
        return 0;
    }
    std::fprintf(stderr, "usage: shell_child hold|probe|probe-unprivileged|stamp FILE|stamp-after MS FILE|describe FILE FD\n");
    return 2;
}
