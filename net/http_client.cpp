#include "net/http_client.h"

#include "core/text.h"
#include "net/curl_common.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

namespace velmora::net {

using detail::EasyHandle;
using detail::SlistHandle;

std::string percent_encode(std::string_view text, bool space_as_plus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(k);
        out += '=';
        out += percent_encode(v);
    }
    return out;
}

bool global_init(std::string& error) {
    try {
        detail::shared_cache();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

namespace {

// The reply's Retry-After (delay-seconds or an HTTP-date) in seconds; 0 when none came, when it
// does not read or names a moment past. Read here rather than through CURLINFO_RETRY_AFTER,
// which turns a number longer than 64 bits into no wait at all: such a wait is the longest there is.
long retry_after_s(CURL* h) {
    curl_header* header = nullptr;
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header->value) return 0;
    const std::string value = trim_ascii(header->value);
    if (value.empty()) return 0;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long s = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
        return ec == std::errc::result_out_of_range ? std::numeric_limits<long>::max() : s;
    }
    const std::time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == -1) return 0;
    // In doubles: the date may lie anywhere a time_t reaches.
    const double s = static_cast<double>(date) - static_cast<double>(std::time(nullptr));
    if (!(s > 0)) return 0;
    return s < static_cast<double>(std::numeric_limits<long>::max()) ? static_cast<long>(s)
                                                                     : std::numeric_limits<long>::max();
}

}  // namespace

struct HttpClient::Impl {
    std::string ca_file;
    EasyHandle handle;
};

HttpClient::HttpClient(std::string ca_file) : _impl(std::make_unique<Impl>()) {
    _impl->ca_file = std::move(ca_file);
}

HttpClient::~HttpClient() = default;

namespace {

struct ReplySink {
    std::string* body;
    bool too_large = false;
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* userp) noexcept {
    auto* sink = static_cast<ReplySink*>(userp);
    const size_t n = size * nmemb;
    if (n > MAX_REPLY_BYTES - sink->body->size()) {
        sink->too_large = true;
        return 0;  // makes curl fail the transfer
    }
    try {
        sink->body->append(data, n);
        return n;
    } catch (...) {
        return 0;
    }
}

// libcurl sends a request again by itself when a reused connection breaks before any reply.
// For a request that changes the account that could act twice on the exchange (a second
// order), so such a request may start once; a second start aborts the transfer.
struct Starts {
    bool at_most_once = false;
    int count = 0;
};

int prereq_cb(void* clientp, char*, char*, int, int) noexcept {
    auto* starts = static_cast<Starts*>(clientp);
    ++starts->count;
    return starts->at_most_once && starts->count > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request) {
    if (!_impl->handle) _impl->handle = detail::new_easy_handle();
    CURL* h = _impl->handle.get();
    // A reset drops every option of the previous request; the handle keeps its share.
    curl_easy_reset(h);

    std::string url = request.url;
    if (!request.query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += form_encode(request.query);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_impl->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, _impl->ca_file.c_str());
    const long timeout_ms = static_cast<long>(request.timeout_s * 1000.0);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        // An empty body set explicitly: CURLOPT_POST alone would read standard input.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    SlistHandle headers;
    for (const auto& [k, v] : request.headers) {
        const std::string line = k + ": " + v;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw HttpError("out of memory building request headers");
        headers.release();
        headers.reset(next);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    Starts starts;
    starts.at_most_once = request.method != "GET";
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_cb);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &starts);

    HttpResponse response;
    ReplySink sink{&response.body};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    // Nothing of this request may outlive it in the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_ABORTED_BY_CALLBACK && starts.count > 1)
        throw HttpError("connection lost after the " + request.method +
                        " request was sent, before any reply; not sent again");
    if (sink.too_large)
        throw HttpError("reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes: refused");
    if (rc != CURLE_OK) throw HttpError(detail::curl_error_text(rc, errbuf));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.retry_after_s = retry_after_s(h);
    return response;
}

HttpResponse HttpClient::get(const std::string& url, const Params& query, double timeout_s, const Params& headers) {
    HttpRequest r;
    r.url = url;
    r.query = query;
    r.timeout_s = timeout_s;
    r.headers = headers;
    return perform(r);
}

}  // namespace velmora::net
