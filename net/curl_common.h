#pragma once
// Internal to net/: the process-wide curl set-up and the shared cache.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace velmora::net::detail {

struct CurlEasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Brings curl up once; throws std::runtime_error naming the missing HTTP client otherwise.
void ensure_global_init();

// The shared connection/DNS/TLS-session cache every handle attaches to.
CURLSH* shared_cache();

// A fresh easy handle attached to the shared cache.
EasyHandle new_easy_handle();

// "curl's summary: detail" for a failed transfer.
std::string curl_error_text(CURLcode code, const char* errbuf);

}  // namespace velmora::net::detail
