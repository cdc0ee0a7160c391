#include "app/app_internal.h"
#include "app/fatal.h"
#include "app/log_file.h"
#include "app/theme.h"
#include "core/log.h"
#include "core/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

using velmora::testing::read_file;

// Runs each test inside a fresh working directory, where both log files go.
class InTempCwd : public ::testing::Test {
protected:
    void SetUp() override {
        _old = fs::current_path();
        fs::current_path(_dir.path());
    }
    void TearDown() override { fs::current_path(_old); }
    testing::TempDir _dir;
    fs::path _old;
};

TEST(LogLine, LocalTimeStampBlankMessageLineFeed) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(format_log_line(t, "✅ Settings saved (local)."), "2024-05-01 14:03:07 ✅ Settings saved (local).\n");
    EXPECT_EQ(format_log_line(t, ""), "2024-05-01 14:03:07 \n");
}

using LogFileTest = InTempCwd;

TEST_F(LogFileTest, AppendsUtf8LinesAndKeepsInnerLineFeeds) {
    LogFile log(LOG_FILE);
    log.append("📡 SignalPoller ON — x");
    log.append("two\nlines");
    const std::string text = read_file(LOG_FILE);
    const std::regex want(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} 📡 SignalPoller ON — x\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} two\nlines\n$");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// The one log channel: every message of every thread goes through it to the view's queue and
// the file. An exchange error body must not add a line that looks like the program's own.
TEST_F(LogFileTest, TheChannelKeepsOutsideTextOnOneShortLineAndOwnLinesByteForByte) {
    App::Shared channel;
    const std::string own = "✅ OPEN OK — side=BUY orderId=424242";
    const std::string forged = "❌ TRADE ERROR: HTTP 400 /sapi/v1/margin/order -> {\"code\":-1013,\"msg\":\"x\"}\n" +
                               std::string("2026-12-17 02:10:00 ") + own + "\r\x1b[2K\xff";
    const std::string escaped = "❌ TRADE ERROR: HTTP 400 /sapi/v1/margin/order -> {\"code\":-1013,\"msg\":\"x\"}\\n" +
                                std::string("2026-12-17 02:10:00 ") + own + "\\r\\x1b[2K\\xff";
    // A reply body of a megabyte, cut once: the same text in the view's queue and the file.
    const std::string body = "❌ TRADE ERROR: HTTP 400 /sapi/v1/margin/order -> " + std::string(1 << 20, 'x');
    const std::string cut = one_line(body, LOG_LINE_MAX_BYTES);
    ASSERT_LE(cut.size(), LOG_LINE_MAX_BYTES);
    channel.log(own);
    channel.log(forged);
    channel.log(body);
    EXPECT_EQ(channel.log_q.try_pop(), own);
    EXPECT_EQ(channel.log_q.try_pop(), escaped);
    EXPECT_EQ(channel.log_q.try_pop(), cut);

    std::istringstream in(read_file(LOG_FILE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::string("2024-05-01 14:03:07 ").size()));
    EXPECT_EQ(lines, (std::vector<std::string>{own, escaped, cut}));
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
    LogFile log(LOG_FILE);
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i) log.append("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    std::istringstream in(read_file(LOG_FILE));
    const std::regex line_re("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} thread \\d message \\d+$");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    EXPECT_EQ(lines, kThreads * kEach);
}

TEST_F(LogFileTest, UnwritableFileIsIgnoredAndRetriedNextTime) {
    fs::create_directory(LOG_FILE);  // a folder where the file should be: opening fails
    LogFile log(LOG_FILE);
    EXPECT_NO_THROW(log.append("lost"));
    fs::remove(LOG_FILE);
    log.append("kept");
    const std::string text = read_file(LOG_FILE);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find(" kept\n"), std::string::npos);
}

TEST(FatalTexts, Messages) {
    EXPECT_EQ(fatal_error_message("boom"), "GUI startup error.\n\nSee VelmoraDrivix_fatal.log\n\nboom");
    const std::string m = toolkit_missing_message("no display name and no $DISPLAY environment variable");
    // Three paragraphs; the middle one carries the failure's text.
    const auto p1 = m.find("\n\n");
    const auto p2 = m.find("\n\n", p1 + 2);
    ASSERT_NE(p2, std::string::npos);
    EXPECT_EQ(m.find("\n\n", p2 + 2), std::string::npos);
    EXPECT_EQ(m.substr(p1 + 2, p2 - p1 - 2), "Details: no display name and no $DISPLAY environment variable");
    EXPECT_NE(m.substr(p2 + 2).find("Tcl/Tk"), std::string::npos);

    const std::string report = error_report(std::invalid_argument("bad value"), "the event loop");
    EXPECT_NE(report.find("std::invalid_argument: bad value\n"), std::string::npos);
    EXPECT_EQ(report.back(), '\n');
}

// Tk is installed but has no display: the message says so and names the variable that picks
// the display, as the program found it. Advice to install Tcl/Tk would send the user astray.
TEST(FatalTexts, NoDisplayNamesTheDisplayVariable) {
    struct Case {
        const char* name;
        const char* display;  // nullptr: unset
        std::string details;
        std::string where;  // the last paragraph's first sentence
    } cases[] = {
        {"unset", nullptr, "no display name and no $DISPLAY environment variable",
         "The DISPLAY environment variable is not set."},
        {"empty", "", "couldn't connect to display \"\"", "The DISPLAY environment variable is set but empty."},
        {"a display that does not answer", ":99", "couldn't connect to display \":99\"",
         "The DISPLAY environment variable is \":99\"."},
        {"a line break in the value", "a\nb:0", "couldn't connect to display \"a\nb:0\"",
         "The DISPLAY environment variable is \"a\\nb:0\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = no_display_message(c.details, c.display);
        const auto p1 = m.find("\n\n");
        const auto p2 = m.find("\n\n", p1 + 2);
        ASSERT_NE(p2, std::string::npos) << m;
        EXPECT_EQ(m.substr(0, p1), "No X display could be opened, so the window cannot be shown.");
        EXPECT_EQ(m.substr(p1 + 2, p2 - p1 - 2), "Details: " + c.details);
        const std::string last = m.substr(p2 + 2);
        EXPECT_EQ(last.rfind(c.where + " ", 0), 0u) << last;
        EXPECT_EQ(last.find('\n'), std::string::npos) << last;  // _fatal ends the line
        EXPECT_EQ(m.find("install"), std::string::npos) << m;
        EXPECT_EQ(m.find("Tcl/Tk"), std::string::npos) << m;
    }
}

using FatalLogTest = InTempCwd;

TEST_F(FatalLogTest, EntriesAccumulateOldestFirst) {
    append_fatal_report(error_report(std::runtime_error("first"), "the main window's construction"));
    ::testing::internal::CaptureStderr();
    _fatal("second\n\nmessage");
    // Standard error gets the same message, its last line ended too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Velmora Drivix: second\n\nmessage\n");
    const std::string text = read_file(FATAL_LOG_FILE);
    EXPECT_EQ(text,
              "Error in the main window's construction:\nstd::runtime_error: first\n\n"
              "second\n\nmessage\n");
}

TEST_F(FatalLogTest, UnwritableFatalLogChangesNothingElse) {
    fs::create_directory(FATAL_LOG_FILE);
    EXPECT_NO_THROW(_fatal("x"));
    EXPECT_NO_THROW(append_fatal_report("y"));
    EXPECT_TRUE(fs::is_directory(FATAL_LOG_FILE));
}

}  // namespace
}  // namespace velmora
