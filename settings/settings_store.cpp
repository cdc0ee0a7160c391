#include "settings/settings_store.h"
#include "settings/posix_file.h"

#include "core/utf8.h"

#include "settings/secret_protection.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The platform's text-file line end (CR LF on Windows).
constexpr std::string_view LINE_END = "\n";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr const char* SECRET_MEMBERS[] = {"api_key", "api_secret", "smtp_pass"};
constexpr mode_t PRIVATE_FOLDER = S_IRWXU;
constexpr mode_t PRIVATE_FILE = S_IRUSR | S_IWUSR;

using posix::Fd;
using posix::fail;

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (rc != 0) fail("cannot find the home folder", rc);
    if (!found || !found->pw_dir || !*found->pw_dir) throw std::runtime_error("cannot find the home folder");
    return found->pw_dir;
}

// The code point at `i`, moving `i` past it; text that is no valid UTF-8 throws.
char32_t next_code_point(std::string_view s, size_t& i) {
    char32_t cp = 0;
    const size_t len = utf8_decode(s, i, cp);
    if (len == 0) throw std::runtime_error("text is not valid UTF-8");
    i += len;
    return cp;
}

void append_u_escape(std::string& out, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

void append_indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void append_value(std::string& out, const Json& v, size_t depth) {
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        // inf and nan are not JSON: the reader would reject the whole file and every
        // setting with it, secrets included.
        const double d = v.get<double>();
        out += std::isfinite(d) ? real_text(d) : "null";
        return;
    }
    case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>());
        return;
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            out += LINE_END;
            append_indent(out, depth + 1);
            append_value(out, e, depth + 1);
        }
        out += LINE_END;
        append_indent(out, depth);
        out += ']';
        return;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += LINE_END;
            append_indent(out, depth + 1);
            try {
                append_string(out, key);
                out += ": ";
                append_value(out, e, depth + 1);
            } catch (const std::runtime_error& err) {
                // Name the member, never its value: it may be a secret.
                throw std::runtime_error("settings member \"" + key + "\": " + err.what());
            }
        }
        out += LINE_END;
        append_indent(out, depth);
        out += '}';
        return;
    }
    }
}

std::string read_whole_file(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open " + file.string(), errno);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + file.string(), errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

void write_whole_file(const fs::path& file, std::string_view text) {
    // A file left by a failed save may have any mode or owner, or be a link: start afresh.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + file.string(), errno);
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) fail("cannot create " + file.string(), errno);
    // Private to the user, as the settings in a Windows profile are; the umask has no say.
    if (::fchmod(fd.get(), PRIVATE_FILE) != 0) fail("cannot make " + file.string() + " private", errno);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + file.string(), errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Without this a power loss after the rename can leave an empty settings file, which
    // would load as defaults and lose every setting at the next save.
    if (::fsync(fd.get()) != 0) fail("cannot flush " + file.string(), errno);
    if (fd.close() != 0) fail("cannot close " + file.string(), errno);
}

// After a rename only a flushed folder is sure to name the new file after a power cut.
void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open " + folder.string(), errno);
    // EINVAL: a file system that cannot flush folders; there is nothing more to do.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("cannot flush " + folder.string(), errno);
}

// The UTC moment in a form fit for a file name: 20261217T021000Z.
std::string utc_file_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

SettingsStore::SettingsStore(const std::string& app_name, LogCallback log)
    : _base(home_folder() / ("." + app_name)), _path(_base / "settings.json"), _log(std::move(log)) {
    fs::create_directories(_base);
    if (!fs::is_directory(_base))
        throw std::runtime_error("cannot create the settings folder " + _base.string() + ": not a folder");
    // Nobody else may even list the settings; a folder that already has this mode is left
    // untouched, so an immutable one still loads.
    struct stat st {};
    if (::stat(_base.c_str(), &st) != 0) fail("cannot look at " + _base.string(), errno);
    if ((st.st_mode & 07777) != PRIVATE_FOLDER && ::chmod(_base.c_str(), PRIVATE_FOLDER) != 0)
        fail("cannot make the settings folder " + _base.string() + " private", errno);
}

std::optional<Json> SettingsStore::_read_value() const {
    Json value;
    try {
        std::string text = read_whole_file(_path);
        // Editors on Windows like to add a byte-order mark; the settings after it are fine.
        if (std::string_view(text).starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
        value = parse_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return value;
}

Json SettingsStore::load() const {
    // Outside the guard of the read: only a missing file means "no settings"; any other
    // failure of the test (such as no right to look into the folder) reaches the caller.
    if (!fs::exists(_path)) return Json::object();
    std::optional<Json> read = _read_value();
    if (!read) return Json::object();
    Json value = std::move(*read);
    if (!value.is_object()) return value;
    for (const char* name : SECRET_MEMBERS) {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        // A value without the mark was typed into the file by hand: taken as it is.
        if (!secrets::is_protected(text)) continue;
        // Sealed under another user's or machine's key, or damaged: only this member is lost.
        *it = secrets::unprotect(text, _base).value_or(std::string());
    }
    return value;
}

std::optional<fs::path> SettingsStore::_keep_unreadable() const {
    struct stat st {};
    if (::stat(_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot look at " + _path.string(), errno);
    }
    // A folder in the file's place holds no settings of anyone's; the replace fails on it.
    if (!S_ISREG(st.st_mode) || _read_value()) return std::nullopt;
    const std::string stem = _path.string() + ".unreadable-" + utc_file_stamp();
    fs::path kept = stem;
    for (int n = 2; ::lstat(kept.c_str(), &st) == 0; ++n) kept = stem + "-" + std::to_string(n);
    if (::rename(_path.c_str(), kept.c_str()) != 0) fail("cannot keep the unreadable " + _path.string(), errno);
    return kept;
}

void SettingsStore::save(const Settings& settings) const {
    Json record = settings_to_json(settings);
    // Sealed first, a secret that is not UTF-8 would slip past the writer's check and then
    // fail every later load: every text passes that check in the clear first.
    (void)settings_file_text(record);
    for (const char* name : SECRET_MEMBERS) {
        auto& member = record[name];
        const auto& clear = member.get_ref<const std::string&>();
        // An empty secret stays "": there is nothing to hide, and sealing it would need a key
        // file even for a user who never typed a secret.
        if (!clear.empty()) member = secrets::protect(clear, _base);
    }
    const std::string text = settings_file_text(record);
    fs::path tmp = _path;
    tmp.replace_extension(".tmp");
    write_whole_file(tmp, text);
    // A file that would not load is all the user has of the settings (mode 000, a half-synced
    // copy): it is kept, never replaced in silence.
    if (const auto kept = _keep_unreadable(); kept && _log)
        _log("⚠️ Settings illeggibili: il vecchio file resta come " + kept->string());
    if (::rename(tmp.c_str(), _path.c_str()) != 0) fail("cannot replace " + _path.string(), errno);
    sync_folder(_base);
}

std::string settings_file_text(const Json& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

}  // namespace velmora
