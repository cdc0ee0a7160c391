/*
 * Exercises SettingsStore against a throwaway HOME: the fixture points HOME at a fresh TempDir,
 * each store makes its private folder there, and the tests drive save and load while checking the
 * exact bytes and file modes on disk. Saves must give a fixed one-member-per-line layout,
 * ASCII-only escapes, shortest round-trip numbers, and secrets sealed through secret_protection
 * with a private key file. A save must replace the file through settings.tmp and leave the old
 * file on any failure. Loads must return an empty object for unreadable text, blank secrets that
 * do not authenticate, and never rewrite the file. A fork-and-kill test checks that neither
 * readers nor a killed writer ever see a torn file.
 */
#include "settings/settings_store.h"

#include "settings/secret_protection.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velmora::Json;
using velmora::Settings;
using velmora::SettingsStore;
using velmora::settings_file_text;
using velmora::settings_to_json;
using velmora::testing::TempDir;

namespace {

// App name handed to every store; the tests expect the store's folder to be HOME joined with "."
// plus this name, as folder() spells out.
constexpr const char* APP = "velmora_drivix";

using velmora::testing::read_file;

// Binary mode and truncation make the file hold exactly these bytes, so tests can plant byte-order
// marks, CR LF line ends and invalid UTF-8 unchanged.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Splits on '\n' and always keeps the final piece, even when it is empty: "a\nb" gives two lines
// and "a\n" gives "a" and "". A saved record therefore counts 19 lines: the opening brace, 17
// members and a closing brace with no newline after it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        // On the last piece nl is npos, so nl - start wraps to a huge count and substr takes the
        // rest of the text.
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

// The line of member `name` in a saved file, without indentation and trailing comma.
std::string member_line(const std::string& text, const std::string& name) {
    for (auto line : lines_of(text)) {
        // rfind at position 0 is a starts-with test. Requiring exactly two leading spaces matches
        // only top-level members, never deeper nested ones.
        if (line.rfind("  \"" + name + "\": ", 0) != 0) continue;
        line = line.substr(2);
        if (!line.empty() && line.back() == ',') line.pop_back();
        return line;
    }
    // Returns a marker rather than an empty string, so a failed comparison shows which member was
    // absent.
    return "<missing " + name + ">";
}

// Each byte is read as unsigned char so bytes from 0x80 up compare as large values rather than
// negative ones.
bool pure_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Every field away from its default; the secrets hold characters the file must escape.
Settings full_record() {
    // Starts from the defaults, so every assignment below moves a field away from the value the
    // defaults test expects.
    Settings s;
    s.api_key = "AKEW-leVCKH8no3OX5ZIXv6TuRYeJw4mAK4ubmb3QrOhbOKHy4meMup02m2Gf55";
    s.api_secret = "ASEKFJF-JysRridGYRbBnYIzD3FAt2Kqz4B5QVrP6r5FAwQeNpLW60HLlkttH5H6";
    s.symbol = "ETHUSDC";
    s.sl_pct = 1.25;
    // Kept as a computed sum because its shortest exact spelling is 0.30000000000000004, which the
    // round-trip test checks.
    s.tp_pct = 0.1 + 0.2;
    // Small enough that the shortest form switches to exponent notation, written as 1e-05.
    s.leverage = 0.00001;
    s.margin_mode = "cross";
    s.auto_borrow = false;
    s.auto_repay = false;
    s.email_enabled = true;
    s.email_provider = "custom";
    s.smtp_host = "mail.example.org";
    s.smtp_port = 587;
    s.smtp_secure = false;
    s.smtp_user = "trader@example.org";
    // Holds both a two-byte and a four-byte UTF-8 character, so the secret path must cope with
    // escapes as well as sealing.
    s.smtp_pass = "SMTPPASS-p\xC3\xA4ss\xF0\x9F\x98\x80-w0rd";
    s.mail_to = "ren\xC3\xA9@example.org";
    return s;
}

// Each test gets its own HOME under a TempDir; SetUp and TearDown save and restore the real one,
// so tests that repoint HOME mid-test never leak into later tests.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The optional tells HOME unset apart from HOME empty, so TearDown can bring back
        // whichever state it found.
        if (const char* h = std::getenv("HOME")) _old_home = h;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        if (_old_home)
            ::setenv("HOME", _old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // The folder and file paths the store is expected to use; the first test checks them against
    // base() and path().
    fs::path folder() const { return home.path() / ".velmora_drivix"; }
    fs::path file() const { return folder() / "settings.json"; }
    fs::path tmp_file() const { return folder() / "settings.tmp"; }

    // Built with the fixture before SetUp runs, and destroyed after TearDown has already restored
    // HOME.
    TempDir home;

private:
    std::optional<std::string> _old_home;
};

// The constructor makes the folder eagerly, but loading with no file yields an empty object and
// creates nothing.
TEST_F(SettingsStoreTest, FirstStartMakesTheFolderAndLoadsAnEmptyObject) {
    SettingsStore store(APP);
    EXPECT_EQ(store.base(), folder());
    EXPECT_EQ(store.path(), file());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(store.load(), Json::object());
    EXPECT_FALSE(fs::exists(file()));
    // A second store over the existing folder is fine.
    EXPECT_NO_THROW(SettingsStore{APP});
}

// HOME names a path that does not exist yet, so the constructor has to make every missing parent
// as well as the folder.
TEST_F(SettingsStoreTest, MakesMissingParentsOfTheFolder) {
    ::setenv("HOME", (home.path() / "a" / "b").c_str(), 1);
    SettingsStore store(APP);
    EXPECT_TRUE(fs::is_directory(home.path() / "a" / "b" / ".velmora_drivix"));
}

TEST_F(SettingsStoreTest, ConstructorThrowsWhenTheFolderCannotBeMade) {
    // A regular file sits where the folder belongs, so making the folder fails and the constructor
    // must throw.
    write_file(folder(), "a file where the folder belongs");
    EXPECT_ANY_THROW(SettingsStore{APP});

    // Here HOME itself is a regular file, so nothing can be made beneath it.
    write_file(home.path() / "plain", "");
    ::setenv("HOME", (home.path() / "plain").c_str(), 1);
    EXPECT_ANY_THROW(SettingsStore{APP});
}

// With HOME unset or empty, the store must take the home folder from the password entry of the
// effective user.
TEST_F(SettingsStoreTest, HomeFallsBackToThePasswordDatabase) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !fs::is_directory(pw->pw_dir)) GTEST_SKIP() << "no home folder in the password database";
    // The app name is used unchanged, so it can lead from the real home folder back into the
    // test folder: nothing is made in the real home.
    const fs::path real_home = fs::canonical(pw->pw_dir);
    std::string up;
    // Counts the components of the real home after the root. For /home/u that is two, giving
    // "../../".
    for (auto it = std::next(real_home.begin()); it != real_home.end(); ++it) up += "../";
    // The store prepends ".", which turns the leading "./" into one more "../", so one "../" is
    // dropped here. For /home/u and a test folder /tmp/x, app is "./../tmp/x/target", and the base
    // resolves to /home/u/../../tmp/x/target, that is /tmp/x/target.
    const std::string app = "./" + up.substr(3) + home.path().relative_path().string() + "/target";
    // Both an unset HOME and an empty HOME must trigger the fallback.
    for (const bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        SettingsStore store(app);
        // Compared against pw_dir as given, not the canonical form, because the store joins onto
        // the entry unchanged.
        EXPECT_EQ(store.base(), fs::path(pw->pw_dir) / ("." + app));
        EXPECT_TRUE(fs::is_directory(home.path() / "target"));
        // Removed so that the second round proves the store makes the folder again.
        fs::remove(home.path() / "target");
    }
}

