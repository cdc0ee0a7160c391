// The whole program, started as the test host process under the display, driven from
// outside: the form through Tk's `send`, signals through the fake site, trades checked on
// the fake exchange and in the log file.
#include "app/tk/tcl.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/fakes/signal_site/signal_site.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <algorithm>

#ifndef VELMORA_TEST_HOST
#error "VELMORA_TEST_HOST must name the test host executable"
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmora::testing::HostProcess;
using velmora::testing::iso_utc_in;
using velmora::testing::read_file;

// Each test gets a fresh temporary directory holding a home and a working directory, plus its own
// fake signal site and fake exchange. launch() starts the host against their roots and caches its
// Tk application name. The send helpers drive the host's interpreter through that name, so they
// work only after launch().
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // The test's own Tk interpreter below needs an X display. Without one the test stops here
        // rather than failing inside Tk.
        ASSERT_TRUE(display && *display) << "these tests need an X display: run them under xvfb-run";
        fs::create_directories(home());
        fs::create_directories(cwd());
        std::error_code ec;
        // With the error_code overload, a failed read_symlink sets ec and returns an empty path.
        // Tk is then handed an empty string instead of the test binary's path.
        tk::find_executable(fs::read_symlink("/proc/self/exe", ec).c_str());
        // Our own Tk, only to talk to the host's.
        _tk = std::make_unique<tk::Interp>();
        // The test interpreter's main window is withdrawn so only the host's window is shown. This
        // interpreter exists only to issue send.
        _tk->call({"wm", "withdraw", "."});
        // Every test in the fixture answers the candle request with an empty list. Tests add their
        // own replies before calling launch().
        exchange.reply("GET", "/api/v3/klines", 200, "[]");
    }

    fs::path home() const { return _tmp.path() / "home"; }
    fs::path cwd() const { return _tmp.path() / "cwd"; }
    std::string log_file() const { return read_file(cwd() / "VelmoraDrivix.log"); }

    // The host is given the exchange and site roots as URLs. The wait lasts up to 10 s for the
    // host to publish its Tk application name, which every later send addresses.
    void launch() {
        host = std::make_unique<HostProcess>(VELMORA_TEST_HOST, home(), cwd(),
                                             std::vector<std::string>{"--exchange-url", exchange.root(),
                                                                      "--site-url", site.root()});
        ASSERT_TRUE(testing::wait_until([&] { return host->app_name().has_value(); }, 10s)) << "host did not start";
        _name = *host->app_name();
    }

    // Runs a fixed script in the host's interpreter (values travel as list elements).
    std::string send(std::initializer_list<tk::Obj> words) {
        // The words travel as one Tcl list, so the host runs them as one command with each word
        // literal. A value with spaces or braces is not parsed again. The command's result text
        // comes back, and a host-side error surfaces as tk::TclError.
        return _tk->call_text({"send", _name, tk::Obj::list(words)});
    }
    // For commands that end the host: no answer is awaited, the request is flushed to the display.
    void send_async(std::initializer_list<tk::Obj> words) {
        // A synchronous send would wait for an answer from a process that is exiting.
        _tk->call({"send", "-async", _name, tk::Obj::list(words)});
        // Flushes the queued request to the display before the caller waits for the host to exit.
        _tk->call({"update", "idletasks"});
    }
    // Polls until the host's answer equals want, or returns false when the timeout passes. A
    // TclError, such as a widget not yet built, counts as "not yet" rather than a failure.
    bool send_until(std::initializer_list<tk::Obj> words, const std::string& want,
                    std::chrono::milliseconds timeout = 5s) {
        return testing::wait_until(
            [&] {
                try {
                    return send(words) == want;
                } catch (const tk::TclError&) {
                    return false;
                }
            },
            timeout);
    }

    // Members are destroyed in reverse order. The test interpreter and the host object therefore
    // go before the fakes, and the temporary directory goes last.
    testing::TempDir _tmp;
    testing::FakeSignalSite site;
    testing::FakeExchange exchange;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<tk::Interp> _tk;
    std::string _name;
};

