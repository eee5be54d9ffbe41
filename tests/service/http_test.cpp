/*
 * Drives HttpClient::get against in-process peers and checks what it returns, what it throws and
 * which flags the thrown HttpError carries. The Http fixture registers one route per behaviour,
 * starts the peer, and each test then asks for a route with the request options under test. Any
 * answer with a status comes back as an HttpResponse, while transport failures, refused redirects,
 * time-outs, stops and oversized bodies end in HttpError. The handlers run on the peer's threads,
 * so what they share with a test is atomic. The TLS test at the end builds its own certificate and
 * its own https peer instead of using the fixture.
 */
#include "tallywick/service/http.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <thread>

#include "tallywick_test/http_peer.h"
#include "tallywick_test/temp_dir.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;

// A peer serving a few fixed answers over plain http.
class Http : public testing::Test {
protected:
    // Routes are registered before start(), so no request can meet a half-filled route table. The
    // handlers that capture `this` use fixture members, which must outlive the running peer's
    // requests.
    void SetUp() override {
        auto& s = peer_.server();
        s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo-Accept", req.get_header_value("Accept"));
            res.set_content("hello world", "text/plain");
        });
        s.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.target + "|" + req.get_param_value("id[$in][]"), "text/plain");
        });
        s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("try later", "text/plain");
        });
        s.Get("/to-hello", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(peer_.url("/hello"));
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
        });
        s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes, sends 10 and hangs up.
            res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
                // The provider is called again for the rest of the announced length. The first
                // call has offset 0 and writes 10 bytes; the second has offset 10 and returns
                // false, which drops the connection with 990 bytes still owed.
                if (offset > 0) return false;
                sink.write("0123456789", 10);
                return true;
            });
        });
        // The 2.5 s wait has to stay longer than the 1 s time-outs of the test that uses this
        // route, or the answer would arrive in time.
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(2500ms);
            res.set_content("late", "text/plain");
        });
        s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the handler blocks, so a test that sees a non-zero count knows its
            // request has reached the peer.
            ++hangs_;
            peer_does_.hang()(res);
        });
        s.Get("/drip", [this](const httplib::Request&, httplib::Response& res) { peer_does_.drip(100ms)(res); });
        s.Get("/flood", [](const httplib::Request&, httplib::Response& res) { test::Misbehaviours::flood(50u << 20)(res); });
        peer_.start();
    }

    test::HttpPeer peer_;
    test::Misbehaviours peer_does_;  // released before the peer stops
    // Incremented on a peer thread while the test's threads poll it, hence atomic.
    std::atomic<int> hangs_{0};
    HttpClient http_;
};

TEST_F(Http, GetReturnsStatusHeadersAndBodyAndSendsTheRequestHeaders) {
    const HttpResponse response = http_.get({.url = peer_.url("/hello"), .headers = {{"Accept", "application/json"}}});
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.ok());
    EXPECT_EQ(response.body, "hello world");
    // Asked for in lower case although the peer set "X-Echo-Accept": header lookup ignores case.
    EXPECT_EQ(response.header("x-echo-accept"), "application/json");
    EXPECT_EQ(response.header("Content-Length"), "11");
    EXPECT_EQ(response.content_length(), 11u);
    // A header that was not sent gives nullopt, which keeps it apart from one sent with an empty
    // value.
    EXPECT_EQ(response.header("X-Missing"), std::nullopt);
}

TEST_F(Http, AnErrorStatusIsAnAnswerNotAFailure) {
    const HttpResponse response = http_.get({.url = peer_.url("/busy")});
    EXPECT_EQ(response.status, 503);
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.body, "try later");
}

TEST_F(Http, QueryParametersArePercentEncoded) {
    // The second value covers three cases at once: "é" is two UTF-8 bytes and becomes %C3%A9, the
    // space becomes %20 rather than "+", and "&" becomes %26 so that it cannot start a new
    // parameter.
    const std::string url = with_query(peer_.url("/query"), {{"id[$in][]", "3"}, {"name", "é &x"}});
    EXPECT_EQ(url, peer_.url("/query") + "?id%5B%24in%5D%5B%5D=3&name=%C3%A9%20%26x");
    // The peer echoes the raw target, then the decoded value it found under "id[$in][]". The "3"
    // after the bar shows that the encoded name decodes back to the original.
    EXPECT_EQ(http_.get({.url = url}).body, "/query?id%5B%24in%5D%5B%5D=3&name=%C3%A9%20%26x|3");

    // An address that already has a query is extended with "&" instead of a second "?", and an
    // empty list adds nothing, not even the "?".
    EXPECT_EQ(with_query("https://h/p?a=1", {{"b", "2"}}), "https://h/p?a=1&b=2");
    EXPECT_EQ(with_query("https://h/p", {}), "https://h/p");
    // Letters, digits and "-._~" pass through; "/", ":" and "?" are encoded. The function
    // therefore suits single names and values, not whole addresses.
    EXPECT_EQ(url_encode("AZaz09-._~/:?"), "AZaz09-._~%2F%3A%3F");
}

