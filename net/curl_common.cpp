/*
 * Initialises libcurl once per process and hands out easy handles that all share one DNS,
 * TLS-session and connection cache. Access to that cache is serialised by one mutex per kind of
 * data. ensure_global_init runs before the cache or any handle is made, and a failed init or share
 * keeps failing on every later call.
 */
#include "net/curl_common.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace velmora::net::detail {

namespace {

std::once_flag g_init_once;
// Stays CURLE_FAILED_INIT until the once-only init runs; a failed init is kept, so each later call
// throws again.
CURLcode g_init_result = CURLE_FAILED_INIT;

// One mutex per kind of shared data, as curl asks.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void*) noexcept {
    // Curl names the kind of data it touches, so DNS users never wait on connection users.
    g_share_locks[static_cast<size_t>(data)].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void*) noexcept {
    g_share_locks[static_cast<size_t>(data)].unlock();
}

}  // namespace

void ensure_global_init() {
    // call_once runs curl_global_init exactly once even when threads race here.
    std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_init_result != CURLE_OK)
        throw std::runtime_error(std::string("HTTP client (libcurl) unavailable: ") +
                                 curl_easy_strerror(g_init_result));
}

CURLSH* shared_cache() {
    ensure_global_init();
    // Lives until the process ends: detached threads may still hold handles attached to it.
    static CURLSH* share = [] {
        CURLSH* sh = curl_share_init();
        // A null share is stored in the static and never retried, so every later call throws
        // below.
        if (!sh) return sh;
        curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock_cb);
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock_cb);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        return sh;
    }();
    if (!share) throw std::runtime_error("HTTP client (libcurl) unavailable: cannot create the shared cache");
    return share;
}

EasyHandle new_easy_handle() {
    CURLSH* share = shared_cache();
    EasyHandle h(curl_easy_init());
    if (!h) throw std::runtime_error("HTTP client (libcurl) unavailable: cannot create a handle");
    // Joining the share lets this handle reuse lookups, sessions and open connections made by any
    // other handle.
    curl_easy_setopt(h.get(), CURLOPT_SHARE, share);
    return h;
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    // The detail from errbuf is appended only when curl wrote some.
    if (errbuf && *errbuf) text += std::string(": ") + errbuf;
    return text;
}

}  // namespace velmora::net::detail