TEST_F(EndToEnd, ArmedBuyFromTheSiteOpensALongOnTheExchange) {
    // The price of 50000 and the 1000 USDC free are the inputs to the quantity checked below.
    exchange.reply("GET", "/api/v3/ticker/price", 200, R"({"symbol":"BTCUSDC","price":"50000.00"})");
    exchange.reply("GET", "/sapi/v1/margin/account", 200,
                   R"({"userAssets":[{"asset":"BTC","free":"0","locked":"0","borrowed":"0","interest":"0"},)"
                   R"({"asset":"USDC","free":"1000","locked":"0","borrowed":"0","interest":"0"}]})");
    exchange.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, R"({"amount":"0"})");
    exchange.reply("DELETE", "/sapi/v1/margin/openOrders", 200, "[]");
    exchange.reply("GET", "/sapi/v1/margin/openOrders", 200, "[]");
    exchange.reply("GET", "/api/v3/exchangeInfo", 200,
                   R"({"symbols":[{"symbol":"BTCUSDC","filters":[)"
                   R"({"filterType":"LOT_SIZE","minQty":"0.00001","maxQty":"9000","stepSize":"0.00001"},)"
                   R"({"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"1000000","tickSize":"0.01"}]}]})");
    exchange.reply("POST", "/sapi/v1/margin/order", 200,
                   R"({"symbol":"BTCUSDC","orderId":4242,"executedQty":"0.01990000","status":"FILLED"})");
    // Published before launch so the site has an answer from the host's first poll. Being a "hold"
    // while the form is not armed, it carries no trade.
    site.publish({200, R"({"signal":"hold","at":"2020-01-01T00:00:00Z","pair":"BTCUSDC"})"});
    launch();

    // The site badge reads ONLINE only after the host has reached the fake site, so the form is
    // filled after the first poll.
    ASSERT_TRUE(send_until({".header.badge_site.label", "cget", "-text"}, "SERVER: ONLINE"));
    // The icon beside the executable was loaded.
    const std::string files = _tk->call_text(
        {"send", _name, "set r {}; foreach i [image names] {catch {lappend r [$i cget -file]}}; set r"});
    EXPECT_NE(files.find("assets/velmora_icon.png"), std::string::npos) << files;
    send({"set", "api_key_var", testing::kFakeApiKey});
    send({"set", "api_secret_var", testing::kFakeApiSecret});
    send({"set", "margin_mode_var", "cross"});
    send({"set", "auto_borrow_var", 0});
    // A percentage of 0 means no stop-loss and no take-profit.
    send({"set", "sl_pct_var", "0"});
    send({"set", "tp_pct_var", "0"});
    send({".body.left.card_trade.btns.start", "invoke"});
    // Arming is judged from the log line rather than the badge. The badge is then checked against
    // it.
    ASSERT_TRUE(testing::wait_until([&] { return log_file().find(" 🟢 START: ARMED.\n") != std::string::npos; }));
    EXPECT_EQ(send({".header.badge_arm.label", "cget", "-text"}), "STATUS: ARMED");

    // Stamped an hour ahead, unlike the dated "hold" published earlier.
    site.publish({200, R"({"signal":"BUY","at":")" + iso_utc_in(3600) + R"(","pair":"BTCUSDC"})"});
    ASSERT_TRUE(testing::wait_until([&] { return exchange.count("POST", "/sapi/v1/margin/order") > 0; }, 10s))
        << log_file();
    // Only the first posted order is inspected.
    const auto order = exchange.requests("POST", "/sapi/v1/margin/order").front();
    EXPECT_TRUE(order.signature_ok);
    EXPECT_EQ(order.param("symbol"), "BTCUSDC");
    EXPECT_EQ(order.param("side"), "BUY");
    EXPECT_EQ(order.param("type"), "MARKET");
    EXPECT_EQ(order.param("quantity"), "0.01990000");  // 0.995 * 1000 USDC / 50000, floored to the step

    ASSERT_TRUE(testing::wait_until(
        [&] { return log_file().find(" ✅ OPEN OK — side=BUY orderId=4242\n") != std::string::npos; }, 10s))
        << log_file();
    const std::string log = log_file();
    // The log prints the same quantity with six decimals, while the request carries eight.
    EXPECT_NE(log.find(" 🟢 OPEN BUY — qty=0.019900 BTC (ALL)\n"), std::string::npos) << log;
    // The state card's labels change after the log line, so they are polled rather than read once.
    EXPECT_TRUE(send_until({".body.card_logs.lg_root.lg_right.card_state.lbl_decision", "cget", "-text"}, "BUY"));
    EXPECT_TRUE(send_until({".body.card_logs.lg_root.lg_right.card_state.lbl_action", "cget", "-text"}, "OPEN BUY"));
    // The log view holds the same message, emoji intact.
    EXPECT_TRUE(testing::wait_until([&] {
        return send({".body.card_logs.lg_root.lg_left.txt_log", "get", "1.0", "end"})
                   .find("✅ OPEN OK — side=BUY orderId=4242\n") != std::string::npos;
    }));

    // velmora_on_close ends the host; a normal close must leave exit status 0.
    send_async({"velmora_on_close"});
    EXPECT_EQ(host->wait_exit(5s), std::optional<int>(0));
}

