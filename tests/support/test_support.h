#pragma once
// Helpers every test suite may use: a temporary folder, throw-away TLS certificates made
// with the openssl command, and waiting on a condition with a deadline (never a bare sleep).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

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

// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs a shell command, returns its exit status; output goes to the test log.
int run_command(const std::string& cmd);

}  // namespace velmora::testing