// Pins the exact layout: two-space indent, member order, ".0" on whole reals, no trailing newline,
// and 19 lines in all.
TEST_F(SettingsStoreTest, DefaultsRecordIsWrittenAsNineteenExactLines) {
    SettingsStore store(APP);
    store.save(Settings{});
    const std::string expected = "{\n"
                                 "  \"api_key\": \"\",\n"
                                 "  \"api_secret\": \"\",\n"
                                 "  \"symbol\": \"BTCUSDC\",\n"
                                 "  \"sl_pct\": 0.8,\n"
                                 "  \"tp_pct\": 0.0,\n"
                                 "  \"leverage\": 9.0,\n"
                                 "  \"margin_mode\": \"isolated\",\n"
                                 "  \"auto_borrow\": true,\n"
                                 "  \"auto_repay\": true,\n"
                                 "  \"email_enabled\": false,\n"
                                 "  \"email_provider\": \"gmail\",\n"
                                 "  \"smtp_host\": \"\",\n"
                                 "  \"smtp_port\": 0,\n"
                                 "  \"smtp_secure\": true,\n"
                                 "  \"smtp_user\": \"\",\n"
                                 "  \"smtp_pass\": \"\",\n"
                                 "  \"mail_to\": \"\"\n"
                                 "}";
    EXPECT_EQ(read_file(file()), expected);
    // The temporary file must be gone, renamed over the target or removed, once save returns.
    EXPECT_FALSE(fs::exists(tmp_file()));
    // Empty secrets need no key.
    EXPECT_FALSE(fs::exists(folder() / velmora::secrets::KEY_FILE_NAME));
    // Load gives back exactly the JSON form of the record that was saved.
    EXPECT_EQ(store.load(), settings_to_json(Settings{}));
}

