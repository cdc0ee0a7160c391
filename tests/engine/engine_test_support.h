#pragma once
// Shared pieces of the engine tests: a thread-safe log sink, settings and site state the
// engine thread may read while a test changes them, and an engine aimed at a fake exchange
// on a stepped clock, heeding the waits that exchange names. The fake checks the key and signature of every signed call.
#include "engine/trader_engine.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// Routes of the exchange's API the engine tests script or count.
inline constexpr const char* ISO_ACCOUNT = "/sapi/v1/margin/isolated/account";
inline constexpr const char* CROSS_ACCOUNT = "/sapi/v1/margin/account";
inline constexpr const char* ORDER = "/sapi/v1/margin/order";
inline constexpr const char* OCO = "/sapi/v1/margin/order/oco";
inline constexpr const char* OPEN_ORDERS = "/sapi/v1/margin/openOrders";
inline constexpr const char* MAX_BORROW = "/sapi/v1/margin/maxBorrowable";
inline constexpr const char* REPAY = "/sapi/v1/margin/borrow-repay";
inline constexpr const char* TICKER = "/api/v3/ticker/price";
inline constexpr const char* EXCHANGE_INFO = "/api/v3/exchangeInfo";

// Epoch seconds of a UTC wall-clock moment (for stepping the FakeClock to times of day).
inline double utc_epoch(int y, unsigned mo, unsigned d, int h, int mi, double s) {
    using namespace std::chrono;
    const sys_days date = year_month_day{year{y}, month{mo}, day{d}};
    return static_cast<double>(date.time_since_epoch() / seconds(1)) + h * 3600.0 + mi * 60.0 + s;
}

using velmora::testing::LogSink;

class SettingsBox {
public:
    Settings get() {
        ++_calls;
        std::lock_guard lock(_m);
        return _s;
    }
    void set(const Settings& s) {
        std::lock_guard lock(_m);
        _s = s;
    }
    int calls() const { return _calls.load(); }

private:
    std::mutex _m;
    Settings _s;
    std::atomic<int> _calls{0};
};

// Settings with the key pair the fake exchange accepts.
inline Settings keyed_settings() {
    Settings s;
    s.api_key = kFakeApiKey;
    s.api_secret = kFakeApiSecret;
    return s;
}

// One engine, its collaborators and a fake exchange that shares the engine's clock.
struct EngineRig {
    explicit EngineRig(double start_epoch = utc_epoch(2024, 1, 1, 12, 0, 0.0), FakeExchange::Options options = {})
        : clock(start_epoch), exchange(on_clock(std::move(options))) {
        settings.set(keyed_settings());
        engine = std::make_unique<TraderEngine>([this] { return settings.get(); },
                                                [this](const std::string& l) { log(l); }, queue,
                                                [this] {
                                                    ++site_calls;
                                                    return site_online.load();
                                                },
                                                exchange.root(), std::string(), clock, *wait);
    }

    // A client like the ones the engine builds, for calling the operations that take one.
    BinanceMarginClient client() {
        return BinanceMarginClient(kFakeApiKey, kFakeApiSecret, [this](const std::string& l) { log(l); },
                                   exchange.root(), std::string(), clock, *wait);
    }

    void change_settings(const std::function<void(Settings&)>& edit) {
        Settings s = settings.get();
        edit(s);
        settings.set(s);
    }

    FakeExchange::Options on_clock(FakeExchange::Options o) {
        o.clock = &clock;
        return o;
    }

    FakeClock clock;
    // The waits this rig's exchange names, apart from any other rig's; a rig that makes a fresh
    // engine per case makes a fresh one too.
    std::unique_ptr<ExchangeWait> wait = std::make_unique<ExchangeWait>();
    FakeExchange exchange;
    LogSink log;
    SettingsBox settings;
    FifoQueue<Json> queue;
    std::atomic<bool> site_online{true};
    std::atomic<int> site_calls{0};
    std::unique_ptr<TraderEngine> engine;  // declared last: its thread ends before the rest goes
};

}  // namespace velmora::testing
