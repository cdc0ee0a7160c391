// How long a BUY from flat takes to reach the exchange: TraderEngine::_execute_trade against the
// simulated margin account, served over TLS behind a proxy that adds a fixed delay each way on
// 127.0.0.1 (a distant exchange). Prints the requests sent before the market order, the TCP
// connections opened, and the time from the trade's start to the order's arrival at the fake,
// beside what the requests alone cost: requests x round trip + the order's own one-way trip.
// Twice: on a new connection, and on one a request just before the trade left open.
//
//   trade_latency [--runs N] [--delay-ms D]
#include "engine/trader_engine.h"
#include "tests/fakes/exchange/margin_sim.h"
#include "tests/fakes/proxy/tcp_proxy.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::testing;

namespace {

const char* const SYMBOL = "BTCUSDC";

struct Run {
    double ms = 0.0;  // _execute_trade entry to the market order's arrival
    std::vector<std::string> before;
    std::size_t connections = 0;  // opened from the trade's start to the market order
};

Settings bench_settings() {
    Settings s;  // the form's defaults: isolated, automatic borrow and repay, SL 0.8 %, TP off
    s.api_key = kFakeApiKey;
    s.api_secret = kFakeApiSecret;
    return s;
}

// A fresh exchange (so the connection cache holds nothing for it) and a fresh engine per run;
// `warm`: a request just before the trade leaves a connection open for it.
Run run_once(int delay_ms, bool warm) {
    FakeExchange exchange(FakeExchange::Options{.tls = true, .via_proxy = true, .proxy_delay_ms = delay_ms});
    MarginSim sim(exchange);
    sim.set_asset("USDC", {.free = 1000.0});
    sim.set_max_borrowable("USDC", 500.0);
    sim.set_max_borrowable("BTC", 0.01);

    const Settings settings = bench_settings();
    LogSink log;
    FifoQueue<Json> queue;
    TraderEngine engine([&] { return settings; }, log.cb(), queue, [] { return true; }, exchange.root(),
                        exchange.ca_file());
    // As the schedule leaves them before every five-minute boundary (safety 9 %).
    const double factor = 1.0 - settings.leverage / 100.0;
    engine._cached = BorrowLimits{SYMBOL, "BTC", "USDC", 0.01 * factor, 500.0 * factor};
    if (warm) {
        BinanceMarginClient(kFakeApiKey, kFakeApiSecret, nullptr, exchange.root(), exchange.ca_file()).sync_time(true);
        exchange.clear_requests();
    }
    const std::size_t accepted_before = exchange.proxy()->accepted();

    const auto start = std::chrono::steady_clock::now();
    engine._execute_trade(SYMBOL, "buy");

    Run run;
    const auto requests = exchange.requests();
    const auto market = std::find_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.method == "POST" && r.path == "/sapi/v1/margin/order" && r.param("type") == "MARKET";
    });
    if (market == requests.end()) {
        std::fprintf(stderr, "no market order reached the exchange; the engine logged:\n");
        for (const auto& l : log.lines()) std::fprintf(stderr, "  %s\n", l.c_str());
        std::exit(1);
    }
    run.ms = std::chrono::duration<double, std::milli>(market->received_at - start).count();
    for (auto it = requests.begin(); it != market; ++it) run.before.push_back(it->method + " " + it->path);
    // Counted where the client connects; the trade is over, so nothing else connects meanwhile.
    run.connections = exchange.proxy()->accepted() - accepted_before;
    return run;
}

struct Summary {
    std::vector<Run> runs;
    double median = 0.0, min = 0.0, max = 0.0;
};

Summary measure(int runs, int delay_ms, bool warm) {
    Summary s;
    for (int i = 0; i < runs; ++i) s.runs.push_back(run_once(delay_ms, warm));
    std::vector<double> ms;
    for (const auto& r : s.runs) ms.push_back(r.ms);
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    s.median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
    s.min = ms.front();
    s.max = ms.back();
    return s;
}

void print_row(const char* name, const Summary& s, const Run& reference) {
    std::size_t odd = 0;
    for (const auto& r : s.runs)
        if (r.before != reference.before || r.connections != s.runs.front().connections) ++odd;
    std::printf("%-16s %12zu %9.1f %9.1f %9.1f", name, s.runs.front().connections, s.median, s.min, s.max);
    if (odd) std::printf("   (%zu runs sent other requests or opened other connections)", odd);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    int delay_ms = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--delay-ms") delay_ms = std::max(0, std::atoi(argv[i + 1]));
    }
    std::string error;
    if (!net::global_init(error)) {
        std::fprintf(stderr, "HTTP client: %s\n", error.c_str());
        return 1;
    }
    // The clock offset is fresh in the program (synchronised at most every 300 s); make it so here
    // too, on an exchange of its own, so no run pays the time request or inherits a connection.
    {
        FakeExchange clock_source;
        BinanceMarginClient(kFakeApiKey, kFakeApiSecret, nullptr, clock_source.root()).sync_time(true);
    }

    const Summary cold = measure(runs, delay_ms, false);
    const Summary warm = measure(runs, delay_ms, true);

    const Run& first = cold.runs.front();
    const double rtt = 2.0 * delay_ms;
    std::printf("BUY from flat: TraderEngine::_execute_trade -> market order at the fake exchange\n");
    std::printf("TLS through a proxy adding %d ms each way on 127.0.0.1 (round trip %.0f ms; a new connection\n"
                "also pays TCP's round trip); settings: isolated, auto borrow and repay on, SL 0.8 %%, TP off;\n"
                "borrow limits cached by the schedule; clock offset fresh; a fresh exchange and engine per run\n\n",
                delay_ms, rtt);
    std::printf("requests before the market order: %zu\n", first.before.size());
    for (const auto& r : first.before) std::printf("  %s\n", r.c_str());
    std::printf("\n%-16s %12s %9s %9s %9s   (ms, %d runs each)\n", "", "connections", "median", "min", "max", runs);
    print_row("new connection", cold, first);
    print_row("kept connection", warm, first);
    std::printf("\nrequests x %.0f ms + %d ms = %zu x %.0f + %d = %.0f ms\n", rtt, delay_ms, first.before.size(), rtt,
                delay_ms, static_cast<double>(first.before.size()) * rtt + delay_ms);
    return 0;
}
