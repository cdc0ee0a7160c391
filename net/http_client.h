#pragma once
// HTTP(S) requests over libcurl. Every client object owns one easy handle and may be used
// by one thread at a time; all clients of the process share one connection, DNS and TLS
// session cache, so successive clients reuse a kept-alive connection to the same host.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::net {

using Params = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // any verb; POST goes out with an empty body
    std::string url;             // without query; `query` is form-encoded and appended
    Params query;
    Params headers;
    double timeout_s = 10.0;  // both the connect and the total time-out
};

struct HttpResponse {
    long status = 0;
    std::string body;
    long retry_after_s = 0;  // the Retry-After header in seconds; 0 when none came or it names no wait ahead
};

// Far beyond the largest reply the program asks for (a day of candles is about 60 KB): a
// bigger body is cut off and the request fails, so no peer can fill the memory.
inline constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

// A request that got no HTTP answer: resolve, connect, TLS, time-out, transfer failure, or a
// reply body larger than MAX_REPLY_BYTES.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// x-www-form-urlencoded: letters, digits and "_.-~" stay, space is "+", every other byte %XX.
std::string form_encode(const Params& params);
std::string percent_encode(std::string_view text, bool space_as_plus = true);

// Process-wide set-up; call once from main before any thread starts. Returns false (with
// curl's reason in `error`) when the HTTP client cannot be brought up.
bool global_init(std::string& error);

class HttpClient {
public:
    // `ca_file` replaces the system's trusted roots; only tests pass one.
    explicit HttpClient(std::string ca_file = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Returns whatever status the server answered; throws HttpError when there was no answer.
    HttpResponse perform(const HttpRequest& request);

    HttpResponse get(const std::string& url, const Params& query = {}, double timeout_s = 10.0,
                     const Params& headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora::net