// Sealed secrets must leave no readable trace on disk, yet load must return them unchanged next to
// the clear fields.
TEST_F(SettingsStoreTest, FullRecordRoundTripsWithSecretsProtectedOnDisk) {
    SettingsStore store(APP);
    const Settings s = full_record();
    store.save(s);

    const Json loaded = store.load();
    EXPECT_EQ(loaded, settings_to_json(s));
    EXPECT_EQ(loaded.dump(), settings_to_json(s).dump());  // same member order too

    const std::string text = read_file(file());
    EXPECT_EQ(lines_of(text).size(), 19u);
    // ASCII only, although smtp_pass and mail_to contain non-ASCII characters.
    EXPECT_TRUE(pure_ascii(text));
    // Neither the clear value nor its escaped spelling, nor a telling piece of it, is on disk.
    for (const std::string& needle : {s.api_key, s.api_secret, s.smtp_pass, std::string("AKEY-"),
                                     std::string("ASECRET-"), std::string("SMTPPASS-"), std::string("p\\u00e4ss"),
                                     std::string("vmPUZE6mv9SD5VNH"), std::string("NhqPtmdSJYdKjVHj")}) {
        EXPECT_EQ(text.find(needle), std::string::npos) << needle;
    }
    for (const char* name : {"api_key", "api_secret", "smtp_pass"}) {
        SCOPED_TRACE(name);
        // Reads the raw file without the store, so it sees the sealed strings that is_protected
        // must recognise.
        const Json raw = Json::parse(text)[name];
        ASSERT_TRUE(raw.is_string());
        EXPECT_TRUE(velmora::secrets::is_protected(raw.get<std::string>()));
    }
    EXPECT_EQ(member_line(text, "mail_to"), "\"mail_to\": \"ren\\u00e9@example.org\"");
    EXPECT_EQ(member_line(text, "tp_pct"), "\"tp_pct\": 0.30000000000000004");
    EXPECT_EQ(member_line(text, "leverage"), "\"leverage\": 1e-05");
    EXPECT_EQ(member_line(text, "smtp_port"), "\"smtp_port\": 587");

    struct stat st {};
    ASSERT_EQ(::stat((folder() / velmora::secrets::KEY_FILE_NAME).c_str(), &st), 0);
    // The key file must have no group or other permission bits at all.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SettingsStoreTest, EscapesEveryCharacterOutsidePrintableAscii) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"ren\xC3\xA9", "ren\\u00e9"},
        {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
        {"\xF0\x90\x80\x80", "\\ud800\\udc00"},
        {"\xF4\x8F\xBF\xBF", "\\udbff\\udfff"},
        {"\xEF\xBF\xBF", "\\uffff"},
        {"\xC2\x80", "\\u0080"},
        {"\x7F", "\\u007f"},
        {"\x01\x1F", "\\u0001\\u001f"},
        {"q\"b\\s/", "q\\\"b\\\\s/"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\xE2\x82\xAC 5", "\\u20ac 5"},
    };
    SettingsStore store(APP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Settings s;
        // Only the mail_to line is compared on disk; smtp_user is checked on load alone.
        s.mail_to = c.text;
        s.smtp_user = c.text;
        store.save(s);
        const std::string text = read_file(file());
        EXPECT_TRUE(pure_ascii(text));
        EXPECT_EQ(member_line(text, "mail_to"), std::string("\"mail_to\": \"") + c.written + "\"");
        const Json loaded = store.load();
        EXPECT_EQ(loaded["mail_to"], c.text);
        EXPECT_EQ(loaded["smtp_user"], c.text);
    }
    // NUL is a character too.
    Settings s;
    // Built with an explicit length of 3, because a plain C string would stop at the NUL.
    s.mail_to = std::string("a\0b", 3);
    store.save(s);
    EXPECT_EQ(member_line(read_file(file()), "mail_to"), "\"mail_to\": \"a\\u0000b\"");
    EXPECT_EQ(store.load()["mail_to"], std::string("a\0b", 3));
}

// A save containing any byte sequence that is not valid UTF-8 must throw before writing anything,
// for clear and secret fields alike.
TEST_F(SettingsStoreTest, TextThatIsNotUtf8FailsTheSaveAndKeepsTheOldFile) {
    SettingsStore store(APP);
    store.save(full_record());
    const std::string before = read_file(file());
    // Byte sequences that are each invalid UTF-8; each is appended to a marker prefix in turn.
    const char* bad[] = {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"};
    // The secrets too: sealed, they would pass and then fail every later load.
    for (std::string Settings::*field : {&Settings::mail_to, &Settings::api_key, &Settings::api_secret,
                                         &Settings::smtp_pass, &Settings::symbol}) {
        for (const char* b : bad) {
            Settings s = full_record();
            s.*field = std::string("tell-tale-") + b;
            // The replace error handler lets the trace text be dumped at all, since a normal dump
            // of invalid UTF-8 would throw here.
            SCOPED_TRACE(settings_to_json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
            try {
                store.save(s);
                ADD_FAILURE() << "saved";
            } catch (const std::runtime_error& e) {
                // The message must name the problem but must not echo the field's content; the
                // "tell-tale" prefix makes an echo easy to detect.
                EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("tell-tale"), std::string::npos) << e.what();
            }
            EXPECT_EQ(read_file(file()), before);
            EXPECT_FALSE(fs::exists(tmp_file()));  // refused before anything is written
        }
    }
    // A first save that fails so makes no key file either.
    ::setenv("HOME", (home.path() / "fresh").c_str(), 1);
    SettingsStore fresh(APP);
    Settings s;
    s.api_secret = "\xFF";
    EXPECT_THROW(fresh.save(s), std::runtime_error);
    EXPECT_FALSE(fs::exists(fresh.base() / velmora::secrets::KEY_FILE_NAME));
}

// lstat reports a symbolic link's own mode, not its target's. It returns 0 on failure, so S_ISREG
// and the mode checks fail instead of passing.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Sets the process's umask for one scope.
class Umask {
public:
    // umask returns the previous mask, which the destructor puts back when the scope ends.
    explicit Umask(mode_t m) : _old(::umask(m)) {}
    ~Umask() { ::umask(_old); }

private:
    mode_t _old;
};

// The folder must end 0700 and the settings file 0600 whatever umask is set or whatever stood
// there before. Umask 0 would leave files open, and umask 0277 would strip the owner's own write
// bit, so the store cannot rely on the creation mode alone.
TEST_F(SettingsStoreTest, FolderAndFilesArePrivateWhateverWasThereBefore) {
    struct Case {
        const char* name;
        mode_t umask;
        std::function<void(const fs::path& folder)> before;  // made before the store
    } cases[] = {
        {"first start", 022, [](const fs::path&) {}},
        {"first start, umask 0", 0, [](const fs::path&) {}},
        {"first start, umask 0277", 0277, [](const fs::path&) {}},
        {"open folder", 022, [](const fs::path& f) { fs::create_directories(f); fs::permissions(f, fs::perms::all); }},
        {"stale temp file 0644", 022,
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f / "settings.tmp", "stale");
             ::chmod((f / "settings.tmp").c_str(), 0644);
         }},
        {"stale temp file 0444", 0,
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f / "settings.tmp", "stale");
             ::chmod((f / "settings.tmp").c_str(), 0444);
         }},
        {"stale temp file is a link", 022,
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f.parent_path() / "elsewhere", "not the settings");
             fs::create_symlink(f.parent_path() / "elsewhere", f / "settings.tmp");
         }},
        {"old settings file 0644", 022,
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f / "settings.json", "{}");
             ::chmod((f / "settings.json").c_str(), 0644);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own HOME, so no case inherits another's folder, key or temporary
        // file.
        const fs::path case_home = home.path() / ("case" + std::to_string(n++));
        const fs::path f = case_home / ".velmora_drivix";
        fs::create_directories(case_home);
        ::setenv("HOME", case_home.c_str(), 1);
        c.before(f);
        // Applied after the setup lambda runs, so only the store's own creations see the case's
        // umask.
        Umask scoped(c.umask);
        SettingsStore store(APP);
        // Checked straight after construction, so a pre-existing open folder must already be
        // tightened by the constructor.
        EXPECT_EQ(mode_of(f) & 07777, 0700u);
        store.save(full_record());
        // In the link case the temporary path was a link; the result must still be a regular file,
        // not a link.
        EXPECT_TRUE(S_ISREG(mode_of(f / "settings.json")));
        EXPECT_EQ(mode_of(f / "settings.json") & 07777, 0600u);
        EXPECT_EQ(mode_of(f / velmora::secrets::KEY_FILE_NAME) & 077, 0u);
        EXPECT_FALSE(fs::exists(f / "settings.tmp"));
        EXPECT_EQ(mode_of(f) & 07777, 0700u);
        EXPECT_EQ(store.load(), settings_to_json(full_record()));
        // Only the link case makes this file, and its content must come through the save
        // untouched.
        if (fs::exists(case_home / "elsewhere")) {
            EXPECT_EQ(read_file(case_home / "elsewhere"), "not the settings");
        }
    }
}

