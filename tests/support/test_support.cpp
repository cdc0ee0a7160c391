/*
 * Helpers shared by the tests: scoped changes to process state (TZ, a temporary folder, a folder
 * made unwritable) that are undone at destruction, shell and file helpers, and a set of test
 * certificates built once with the openssl command line. It also has small polling and string
 * utilities. Each scoped helper restores what it changed in its destructor, so it must outlive the
 * code that depends on the change.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

namespace fs = std::filesystem;

// Remembers the previous TZ, if any, so the destructor can restore or unset it. tzset makes the C
// library reread the zone.
LocalZone::LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) _old = old;
    setenv("TZ", tz, 1);
    tzset();
}

LocalZone::~LocalZone() {
    if (_old)
        setenv("TZ", _old->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TempDir::TempDir() {
    std::random_device rd;
    // Up to 100 random names are tried. create_directory returns false for a name that already
    // exists, so a collision just moves on to the next try.
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate)) {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // Every step reports through ec, so the destructor never throws.
    std::error_code ec;
    // Tests may leave read-only folders behind; give write access back before removing.
    for (auto it = fs::recursive_directory_iterator(_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

namespace {

// The immutable flag of a folder: set or cleared; false when the system refuses.
bool set_immutable(const fs::path& folder, bool on) {
    // The flag is read and changed through a descriptor of the folder itself. Setting the
    // immutable flag normally needs extra privilege, so a refusal just returns false.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(fs::path folder)
    : _folder(std::move(folder)), _old_perms(fs::status(_folder).permissions()) {
    // The folder is left with owner read and search only. If a write still succeeds, as it can for
    // a process that bypasses permission checks, the immutable flag is tried and remembered for
    // the destructor.
    fs::permissions(_folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (!holds()) _immutable = set_immutable(_folder, true);
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // The flag is cleared first because an immutable folder also refuses permission changes.
    if (_immutable) set_immutable(_folder, false);
    std::error_code ec;
    fs::permissions(_folder, _old_perms, ec);
}

bool ReadOnlyFolder::holds() const {
    const fs::path probe = _folder / ".write-probe";
    // O_EXCL forces a fresh create, so any failure to create counts as the folder holding.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

int run_command(const std::string& cmd) {
    // Returns -1 when no shell could run. Otherwise it returns the exit code, or 128 plus the
    // signal number when the shell was killed, so only 0 means success.
    const int rc = std::system(cmd.c_str());
    if (rc == -1) return -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

namespace {

void must(const std::string& cmd) {
    if (run_command(cmd) != 0) throw std::runtime_error("command failed: " + cmd);
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
}

TestPki make_pki() {
    // Kept for the whole process; removed by the OS's temp cleaning, not by us, since
    // servers in other tests may still be reading them at exit.
    static TempDir dir;
    const fs::path d = dir.path();
    const std::string q = "openssl ";
    const std::string quiet = " >/dev/null 2>&1";
    // EC keys: made in milliseconds, where RSA keys cost about a second per test process.
    auto p = [&](const char* n) { return (d / n).string(); };

    // Creates a self-signed CA valid for two days, using EC P-256 keys throughout.
    must(q + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Velmora-Test-CA -keyout " + p("ca.key") +
         " -out " + p("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
         quiet);

    auto leaf = [&](const std::string& name, const std::string& san) {
        write_file(d / (name + ".ext"), "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        must(q + "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + p((name + ".key").c_str()) +
             " -out " + p((name + ".csr").c_str()) + quiet);
        must(q + "x509 -req -days 2 -in " + p((name + ".csr").c_str()) + " -CA " + p("ca.pem") + " -CAkey " +
             p("ca.key") + " -CAcreateserial -out " + p((name + ".pem").c_str()) + " -extfile " +
             p((name + ".ext").c_str()) + quiet);
    };
    leaf("localhost", "DNS:localhost,IP:127.0.0.1");
    leaf("wrong", "DNS:wrong.example");
    must(q + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " + p("self.key") + " -out " +
         p("self.pem") + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + quiet);

    return TestPki{p("ca.pem"), p("localhost.pem"), p("localhost.key"), p("wrong.pem"),
                   p("wrong.key"), p("self.pem"),      p("self.key")};
}

}  // namespace

const TestPki& test_pki() {
    static std::once_flag once;
    static TestPki pki;
    // call_once builds the certificates once per process, even when several threads ask at the
    // same time.
    std::call_once(once, [] { pki = make_pki(); });
    return pki;
}

std::string iso_utc_in(int seconds) {
    // Returns the current time shifted by the given seconds, formatted as ISO 8601 UTC with a Z
    // suffix.
    const std::time_t t = std::time(nullptr) + seconds;
    std::tm g{};
    gmtime_r(&t, &g);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
    return buf;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // At the deadline the predicate gets one last check, so a condition met during the final
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close, size_t depth) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
}

std::set<std::string> own_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    static const std::set<std::string> added_by_others = {"host",        "accept",      "content-length",
                                                          "content-type", "remote_addr", "remote_port",
                                                          "local_addr",  "local_port"};
    std::set<std::string> out;
    // Header names are lowercased, and those in added_by_others are dropped, leaving only the
    // rest.
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!added_by_others.contains(lower)) out.insert(lower);
    }
    return out;
}

}  // namespace velmora::testing