TEST_F(EndToEnd, SettingsThatAreNoObjectTakeTheFatalPath) {
    // The settings record is a JSON array, not an object. The form loader throws for any record
    // that is not an object.
    fs::create_directories(home() / ".velmora_drivix");
    std::ofstream(home() / ".velmora_drivix" / "settings.json") << "[1, 2]";
    launch();
    // This is the window path of Tk's own message box on X11; it is polled until shown.
    ASSERT_TRUE(send_until({"winfo", "ismapped", ".__tk__messagebox"}, "1", 10s));
    EXPECT_EQ(send({"wm", "title", ".__tk__messagebox"}), "Velmora Drivix");
    const std::string text = send({".__tk__messagebox.msg", "cget", "-text"});
    const std::string head = "GUI startup error.\n\nSee VelmoraDrivix_fatal.log\n\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // Whatever follows the fixed head is the error's own text, and it must name something.
    const std::string error_text = text.substr(head.size());
    EXPECT_FALSE(error_text.empty());

    // The report is in the fatal log before the box is answered.
    const std::string fatal = read_file(cwd() / "VelmoraDrivix_fatal.log");
    // The log entry carries the same text after ": " and ends in a blank line, checked on the next
    // line.
    EXPECT_NE(fatal.find(": " + error_text + "\n\n"), std::string::npos) << fatal;
    EXPECT_EQ(fatal.substr(fatal.size() - 2), "\n\n");

    send_async({".__tk__messagebox.ok", "invoke"});
    // Answering the box lets the startup failure end the host with status 1.
    EXPECT_EQ(host->wait_exit(5s), std::optional<int>(1));
    // The half-built window was taken down with nothing left naming its commands.
    EXPECT_EQ(host->error_output().find("invalid command name"), std::string::npos) << host->error_output();
    EXPECT_EQ(host->error_output().find("background error"), std::string::npos) << host->error_output();
    // Passes when there is no run log or it holds no START line, that is, when the engine was
    // never armed.
    EXPECT_FALSE(fs::exists(cwd() / "VelmoraDrivix.log") && log_file().find("START") != std::string::npos);
}

TEST_F(EndToEnd, WithoutADisplayTheProgramReportsAndEndsWithStatusOne) {
    // Started directly rather than through launch(), since no application name will ever appear.
    HostProcess bare(VELMORA_TEST_HOST, home(), cwd(), {"--exchange-url", exchange.root(), "--site-url", site.root()},
                     false);
    ASSERT_EQ(bare.wait_exit(10s), std::optional<int>(1));
    const std::string fatal = read_file(cwd() / "VelmoraDrivix_fatal.log");
    // One entry: the three paragraphs with Tk's own reason, then a line feed.
    EXPECT_NE(fatal.find("\n\nDetails: "), std::string::npos) << fatal;
    EXPECT_NE(fatal.find("DISPLAY"), std::string::npos) << fatal;
    // Three paragraphs separated by blank lines, plus a final line feed, give 2 + 2 + 1 = 5 line
    // feeds.
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 5) << fatal;
    // Standard error contains the whole entry; only its final line feed is left out of the match.
    EXPECT_NE(bare.error_output().find(fatal.substr(0, fatal.size() - 1)), std::string::npos);
    // The program stops before creating the settings directory or the run log, and before it ever
    // polls the site.
    EXPECT_FALSE(fs::exists(home() / ".velmora_drivix"));
    EXPECT_FALSE(fs::exists(cwd() / "VelmoraDrivix.log"));
    EXPECT_EQ(site.request_count(), 0u);
}

