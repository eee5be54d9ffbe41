// trafficgen: writes a generated evening of game traffic as a capture file and its ground truth, or
// plays it over the loopback interface for a live sniffer.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "trafficgen/trafficgen.h"

using namespace tallywick;

// Parses the options, checks the send target, generates one scenario and hands it to whichever of
// the three outputs were asked for. Exit status is 0 on success, 1 when anything in the try block
// throws a standard exception and 2 when no output was requested; parse errors return CLI11's own
// codes.
int main(int argc, char** argv) {
    CLI::App app{"Generates realistic game traffic on port 5555 with the fights it contains."};
    trafficgen::Options o;
    std::string out;
    std::string truth;
    std::string send;
    std::string link = "ethernet";
    double speed = 1.0;
    double max_gap = 10.0;
    bool no_login = false;
    // capture_default_str() copies the variable's value at the time of the call into the help
    // text, so defaults must be set before the options are registered.
    app.add_option("--seed", o.seed, "Random seed; the same options give the same bytes")
        ->capture_default_str();
    // This range has to match the builds layout_for() knows, since it throws for others; a third
    // build needs both changed.
    app.add_option("--build", o.build, "Game build (1 or 2): tokens, field numbers, wrappers")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    app.add_option("--fights", o.fights, "Fights over the evening")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    app.add_option("--clients", o.clients, "Game clients at once, one connection each")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    app.add_flag("--mid-stream", o.mid_stream, "The capture joins late: streams start inside a frame");
    app.add_option("--reorder", o.reorder_rate, "Chance that a segment swaps with the next")
        ->check(CLI::Range(0.0, 0.5));
    app.add_option("--duplicate", o.duplicate_rate, "Chance that a segment is sent twice")
        ->check(CLI::Range(0.0, 0.5));
    app.add_option("--noise", o.noise, "Scale of the ordinary traffic (0: none)")
        ->check(CLI::Range(0.0, 100.0))
        ->capture_default_str();
    app.add_option("--bulk", o.bulk, "Pad ordinary server messages to about this many bytes (0: no padding)")
        ->check(CLI::Range(0, 65536));
    // The default in this help text is typed by hand, so it does not follow a change to the
    // initial value of o.start_time.
    app.add_option("--start-time", o.start_time,
                   "Start of the evening, seconds since the epoch (default 1765800000)");
    app.add_flag("--no-login", no_login, "No login-server connection");
    app.add_option("--out", out, "Capture file to write (classic pcap)");
    app.add_option("--link", link, "Link type of the capture file")
        ->check(CLI::IsMember({"ethernet", "sll", "sll2", "raw", "null"}))
        ->capture_default_str();
    app.add_option("--truth", truth, "Ground truth to write (JSON)");
    app.add_option("--send", send, "Play the scenario over TCP on loopback, listening on HOST:PORT");
    app.add_option("--speed", speed, "With --send: time runs this many times faster")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-gap", max_gap, "With --send: longest silence kept, in scenario seconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // The macro returns from main itself on a parse error or --help, so the code below sees only
    // values that passed their checks.
    CLI11_PARSE(app, argc, argv);
    o.login = !no_login;
    if (out.empty() && truth.empty() && send.empty()) {
        std::cerr << "nothing to do: give --out, --truth or --send\n";
        return 2;
    }

    try {
        // Declared outside the --send block because the target is filled in here but used only
        // after the files are written. Checking it first means a bad target stops the run before
        // any file is created.
        trafficgen::SendOptions so;
        if (!send.empty()) {
            // Splitting at the last colon keeps colons inside the host: "::1:5555" gives host
            // "::1" and port 5555.
            const auto colon = send.rfind(':');
            if (colon == std::string::npos || colon + 1 == send.size())
                throw std::invalid_argument("--send wants HOST:PORT");
            so.host = send.substr(0, colon);
            // std::stoul throws if the text does not start with a number, and the handler below
            // reports it. The range check must come before the cast, which would otherwise wrap
            // 65536 to 0.
            const unsigned long port = std::stoul(send.substr(colon + 1));
            if (port > 65535) throw std::invalid_argument("--send: port out of range");
            so.port = static_cast<std::uint16_t>(port);
            so.speed = speed;
            so.max_gap_s = max_gap;
            if (!trafficgen::is_loopback_host(so.host)) {
                throw std::invalid_argument("refusing to send to " + so.host + ": loopback addresses only");
            }
        }
        // The capture, the truth file and the live playback all come from this one scenario, so
        // they describe the same evening.
        const trafficgen::Scenario s = trafficgen::generate(o);
        if (!out.empty()) {
            static const std::map<std::string, int> LINKS = {{"ethernet", capture::LINK_ETHERNET},
                                                             {"sll", capture::LINK_LINUX_SLL},
                                                             {"sll2", capture::LINK_LINUX_SLL2},
                                                             {"raw", capture::LINK_RAW},
                                                             {"null", capture::LINK_NULL}};
            // at() finds every accepted name because --link is limited to the same five strings; a
            // new link type must be added in both places.
            trafficgen::write_pcap(s, out, LINKS.at(link));
        }
        if (!truth.empty()) {
            // Binary mode keeps line endings the same on every platform.
            std::ofstream f(truth, std::ios::binary);
            f << trafficgen::truth_json(s).dump(2) << '\n';
            // A stream that failed to open ignores the writes and stays failed, so this one test
            // also covers a path that cannot be opened.
            if (!f) throw std::runtime_error("cannot write " + truth);
        }
        std::size_t messages = 0;
        for (const auto& flow : s.flows) messages += flow.s2c_messages + flow.c2s_messages;
        std::printf(
            "%zu packets, %zu game messages, %zu of %d fights readable; fight token '%s', map token '%s'\n",
            s.segments.size(), messages, s.fights.size(), s.fights_generated, s.fight_token.c_str(),
            s.map_token.c_str());
        if (!send.empty()) {
            if (o.reorder_rate > 0 || o.duplicate_rate > 0) {
                std::fprintf(stderr,
                             "note: over a real connection the kernel orders the bytes; --reorder and "
                             "--duplicate have no effect\n");
            }
            const auto report = trafficgen::send_scenario(s, so);
            std::printf("sent %zu connections through port %u: %llu bytes written, %llu read back\n",
                        report.connections, static_cast<unsigned>(report.port),
                        static_cast<unsigned long long>(report.bytes_written),
                        static_cast<unsigned long long>(report.bytes_read));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trafficgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
