#pragma once
// Helpers every test suite may use: a temporary folder, throw-away TLS certificates made
// with the openssl command, and waiting on a condition with a deadline (never a bare sleep).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// A fresh folder under the system temp dir, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// Makes a folder read-only for this process, root included: mode 0500 and, where that does
// not stop the process (root), the file system's immutable flag. Undone at destruction.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    // Whether making a file in the folder now fails; false where the system allows neither way.
    bool holds() const;

private:
    std::filesystem::path _folder;
    std::filesystem::perms _old_perms;
    bool _immutable = false;
};

// A private CA and certificates it signed. `server_*` is valid for "localhost" and
// 127.0.0.1; `other_host_*` only for "wrong.example". Made once per test process.
struct TestPki {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
    std::string other_host_cert;
    std::string other_host_key;
    // A self-signed certificate for localhost that the CA above did not sign.
    std::string self_signed_cert;
    std::string self_signed_key;
};
const TestPki& test_pki();

// The local time zone (a TZ value such as "CET-1") for one test, so local times can be checked;
// the previous one comes back at destruction.
class LocalZone {
public:
    explicit LocalZone(const char* tz);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> _old;
};

// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs a shell command, returns its exit status; output goes to the test log.
int run_command(const std::string& cmd);

// The UTC time `seconds` from now as ISO 8601 text with "Z", e.g. "2026-12-17T01:00:00Z".
std::string iso_utc_in(int seconds);

// The whole content of a file, bytes unchanged; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// `open` `depth` times, then `inner`, then `close` `depth` times: JSON nested `depth` deep.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, size_t depth);

// The names (lower case) of the request headers a peer received that the caller put there:
// without those the HTTP client adds by itself (Host, Accept, and Content-Length and
// Content-Type on a POST) and the test server's own entries (REMOTE_ADDR, LOCAL_PORT, ...).
std::set<std::string> own_headers(const std::vector<std::pair<std::string, std::string>>& headers);
inline std::set<std::string> own_headers(const std::map<std::string, std::string>& headers) {
    return own_headers(std::vector<std::pair<std::string, std::string>>(headers.begin(), headers.end()));
}

// Collects log lines from any thread, in the order they were logged.
class LogSink {
public:
    void operator()(const std::string& line) {
        std::lock_guard lock(_m);
        _lines.push_back(line);
    }
    // A callable for the program's log callbacks; the sink must outlive it.
    std::function<void(const std::string&)> cb() {
        return [this](const std::string& line) { (*this)(line); };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(_m);
        return _lines;
    }
    // Lines without the exchange client's clock-sync notes, whose number depends on test order.
    std::vector<std::string> engine_lines() const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind("⏱️ Time sync", 0) != 0) out.push_back(l);
        return out;
    }
    size_t count_prefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lock(_m);
        _lines.clear();
    }

private:
    mutable std::mutex _m;
    std::vector<std::string> _lines;
};

}  // namespace velmora::testing