// DISPLAY as this process hands it to the programs it starts; put back as it was at the end.
class DisplayVariable {
public:
    // A null value unsets DISPLAY, while "" sets it empty. The cases below treat these two
    // differently.
    explicit DisplayVariable(const char* value) {
        if (const char* was = std::getenv("DISPLAY")) _was = was;
        if (value)
            setenv("DISPLAY", value, 1);
        else
            unsetenv("DISPLAY");
    }
    // Puts back the earlier value, or unsets DISPLAY if there was none.
    ~DisplayVariable() {
        if (_was)
            setenv("DISPLAY", _was->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    // Copying is deleted so the variable is restored exactly once.
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    std::optional<std::string> _was;
};

// A display number no X server holds here: neither its socket nor its lock file exists.
std::string absent_display() {
    // Counts up from 4711 and returns the first number with neither an X socket nor a lock file,
    // for example ":4711" when both are absent. The loop ends only when it finds one.
    for (int n = 4711;; ++n) {
        const std::string num = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + num) && !fs::exists("/tmp/.X" + num + "-lock")) return ":" + num;
    }
}

// Tk is installed; only the display is missing, and that is what the program says, on standard
// error and in the fatal log, every line ended. No fakes here: this process starts no thread
// while it changes its own environment for the program it starts.
TEST(StartWithoutADisplay, TheProgramSaysNoDisplayOpenedAndNamesTheDisplayVariable) {
    // Chosen once so the expected messages name the same display the program is given.
    const std::string absent = absent_display();
    struct Case {
        const char* name;
        std::optional<std::string> display;  // nothing: unset
        std::string details;                 // Tk's reason
        std::string where;                   // the sentence naming the variable
    } cases[] = {
        {"unset", std::nullopt, "no display name and no $DISPLAY environment variable",
         "The DISPLAY environment variable is not set."},
        {"empty", "", "couldn't connect to display \"\"", "The DISPLAY environment variable is set but empty."},
        {"a display that does not exist", absent, "couldn't connect to display \"" + absent + "\"",
         "The DISPLAY environment variable is \"" + absent + "\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        fs::create_directories(tmp.path() / "home");
        fs::create_directories(tmp.path() / "cwd");
        std::optional<int> status;
        std::string err;
        {
            // The inner scope ends the host object before DisplayVariable restores the
            // environment.
            DisplayVariable display(c.display ? c.display->c_str() : nullptr);
            HostProcess bare(VELMORA_TEST_HOST, tmp.path() / "home", tmp.path() / "cwd", {}, true);
            status = bare.wait_exit(10s);
            err = bare.error_output();
        }
        ASSERT_EQ(status, std::optional<int>(1)) << err;
        const std::string fatal = read_file(tmp.path() / "cwd" / "VelmoraDrivix_fatal.log");
        // Standard error is exactly the program's name and ": " followed by the whole fatal entry.
        EXPECT_EQ(err, "Velmora Drivix: " + fatal);
        // rfind at position 0 checks that the entry begins with this text. The trailing space
        // shows the paragraph naming the variable goes on after its first sentence.
        EXPECT_EQ(fatal.rfind("No X display could be opened, so the window cannot be shown.\n\nDetails: " + c.details +
                                  "\n\n" + c.where + " ",
                              0),
                  0u)
            << fatal;
        ASSERT_FALSE(fatal.empty());
        EXPECT_EQ(fatal.back(), '\n');
        EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 5) << fatal;
        // Tk is installed here, so the message must not tell the user to install anything.
        EXPECT_EQ(fatal.find("install"), std::string::npos) << fatal;
        // As without a display in the fixture test, the settings directory is never created.
        EXPECT_FALSE(fs::exists(tmp.path() / "home" / ".velmora_drivix"));
    }
}

}  // namespace
}  // namespace velmora
