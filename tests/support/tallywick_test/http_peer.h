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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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

// Answers of a peer that misbehaves, for the tests of the clients' limits. Whatever keeps a client
// waiting gives up once these are released (at the latest when they are destroyed, which must happen
// before the server is stopped) or after a minute, so that the server can always be stopped.
class Misbehaviours {
public:
    using Answer = std::function<void(httplib::Response&)>;

    Misbehaviours() = default;
    ~Misbehaviours() { release(); }
    Misbehaviours(const Misbehaviours&) = delete;
    Misbehaviours& operator=(const Misbehaviours&) = delete;

    void release() { *released_ = true; }

    // 200, then one byte of a body every `interval`, never finished.
    Answer drip(std::chrono::milliseconds interval) const {
        return [released = released_, interval](httplib::Response& res) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            res.set_chunked_content_provider("application/json", [=](std::size_t, httplib::DataSink& sink) {
                if (*released || std::chrono::steady_clock::now() > until) return false;
                std::this_thread::sleep_for(interval);
                return sink.write(" ", 1);
            });
        };
    }
    // Takes the request and says nothing.
    Answer hang() const {
        return [released = released_](httplib::Response& res) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!*released && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            res.status = 504;
        };
    }
    // 200 and `bytes` bytes of body, as fast as the client takes them, without announcing the length.
    static Answer flood(std::size_t bytes) {
        return [bytes](httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [bytes](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= bytes) {
                    sink.done();
                    return true;
                }
                static const std::string block(64 * 1024, ' ');
                return sink.write(block.data(), std::min(block.size(), bytes - offset));
            });
        };
    }

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tallywick::test