// Each real is written in its shortest form that reads back to the same double: 0.0001 stays
// plain, while 0.00001 and 1e16 switch to exponents, and the largest finite double must still
// round-trip.
TEST_F(SettingsStoreTest, WritesNumbersInTheirShortestForm) {
    struct Case {
        double v;
        const char* written;
    } cases[] = {
        {0.8, "0.8"},       {9.0, "9.0"},         {0.0, "0.0"},       {-0.0, "-0.0"},
        {-2.0, "-2.0"},     {0.00001, "1e-05"},   {0.0001, "0.0001"}, {1e16, "1e+16"},
        {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    SettingsStore store(APP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Settings s;
        s.sl_pct = c.v;
        store.save(s);
        EXPECT_EQ(member_line(read_file(file()), "sl_pct"), std::string("\"sl_pct\": ") + c.written);
        const Json loaded = store.load()["sl_pct"];
        ASSERT_TRUE(loaded.is_number_float());
        // This equality cannot tell -0.0 from 0.0, so the signbit check after it does that.
        EXPECT_EQ(loaded.get<double>(), c.v);
        EXPECT_EQ(std::signbit(loaded.get<double>()), std::signbit(c.v));
    }
    Settings s;
    // A negative integer port stays an integer on disk and on load, with no ".0" added.
    s.smtp_port = -465;
    store.save(s);
    EXPECT_EQ(member_line(read_file(file()), "smtp_port"), "\"smtp_port\": -465");
    EXPECT_TRUE(store.load()["smtp_port"].is_number_integer());
}

// Infinity and NaN have no JSON spelling. They must be written so that the file still parses, come
// back as null, and leave every other member, secrets included, loading normally.
TEST_F(SettingsStoreTest, NonFiniteRealsAreWrittenSoTheFileStillLoads) {
    SettingsStore store(APP);
    Settings s = full_record();
    s.sl_pct = std::numeric_limits<double>::infinity();
    s.tp_pct = -std::numeric_limits<double>::infinity();
    s.leverage = std::nan("");
    store.save(s);
    const Json loaded = store.load();
    EXPECT_TRUE(loaded["sl_pct"].is_null());
    EXPECT_TRUE(loaded["tp_pct"].is_null());
    EXPECT_TRUE(loaded["leverage"].is_null());
    EXPECT_EQ(loaded["api_secret"], s.api_secret);
    EXPECT_EQ(loaded["mail_to"], s.mail_to);
}

// settings_file_text lays out any JSON value: empty containers stay compact as {} and [], nesting
// adds two spaces per level, and the text must parse back to an equal value.
TEST(SettingsFileText, LaysOutEveryKindOfValue) {
    EXPECT_EQ(settings_file_text(Json::object()), "{}");
    EXPECT_EQ(settings_file_text(Json::array()), "[]");
    const Json nested = Json::parse(R"({"a": [1, {"b": null}, []], "c": {}, "d": {"e": 2.5}})");
    EXPECT_EQ(settings_file_text(nested), "{\n"
                                          "  \"a\": [\n"
                                          "    1,\n"
                                          "    {\n"
                                          "      \"b\": null\n"
                                          "    },\n"
                                          "    []\n"
                                          "  ],\n"
                                          "  \"c\": {},\n"
                                          "  \"d\": {\n"
                                          "    \"e\": 2.5\n"
                                          "  }\n"
                                          "}");
    EXPECT_EQ(Json::parse(settings_file_text(nested)), nested);
    EXPECT_EQ(settings_file_text(Json("caf\xC3\xA9")), "\"caf\\u00e9\"");
    // The largest unsigned 64-bit value must be printed exactly, not through a double.
    EXPECT_EQ(settings_file_text(Json(18446744073709551615ull)), "18446744073709551615");
    try {
        // The error message names the offending member but never its content.
        settings_file_text(Json{{"smtp_pass", "secret\xFF"}});
        ADD_FAILURE() << "invalid UTF-8 was written";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("smtp_pass"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
}

// Any text that is not one complete strict JSON value loads as an empty object, including trailing
// junk, two values, comments, invalid UTF-8 or excessive depth. Any value that does parse is
// returned as it is, even a non-object. A leading byte-order mark is skipped and CR LF line ends
// are accepted.
TEST_F(SettingsStoreTest, LoadsWhatTheFileHoldsOrAnEmptyObject) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        Json expected;
    } cases[] = {
        {"empty file", "", Json::object()},
        {"only a brace", "{", Json::object()},
        {"not JSON", "symbol=BTCUSDC", Json::object()},
        {"trailing junk", "{\"symbol\": \"X\"} x", Json::object()},
        {"two values", "{} {}", Json::object()},
        {"not UTF-8 in a text", "{\"mail_to\": \"\xFF\"}", Json::object()},
        {"comment", "{\"a\": 1 /* c */}", Json::object()},
        {"array", "[1, \"two\"]", Json::parse("[1, \"two\"]")},
        {"number", "42", Json(42)},
        {"text", "\"hello\"", Json("hello")},
        {"true", "true", Json(true)},
        {"null", "null", Json(nullptr)},
        {"empty object", "{}", Json::object()},
        {"byte-order mark", bom + "{\"symbol\": \"ETHUSDC\", \"sl_pct\": 2.5}",
         Json::parse("{\"symbol\": \"ETHUSDC\", \"sl_pct\": 2.5}")},
        {"byte-order mark and array", bom + "[1]", Json::parse("[1]")},
        {"byte-order mark alone", bom, Json::object()},
        {"CR LF lines", "{\r\n  \"symbol\": \"X\"\r\n}\r\n", Json::parse("{\"symbol\": \"X\"}")},
        // Deeper than any reader in the program takes: printing it would overflow the stack.
        {"nested 30000 deep", "{\"symbol\": " + std::string(30000, '[') + std::string(30000, ']') + "}",
         Json::object()},
    };
    SettingsStore store(APP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is reused for every case, so each write fully replaces the previous case's
        // text.
        write_file(file(), c.text);
        EXPECT_EQ(store.load(), c.expected);
        EXPECT_EQ(read_file(file()), c.text);  // loading never rewrites the file
    }
}

// A hand-edited file with a byte-order mark and a clear key must load. The next save must drop the
// mark and seal the key.
TEST_F(SettingsStoreTest, ByteOrderMarkedFileKeepsItsSettingsAcrossTheNextSave) {
    SettingsStore store(APP);
    write_file(file(), "\xEF\xBB\xBF{\"api_key\": \"hand-typed-key\", \"symbol\": \"SOLUSDC\", \"sl_pct\": 3.0}");
    Json loaded = store.load();
    ASSERT_TRUE(loaded.is_object());
    EXPECT_EQ(loaded["api_key"], "hand-typed-key");
    EXPECT_EQ(loaded["symbol"], "SOLUSDC");

    Settings s;
    s.api_key = loaded["api_key"].get<std::string>();
    s.symbol = loaded["symbol"].get<std::string>();
    s.sl_pct = loaded["sl_pct"].get<double>();
    store.save(s);
    const std::string text = read_file(file());
    EXPECT_EQ(text.rfind("{\n", 0), 0u);  // written back without the mark
    EXPECT_EQ(text.find("hand-typed-key"), std::string::npos);
    EXPECT_EQ(store.load(), settings_to_json(s));
}

// Load turns an unreadable path into an empty object rather than throwing, whereas save over the
// same path throws, as a later test shows.
TEST_F(SettingsStoreTest, UnreadableSettingsFileLoadsAsEmpty) {
    SettingsStore store(APP);
    fs::create_directory(file());  // a folder cannot be read as a file, even by root
    EXPECT_EQ(store.load(), Json::object());
}

// The kept copies of unreadable files in the settings folder, by name.
std::vector<std::string> kept_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("settings.json.unreadable-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Before a save replaces a file that would not load, the file is copied beside it under a suffixed
// name, and one warning line naming the copy is logged. A file that loads, object or list, is
// replaced without a copy or a log line.
TEST_F(SettingsStoreTest, FileThatWouldNotLoadIsKeptBesideBeforeTheSaveReplacesIt) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    } cases[] = {
        {"not JSON", "symbol=BTCUSDC", true},
        {"torn by a half sync", "{\n  \"api_key\": \"velmora-protected:v1:AAAA", true},
        {"not UTF-8", "{\"mail_to\": \"\xFF\"}", true},
        {"empty", "", true},
        {"byte-order mark and junk", bom + "{,}", true},
        {"a record", "{\"symbol\": \"ETHUSDC\"}", false},
        {"a record after a byte-order mark", bom + "{}", false},
        {"a list", "[1]", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("HOME", (home.path() / ("case" + std::to_string(n++))).c_str(), 1);
        velmora::testing::LogSink log;
        // The log callback lets the test capture exactly what the store reports.
        SettingsStore store(APP, log.cb());
        write_file(store.path(), c.text);
        store.save(full_record());
        EXPECT_EQ(store.load(), settings_to_json(full_record()));
        const auto kept = kept_files(store.base());
        if (!c.kept) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        // The suffix is eight digits, 'T', six digits and 'Z'.
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(settings\.json\.unreadable-\d{8}T\d{6}Z)"))) << kept[0];
        EXPECT_EQ(read_file(store.base() / kept[0]), c.text);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"⚠️ Settings illeggibili: il vecchio file resta come " +
                                                        (store.base() / kept[0]).string()});
        // Only a file that would not load is kept: the next save just replaces.
        store.save(Settings{});
        EXPECT_EQ(kept_files(store.base()).size(), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// Three unreadable files are saved over back to back, so their kept names must not collide and
// every text must survive.
TEST_F(SettingsStoreTest, KeptFilesNeverReplaceEachOther) {
    SettingsStore store(APP);
    for (const char* text : {"first", "second", "third"}) {
        write_file(file(), text);
        store.save(Settings{});
    }
    const auto kept = kept_files(folder());
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& name : kept) texts.push_back(read_file(folder() / name));
    // Sorted because the name order need not match the order of writing.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

// A folder at the file's path makes the save throw; the folder is neither replaced nor copied
// aside as unreadable.
TEST_F(SettingsStoreTest, FolderInPlaceOfTheFileIsNeitherKeptNorReplaced) {
    SettingsStore store(APP);
    fs::create_directory(file());
    EXPECT_ANY_THROW(store.save(full_record()));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(kept_files(folder()).empty());
}

TEST_F(SettingsStoreTest, ReadOnlyFolderFailsTheSaveAndKeepsTheOldFile) {
    SettingsStore store(APP);
    store.save(full_record());
    const std::string before = read_file(file());
    // The helper tries to make the folder unwritable for this process; when it cannot, the test is
    // skipped rather than failed.
    velmora::testing::ReadOnlyFolder read_only(folder());
    if (!read_only.holds()) GTEST_SKIP() << "this system cannot make a folder read-only for this process";
    Settings next = full_record();
    next.symbol = "DOGEUSDC";
    EXPECT_ANY_THROW(store.save(next));
    EXPECT_EQ(read_file(file()), before);
}

// A link pointing to itself makes the existence test throw; load passes that error on instead of
// treating it as "no file".
TEST_F(SettingsStoreTest, FailingExistenceTestReachesTheCaller) {
    SettingsStore store(APP);
    fs::create_symlink("settings.json", file());  // a loop: neither missing nor present
    EXPECT_THROW(store.load(), fs::filesystem_error);
}

// Secrets typed in clear are returned as they stand. The next save seals them, so none of the
// clear text stays in the file.
TEST_F(SettingsStoreTest, HandTypedClearSecretsLoadAsTheyStandAndAreProtectedAtTheNextSave) {
    SettingsStore store(APP);
    write_file(file(), R"({"api_key": "clear-key-123", "api_secret": "clear-secret-456", "smtp_pass": "clear-pass-789",)"
                       R"( "symbol": "BNBUSDC"})");
    const Json loaded = store.load();
    EXPECT_EQ(loaded, Json::parse(R"({"api_key": "clear-key-123", "api_secret": "clear-secret-456",)"
                                  R"( "smtp_pass": "clear-pass-789", "symbol": "BNBUSDC"})"));

    Settings s;
    s.api_key = "clear-key-123";
    s.api_secret = "clear-secret-456";
    s.smtp_pass = "clear-pass-789";
    store.save(s);
    const std::string text = read_file(file());
    for (const char* clear : {"clear-key-123", "clear-secret-456", "clear-pass-789"})
        EXPECT_EQ(text.find(clear), std::string::npos) << clear;
    EXPECT_EQ(store.load(), settings_to_json(s));
}

// Load returns whatever members the file holds, in file order, including unknown ones and wrongly
// typed ones such as a numeric api_key. Save writes only the 17 record members in fixed order.
TEST_F(SettingsStoreTest, ForeignOrExtraMembersLoadAsTheyAreAndSaveWritesOnlyTheRecord) {
    SettingsStore store(APP);
    const std::string text = R"({"mail_to": "a@b.c", "extra": [1, 2], "symbol": "XRPUSDC", "api_key": 5})";
    write_file(file(), text);
    const Json loaded = store.load();
    EXPECT_EQ(loaded.dump(), Json::parse(text).dump());  // same members, same order

    store.save(Settings{});
    const Json saved = Json::parse(read_file(file()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "api_secret", "symbol", "sl_pct", "tp_pct", "leverage",
                                              "margin_mode", "auto_borrow", "auto_repay", "email_enabled",
                                              "email_provider", "smtp_host", "smtp_port", "smtp_secure", "smtp_user",
                                              "smtp_pass", "mail_to"}));
}

// Sealed values from another folder's key fail to authenticate here and load as empty strings,
// while the clear members load as saved.
TEST_F(SettingsStoreTest, SecretThatDoesNotAuthenticateLoadsAsEmptyAndTheRestLoads) {
    const Settings s = full_record();
    TempDir other_home;
    ::setenv("HOME", other_home.path().c_str(), 1);
    // A temporary store saves under the other HOME, creating that folder's own key, and is
    // destroyed at the end of the statement.
    SettingsStore(APP).save(s);
    const std::string foreign = read_file(other_home.path() / ".velmora_drivix" / "settings.json");
    ::setenv("HOME", home.path().c_str(), 1);

    SettingsStore store(APP);
    Settings mine;
    mine.api_key = "this user's own key";
    // Saving a non-empty secret creates this folder's own key, which differs from the other
    // folder's.
    store.save(mine);  // this folder now has a key of its own

    Json expected = settings_to_json(s);
    expected["api_key"] = "";
    expected["api_secret"] = "";
    expected["smtp_pass"] = "";

    write_file(file(), foreign);
    EXPECT_EQ(store.load(), expected);

    // Without any key file the same holds.
    fs::remove(folder() / velmora::secrets::KEY_FILE_NAME);
    EXPECT_EQ(store.load(), expected);
    EXPECT_FALSE(fs::exists(folder() / velmora::secrets::KEY_FILE_NAME));
}

TEST_F(SettingsStoreTest, DamagedSecretLoadsAsEmptyAndTheOtherSecretsStay) {
    SettingsStore store(APP);
    const Settings s = full_record();
    store.save(s);
    Json raw = Json::parse(read_file(file()));
    std::string sealed = raw["api_secret"].get<std::string>();
    // Changes one character a little past the middle of the sealed text; swapping between 'A' and
    // 'B' guarantees the character really changes.
    sealed[sealed.size() / 2 + 10] = sealed[sealed.size() / 2 + 10] == 'A' ? 'B' : 'A';
    raw["api_secret"] = sealed;
    // Rewritten with a different layout; load must not depend on the store's own line layout.
    write_file(file(), raw.dump(2));

    Json expected = settings_to_json(s);
    expected["api_secret"] = "";
    EXPECT_EQ(store.load(), expected);
}

// A large stale temporary file must not affect load. The next save must overwrite it completely,
// so none of its '#' filler reaches the settings file.
TEST_F(SettingsStoreTest, StaleTempFileNeitherDisturbsLoadNorSurvivesTheNextSave) {
    SettingsStore store(APP);
    const Settings s = full_record();
    store.save(s);
    write_file(tmp_file(), std::string(100000, '#') + "stale half-written settings");
    EXPECT_EQ(store.load(), settings_to_json(s));

    Settings next = s;
    next.symbol = "ADAUSDC";
    store.save(next);
    EXPECT_FALSE(fs::exists(tmp_file()));
    EXPECT_EQ(store.load(), settings_to_json(next));
    EXPECT_EQ(read_file(file()).find('#'), std::string::npos);
}

TEST_F(SettingsStoreTest, FailedSaveThrowsAndLeavesTheOldFile) {
    SettingsStore store(APP);
    const Settings old = full_record();
    store.save(old);
    const std::string before = read_file(file());
    Settings next = old;
    next.symbol = "DOGEUSDC";

    {
        SCOPED_TRACE("the temporary file cannot be written");
        // A folder at the temporary path makes opening it fail.
        fs::create_directory(tmp_file());  // fails for root too, unlike permission bits
        EXPECT_ANY_THROW(store.save(next));
        EXPECT_EQ(read_file(file()), before);
        EXPECT_EQ(store.load(), settings_to_json(old));
        // Removed so that the next block starts from a folder without the obstacle.
        fs::remove(tmp_file());
    }
    {
        SCOPED_TRACE("the key file is damaged: nothing is written at all");
        // A key file that cannot be used must stop the save before even the temporary file is
        // written.
        write_file(folder() / velmora::secrets::KEY_FILE_NAME, "broken");
        EXPECT_THROW(store.save(next), std::runtime_error);
        EXPECT_EQ(read_file(file()), before);
        EXPECT_FALSE(fs::exists(tmp_file()));
    }
}

// A non-empty folder at the target makes only the final rename fail, after the temporary file is
// written; that leftover file must hold sealed secrets only.
TEST_F(SettingsStoreTest, FailedReplaceLeavesNoClearSecretInTheTempFile) {
    SettingsStore store(APP);
    fs::create_directories(file() / "occupied");  // the rename over a non-empty folder fails
    const Settings s = full_record();
    EXPECT_ANY_THROW(store.save(s));
    ASSERT_TRUE(fs::is_regular_file(tmp_file()));
    const std::string text = read_file(tmp_file());
    for (const auto& clear : {s.api_key, s.api_secret, s.smtp_pass})
        EXPECT_EQ(text.find(clear), std::string::npos) << clear;
    EXPECT_TRUE(fs::is_directory(file() / "occupied"));
}

// Whole as the store writes it: a torn or emptied file fails this.
bool whole_file(const std::string& text) {
    return text.rfind("{\n", 0) == 0 && text.size() > 3 && text.compare(text.size() - 2, 2, "\n}") == 0 &&
           lines_of(text).size() == 19;
}

// A reader never sees a torn file, and a save killed at any moment leaves the old record or
// the new one, whole.
TEST_F(SettingsStoreTest, KillDuringRepeatedSavesNeverLeavesAPartialFile) {
    // Children alternate saving b and a and send one byte per finished save. The parent waits for
    // one or two saves, reads the file a random number of times, then kills the child; the seed is
    // traced so a failing run can be repeated.
    SettingsStore store(APP);
    // Long writes widen the window for a torn file; equal lengths make a kill as likely to land
    // in the middle of either save.
    Settings a = full_record();
    a.mail_to = std::string(20000, 'n');
    Settings b = full_record();
    b.symbol = "BTCUSDT";
    b.mail_to = std::string(20000, 'm');
    store.save(a);                        // the key exists before the children start
    const Json ja = settings_to_json(a);
    const Json jb = settings_to_json(b);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int saw_b = 0;
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        int ticks[2];
        ASSERT_EQ(::pipe(ticks), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves only through _exit: 2 when the pipe write fails, 3 when a save throws.
        // Either ends it on its own, which the parent reports as a failure.
        if (pid == 0) {
            ::close(ticks[0]);
            try {
                SettingsStore child(APP);
                for (unsigned i = 0;; ++i) {
                    // i starts at 0, so the first save writes b, and the file already holds b once
                    // the first byte arrives.
                    child.save(i % 2 ? a : b);
                    if (::write(ticks[1], "s", 1) != 1) ::_exit(2);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(ticks[1]);
        // Let a save or two finish, then read along for a random while and strike.
        const int saves = std::uniform_int_distribution<int>(1, 2)(rng);
        char c;
        // Blocks until the child has finished the chosen number of saves.
        for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(ticks[0], &c, 1), 1);
        const int reads = std::uniform_int_distribution<int>(0, 80)(rng);
        int torn = 0;
        // Each read that does not look whole counts as a torn view seen by a reader during the
        // child's saves.
        for (int i = 0; i < reads; ++i) torn += !whole_file(read_file(file()));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(ticks[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
        EXPECT_EQ(torn, 0) << "a reader saw a torn file";

        const std::string text = read_file(file());
        // After the kill, the file on disk must still be a whole record.
        ASSERT_TRUE(whole_file(text)) << text.substr(0, 200);
        const Json loaded = store.load();
        ASSERT_TRUE(loaded == ja || loaded == jb) << text.substr(0, 200);
        // Counts rounds that end on b, so the final check can show that the kills landed at
        // different points of the loop.
        saw_b += loaded == jb;
    }
    // The kills did land at different points of the loop.
    EXPECT_GT(saw_b, 0);
}

}  // namespace
