// An in-process HTTP server on 127.0.0.1 for tests of the clients of DofusDB and the update server.
// Header-only, because only the tests that link cpp-httplib (through pkg-config, so its defines match
// the compiled library) may include it.
//
// Usage:
//     test::HttpPeer peer;
//     peer.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) { ... });
//     peer.start();
//     client.get({.url = peer.url("/latest.json")});
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tallywick::test {

class HttpPeer {
public:
    HttpPeer() : HttpPeer(std::make_unique<httplib::Server>(), "http") {}
    // A server of the caller's making (an httplib::SSLServer for https).
    HttpPeer(std::unique_ptr<httplib::Server> server, std::string scheme)
        : server_(std::move(server)), scheme_(std::move(scheme)) {}
    ~HttpPeer() { stop(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    httplib::Server& server() { return *server_; }

    // Binds a free port on 127.0.0.1 (already listening when this returns) and serves on a thread.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("could not bind 127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() is a no-op until the loop runs: wait for it, or an early stop would hang the join.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const noexcept { return port_; }
    std::string base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tallywick::test
