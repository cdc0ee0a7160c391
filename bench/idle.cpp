// What the idle window costs: the program armed, the signal site answering HOLD and the
// exchange answering, left alone for a while on an X server of its own. Prints the CPU share
// of the program and of the X server and the program's resident memory at start and end.
//
//   scripts/bench idle [--seconds N]      (60 by default)
#include "app/tk/tcl.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/fakes/signal_site/signal_site.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VELMORA_TEST_HOST
#error "VELMORA_TEST_HOST must name the test host executable"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora;

// An Xvfb of the bench's own, so its CPU time is the program's drawing and nothing else's.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
        _display = ":" + number.substr(0, number.find('\n'));
    }
    ~XServer() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    pid_t pid() const { return _pid; }
    const std::string& display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

// User plus system CPU time of a whole process (all its threads), or of one of its threads,
// in seconds.
double cpu_seconds(pid_t pid, std::optional<pid_t> thread = std::nullopt) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(thread ? dir + "/task/" + std::to_string(*thread) + "/stat" : dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) throw std::runtime_error("cannot read the CPU time of " + std::to_string(pid));
    std::istringstream fields(stat.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // After the command come state (field 3) ... utime (14) and stime (15).
    if (f.size() < 13) throw std::runtime_error("short /proc stat line");
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double resident_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    throw std::runtime_error("cannot read the resident memory of " + std::to_string(pid));
}

// A day of 5-minute candles, so the chart draws a real line every 30 s.
std::string klines_body() {
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const long long first = now_ms / 300'000 * 300'000 - 287 * 300'000LL;
    std::ostringstream rows;
    rows << "[";
    for (int i = 0; i < 288; ++i)
        rows << (i ? "," : "") << "[" << first + i * 300'000LL << R"(,"1","2","0.5",")" << 67000 + (i * 37) % 400
             << R"(.5","10"])";
    rows << "]";
    return rows.str();
}

// What the armed, idle engine asks: the price and the account for its position monitor, the
// borrow limits before each five-minute mark; and the chart its candles.
void answer_like_a_flat_account(testing::FakeExchange& exchange) {
    exchange.reply("GET", "/api/v3/klines", 200, klines_body());
    exchange.reply("GET", "/api/v3/ticker/price", 200, R"({"symbol":"BTCUSDC","price":"67000.00"})");
    const std::string no_debt = R"("locked":"0","borrowed":"0","interest":"0")";
    exchange.reply("GET", "/sapi/v1/margin/account", 200,
                   R"({"userAssets":[{"asset":"BTC","free":"0",)" + no_debt + R"(},{"asset":"USDC","free":"1000",)" +
                       no_debt + "}]}");
    exchange.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, R"({"amount":"0"})");
}

int run(int seconds) {
    XServer x;
    setenv("DISPLAY", x.display().c_str(), 1);

    testing::FakeExchange exchange;
    answer_like_a_flat_account(exchange);
    testing::FakeSignalSite site;
    site.publish({200, R"({"signal":"hold","at":"2020-01-01T00:00:00Z","pair":"BTCUSDC"})"});

    testing::TempDir tmp;
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "cwd");
    testing::HostProcess host(VELMORA_TEST_HOST, tmp.path() / "home", tmp.path() / "cwd",
                              {"--exchange-url", exchange.root(), "--site-url", site.root()});
    if (!testing::wait_until([&] { return host.app_name().has_value(); }, 15s))
        throw std::runtime_error("the program did not start: " + host.error_output());

    std::error_code ec;
    tk::find_executable(fs::read_symlink("/proc/self/exe", ec).c_str());
    tk::Interp tk;
    tk.call({"wm", "withdraw", "."});
    const std::string name = *host.app_name();
    auto send = [&](std::initializer_list<tk::Obj> words) {
        return tk.call_text({"send", name, tk::Obj::list(words)});
    };
    auto shows = [&](std::initializer_list<tk::Obj> words, auto&& want) {
        return testing::wait_until(
            [&] {
                try {
                    return want(send(words));
                } catch (const tk::TclError&) {
                    return false;
                }
            },
            15s);
    };
    auto is = [](const char* text) { return [text](const std::string& got) { return got == text; }; };

    // Armed with the exchange's key pair, so the position monitor polls the account as in real use.
    send({"set", "api_key_var", testing::kFakeApiKey});
    send({"set", "api_secret_var", testing::kFakeApiSecret});
    send({"set", "margin_mode_var", "cross"});
    send({".body.left.card_trade.btns.start", "invoke"});
    if (!shows({".header.badge_arm.label", "cget", "-text"}, is("STATUS: ARMED")) ||
        !shows({".header.badge_site.label", "cget", "-text"}, is("SERVER: ONLINE")) ||
        !shows({".body.card_logs.lg_root.lg_right.card_chart.canvas", "find", "withtag", "price"},
               [](const std::string& items) { return !items.empty(); }))
        throw std::runtime_error("the program did not reach its armed, online, charted state");
    // Let start-up work (first fetches, first layout) finish before measuring.
    std::this_thread::sleep_for(3s);

    const size_t site_before = site.request_count();
    const size_t exchange_before = exchange.requests().size();
    const size_t charts_before = exchange.count("GET", "/api/v3/klines");
    const double host_cpu0 = cpu_seconds(host.pid());
    const double ui_cpu0 = cpu_seconds(host.pid(), host.pid()); // the main thread runs the window
    const double x_cpu0 = cpu_seconds(x.pid());
    const double rss0 = resident_mb(host.pid());
    const auto t0 = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double host_cpu = cpu_seconds(host.pid()) - host_cpu0;
    const double ui_cpu = cpu_seconds(host.pid(), host.pid()) - ui_cpu0;
    const double x_cpu = cpu_seconds(x.pid()) - x_cpu0;
    const double rss1 = resident_mb(host.pid());
    const size_t site_polls = site.request_count() - site_before;
    const size_t exchange_calls = exchange.requests().size() - exchange_before;
    const size_t chart_fetches = exchange.count("GET", "/api/v3/klines") - charts_before;

    const double host_pct = 100.0 * host_cpu / wall;
    const double x_pct = 100.0 * x_cpu / wall;
    std::printf("idle for %.1f s: armed, site answering HOLD, exchange answering\n", wall);
    std::printf("  program CPU   %6.2f %% of a core (%.0f ms; window thread %.0f ms, the others %.0f ms)\n",
                host_pct, host_cpu * 1000.0, ui_cpu * 1000.0, (host_cpu - ui_cpu) * 1000.0);
    std::printf("  X server CPU  %6.2f %% of a core (%.0f ms)\n", x_pct, x_cpu * 1000.0);
    std::printf("  program RSS   start %.1f MB, end %.1f MB (%+.1f MB)\n", rss0, rss1, rss1 - rss0);
    std::printf("  meanwhile     %zu site polls, %zu exchange requests (%zu chart fetches)\n", site_polls,
                exchange_calls, chart_fetches);

    try {
        tk.call({"send", "-async", name, tk::Obj::list({"velmora_on_close"})});
        tk.call({"update", "idletasks"});
    } catch (...) {
    }
    host.wait_exit(5s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds < 1) seconds = 1;
    try {
        return run(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle bench failed: %s\n", e.what());
        return 1;
    }
}
