#include "tests/fakes/signal_site/signal_site.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace velmora::testing {

namespace {

// Returns the value of the first matching pair, or an empty string, so a missing name and an empty
// value look alike; has_param tells them apart for parameters.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& items, const std::string& name,
                        bool any_case) {
    for (const auto& [k, v] : items) {
        if (any_case ? strcasecmp(k.c_str(), name.c_str()) == 0 : k == name) return v;
    }
    return {};
}

}  // namespace

// Header names match in any case; parameter names match exactly.
std::string SiteRequest::header(const std::string& name) const { return first_value(headers, name, true); }

std::string SiteRequest::param(const std::string& name) const { return first_value(params, name, false); }

bool SiteRequest::has_param(const std::string& name) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

struct FakeSignalSite::Impl {
    std::unique_ptr<httplib::Server> server;
    std::string scheme;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::string, std::deque<SiteReply>> scripts;  // guarded by mutex
    std::vector<SiteRequest> log;                          // guarded by mutex

    Impl(std::unique_ptr<httplib::Server> s, std::string sch) : server(std::move(s)), scheme(std::move(sch)) {
        if (!server->is_valid()) throw std::runtime_error("fake signal site: unusable certificate or key");
        // One request per connection: no idle keep-alive holds up stop() at the end of a test.
        server->set_keep_alive_max_count(1);
        server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // bind_to_any_port returns the port it bound, or a value of 0 or below when it failed.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("fake signal site: cannot bind 127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Spins until the server runs, so callers can connect as soon as construction returns. On
        // timeout the thread is stopped and joined before throwing, since destroying a joinable
        // std::thread calls std::terminate.
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                server->stop();
                thread.join();
                throw std::runtime_error("fake signal site: server did not come up");
            }
            std::this_thread::yield();
        }
    }

    ~Impl() {
        // stop makes listen_after_bind return, so join does not block for good.
        server->stop();
        thread.join();
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        SiteRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        const auto q = req.target.find('?');
        // The query is the raw text after '?' in the target, not decoded.
        if (q != std::string::npos) rec.query = req.target.substr(q + 1);
        rec.params.assign(req.params.begin(), req.params.end());
        rec.headers.assign(req.headers.begin(), req.headers.end());

        SiteReply reply{404, "", "text/plain"};
        {
            std::lock_guard lock(mutex);
            auto it = scripts.find(req.path);
            if (it != scripts.end() && !it->second.empty()) {
                reply = it->second.front();
                // The last reply is never popped, so it answers every later request.
                if (it->second.size() > 1) it->second.pop_front();
            }
            // The log is appended under the same lock that picks the reply, so log order matches
            // the order in which replies were taken.
            log.push_back(std::move(rec));
        }
        arrived.notify_all();
        res.status = reply.status;
        // An empty body sets no content, leaving only the status.
        if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
    }
};

FakeSignalSite::FakeSignalSite() : _impl(std::make_unique<Impl>(std::make_unique<httplib::Server>(), "http")) {}

FakeSignalSite::FakeSignalSite(const std::string& cert_file, const std::string& key_file)
    : _impl(
          std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str()), "https")) {}

FakeSignalSite::~FakeSignalSite() = default;

std::string FakeSignalSite::root() const { return _impl->scheme + "://127.0.0.1:" + std::to_string(_impl->port); }

int FakeSignalSite::port() const { return _impl->port; }

void FakeSignalSite::script(const std::string& path, std::vector<SiteReply> replies) {
    std::lock_guard lock(_impl->mutex);
    // Replaces any earlier script for the path; an empty vector leaves an empty queue, which gets
    // 404.
    _impl->scripts[path] = std::deque<SiteReply>(replies.begin(), replies.end());
}

void FakeSignalSite::publish(const SiteReply& reply) {
    // Both paths get the same single reply, repeated for every request.
    script(LATEST, {reply});
    script(NETLIFY, {reply});
}

std::vector<SiteRequest> FakeSignalSite::requests() const {
    std::lock_guard lock(_impl->mutex);
    // Returns a copy, so callers read it without holding the lock.
    return _impl->log;
}

size_t FakeSignalSite::request_count() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->log.size();
}

bool FakeSignalSite::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_impl->mutex);
    // The predicate is checked first, so requests already logged count; returns false if the count
    // is not reached before the timeout.
    return _impl->arrived.wait_for(lock, timeout, [&] { return _impl->log.size() >= count; });
}

}  // namespace velmora::testing