TEST_F(Http, RedirectsAreFollowedOnlyWhenAskedAndThenOnlyToAllowedSchemes) {
    const HttpResponse not_followed = http_.get({.url = peer_.url("/to-hello")});
    EXPECT_EQ(not_followed.status, 302);
    EXPECT_EQ(not_followed.header("location"), peer_.url("/hello"));

    // Both options are needed here: following is off by default, and once on it accepts https
    // targets only, which this plain http peer cannot offer.
    const HttpResponse followed =
        http_.get({.url = peer_.url("/to-hello"), .follow_redirects = true, .https_redirects_only = false});
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "hello world");
    EXPECT_EQ(followed.effective_url, peer_.url("/hello"));
    EXPECT_EQ(followed.header("location"), std::nullopt) << "only the final response's headers are kept";

    // The target is plain http: refused.
    EXPECT_THROW(http_.get({.url = peer_.url("/to-hello"), .follow_redirects = true}), HttpError);
}

TEST_F(Http, StreamedBodiesArriveInPiecesAndTheHandlerCanStopThem) {
    std::string received;
    int pieces = 0;
    const HttpResponse response = http_.get({.url = peer_.url("/big")}, [&](const HttpResponse& head, std::string_view piece) {
        EXPECT_EQ(head.status, 200);
        // The status and headers are already filled in when the first piece arrives, so a handler
        // can judge the answer before taking any of it.
        EXPECT_EQ(head.content_length(), 1u << 20);
        received.append(piece);
        ++pieces;
        return true;
    });
    EXPECT_EQ(response.status, 200);
    // With a handler the bytes go to it alone; the returned response carries the status and
    // headers but no body.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(received, std::string(1 << 20, 'x'));
    EXPECT_GT(pieces, 1);

    int calls = 0;
    try {
        // The first call raises `calls` to 1, and 1 < 1 is false, so the transfer is refused at
        // its first piece. The count must then stay at 1: no piece is delivered after a refusal.
        http_.get({.url = peer_.url("/big")}, [&](const HttpResponse&, std::string_view) { return ++calls < 1; });
        ADD_FAILURE() << "a stopped transfer must throw";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.stopped());
    }
    EXPECT_EQ(calls, 1);

    // An exception thrown by the handler reaches the caller with its own type and is not turned
    // into an HttpError.
    EXPECT_THROW(http_.get({.url = peer_.url("/big")},
                           [](const HttpResponse&, std::string_view) -> bool { throw std::logic_error("mine"); }),
                 std::logic_error);
    // The client stays usable after a stopped transfer.
    EXPECT_EQ(http_.get({.url = peer_.url("/hello")}).body, "hello world");
}

TEST_F(Http, TransportFailuresThrow) {
    // A body cut short of its Content-Length.
    try {
        http_.get({.url = peer_.url("/short")});
        ADD_FAILURE() << "a short body must throw";
    } catch (const HttpError& e) {
        // stopped() is kept for an end the caller asked for, so a connection lost by the peer must
        // not set it.
        EXPECT_FALSE(e.stopped());
    }
    // Nothing listens there any more.
    test::HttpPeer gone;
    // Starting and then stopping a peer yields an address whose port was just given up. The
    // address is taken while the peer still runs.
    gone.start();
    const std::string url = gone.url("/");
    gone.stop();
    EXPECT_THROW(http_.get({.url = url}), HttpError);
    // A scheme other than http and https.
    EXPECT_THROW(http_.get({.url = "file:///etc/hostname"}), HttpError);
}

TEST_F(Http, APeerThatNeverAnswersTimesOut) {
    // The peer answers after 2.5 s, well past the 1 s allowed here.
    HttpClient impatient({.connect_timeout = 1s, .transfer_timeout = 1s});
    EXPECT_THROW(impatient.get({.url = peer_.url("/slow")}), HttpError);
}

TEST_F(Http, ADeadlineEndsAPeerThatDripsAByteAtATime) {
    // The per-step limits alone never fire: a byte arrives every 100 ms.
    HttpClient client({.connect_timeout = 2s, .transfer_timeout = 2s});
    const auto start = std::chrono::steady_clock::now();
    try {
        // The deadline covers the whole request. At one byte per 100 ms about 15 bytes arrive in
        // 1.5 s, and no gap between them comes near the 2 s time-out.
        client.get({.url = peer_.url("/drip"), .deadline = 1500ms});
        ADD_FAILURE() << "the drip was not ended";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
        EXPECT_FALSE(e.too_large());
    }
    // A wide bound, so a loaded machine does not fail the test; it only has to show that the drip
    // was cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the deadline must end the request";
}

