#pragma once
// A stand-in for the signal site on 127.0.0.1: plays scripted replies per path and
// records every request it gets, for the signal feed's tests and the end-to-end tests.
// Plain HTTP, or HTTPS with a certificate from test_pki(). Thread-safe: the test thread
// scripts and reads while the server thread answers.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct SiteReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct SiteRequest {
    std::string method;
    std::string path;   // decoded, without query
    std::string query;  // raw text after "?", empty when none
    // Decoded query parameters and the request headers, each sorted by name.
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of a header (name in any case) or of a query parameter; "" when absent.
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
    bool has_param(const std::string& name) const;
};

class FakeSignalSite {
public:
    // The two paths the program polls.
    static constexpr const char* LATEST = "/api/latest";
    static constexpr const char* NETLIFY = "/.netlify/functions/latest";

    // Plain HTTP, or HTTPS with the given PEM files. Throws when it cannot serve.
    FakeSignalSite();
    FakeSignalSite(const std::string& cert_file, const std::string& key_file);
    ~FakeSignalSite();
    FakeSignalSite(const FakeSignalSite&) = delete;
    FakeSignalSite& operator=(const FakeSignalSite&) = delete;

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string root() const;
    int port() const;

    // Replies for one path, played in order; the last one repeats once the script runs
    // out. A path without a script answers 404. Replaces any earlier script of the path.
    void script(const std::string& path, std::vector<SiteReply> replies);
    // The same reply, for good, on both endpoints of the program.
    void publish(const SiteReply& reply);

    std::vector<SiteRequest> requests() const;
    size_t request_count() const;
    // Waits (real time) until at least `count` requests arrived; false at the deadline.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora::testing