// A transfer too large for any deadline is held to a lowest speed instead: ten bytes a second is
// below a thousand, so the drip ends once a one-second window has passed at that pace.
TEST_F(Http, ALowestSpeedEndsAPeerThatDripsWithoutADeadline) {
    HttpClient client({.connect_timeout = 2s, .transfer_timeout = 1s});
    try {
        client.get({.url = peer_.url("/drip"), .low_speed_bytes_per_s = 1000});
        ADD_FAILURE() << "the drip was not ended";
    } catch (const HttpError& e) {
        // Falling below the lowest speed is reported as a time-out, just like a missed deadline.
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // A peer that answers at once is well above it.
    EXPECT_EQ(client.get({.url = peer_.url("/big"), .low_speed_bytes_per_s = 1000}).body.size(), 1u << 20);
}

// A stop asked for on another thread breaks off a request the peer sits on, long before its time-outs,
// and refuses the next request without sending it.
TEST_F(Http, AStopBreaksOffTheRequestInFlight) {
    std::stop_source stop;
    HttpClient client({.connect_timeout = 30s, .transfer_timeout = 30s, .stop = stop.get_token()});
    // Waits for the request to reach the peer before stopping, since an earlier stop would only
    // test the refusal of a new request. The 20 s limit lets the thread finish, and join() return,
    // even if the request never arrives.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (hangs_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    try {
        client.get({.url = peer_.url("/hang")});
        ADD_FAILURE() << "the request was not broken off";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.stopped()) << e.what();
    }
    // Far below the client's 30 s time-outs, so those cannot be what ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    stopper.join();
    EXPECT_EQ(hangs_, 1);

    // A stop request cannot be taken back, so this client refuses from now on. The count staying
    // at 1 proves that nothing was sent.
    try {
        client.get({.url = peer_.url("/hang")});
        ADD_FAILURE() << "a request after the stop was sent";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.stopped()) << e.what();
    }
    EXPECT_EQ(hangs_, 1);
}

TEST_F(Http, ABodyOverTheCapFailsWithItsReason) {
    struct Case {
        const char* path;
        // The largest body accepted, itself included: 1048576 bytes pass a cap of 1048576 and fail
        // one of 1048575. Zero means no cap.
        std::uint64_t cap;
        bool fails;
    };
    // "/big" announces its length (1 MiB), "/flood" does not (50 MB).
    for (const Case c : {Case{"/big", 1u << 20, false}, Case{"/big", (1u << 20) - 1, true}, Case{"/flood", 1u << 20, true},
                         Case{"/big", 0, false}}) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
        try {
            const HttpResponse response = http_.get({.url = peer_.url(c.path), .max_body_bytes = c.cap});
            EXPECT_FALSE(c.fails) << "got " << response.body.size() << " bytes";
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.fails);
            // The message names the cap, not the body's size, which is unknown when the peer
            // announces none.
            EXPECT_EQ(std::string(e.what()), "the answer is larger than " + std::to_string(c.cap) + " bytes");
            EXPECT_TRUE(e.too_large());
            EXPECT_FALSE(e.timed_out());
        }
    }
    // The client stays usable.
    EXPECT_EQ(http_.get({.url = peer_.url("/hello"), .max_body_bytes = 11}).body, "hello world");
}

// A self-signed certificate for 127.0.0.1, written as PEM to `pem` for the client to trust.
struct SelfSigned {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

    explicit SelfSigned(const std::string& pem) {
        X509* c = cert.get();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions such as the one added below.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
        // Valid from a minute ago, so that a small clock difference does not make it "not yet
        // valid", and for an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(c), -60);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600);
        X509_set_pubkey(c, key.get());
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate its own root.
        X509_set_issuer_name(c, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
        // The client connects to an IP address, and that is matched against an IP entry in this
        // extension.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(c, san, -1);
        // X509_add_ext stores a copy, so the extension made here must still be freed.
        X509_EXTENSION_free(san);
        // Signing comes last because the signature covers every field set above; a later change
        // would invalidate it.
        X509_sign(c, key.get(), EVP_sha256());
        std::FILE* file = std::fopen(pem.c_str(), "w");
        PEM_write_X509(file, c);
        std::fclose(file);
    }
};

TEST(HttpTls, ThePeerCertificateIsVerified) {
    test::TempDir dir;
    const SelfSigned tls(dir.file("peer.pem"));
    test::HttpPeer peer(std::make_unique<httplib::SSLServer>(tls.cert.get(), tls.key.get()), "https");
    peer.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    peer.start();

    // Trusts exactly the certificate the peer presents. The client below is given no such file, so
    // the same peer must be refused.
    HttpClient trusting({.ca_file = dir.path() / "peer.pem"});
    EXPECT_EQ(trusting.get({.url = peer.url("/")}).body, "secret");

    HttpClient ordinary;
    EXPECT_THROW(ordinary.get({.url = peer.url("/")}), HttpError);
}

}  // namespace
}  // namespace tallywick::service
