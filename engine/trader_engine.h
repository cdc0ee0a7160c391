#pragma once
// The trading engine: all of its state, its one background thread and the display record
// the window shows. The UI thread constructs it and calls start, stop, enable_trading and
// get_ui_state; every underscore member below belongs to the engine thread (tests call the
// steps directly, with no engine thread running). The engine must outlive its thread: the
// App keeps it until the process ends; the destructor stops and joins for tests.
#include "core/clock.h"
#include "core/decimal.h"
#include "core/fifo_queue.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "core/utc_time.h"
#include "exchange/binance_margin.h"
#include "settings/settings.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// What the window shows; written under the engine's state lock, read as a copy.
struct UiState {
    std::string decision = "-";
    std::string position = "unknown";
    std::string last_action = "-";
    std::optional<std::string> symbol;
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    double free_base = 0.0;
    double free_quote = 0.0;
    bool have_sl = false;
    bool have_tp = false;
    std::string updated;
    double price = 0.0;
    double est_equity_quote = 0.0;
};

// The position as the margin account's debt shows it (debts include interest, free
// balances include locked amounts).
struct DebtPosition {
    std::string pos = "flat";
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    double free_base = 0.0;
    double free_quote = 0.0;
};

// Borrow limits of one pair after the safety factor; replaced whole, never half.
struct BorrowLimits {
    std::optional<std::string> symbol;
    std::optional<std::string> base;
    std::optional<std::string> quote;
    double max_base = 0.0;
    double max_quote = 0.0;
};

// The position monitor's previous reading.
struct MonitorReading {
    std::optional<std::string> symbol;
    bool is_isolated = false;  // the account it was read from
    std::string pos = "unknown";
    double debt_total = 0.0;
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
};

// What the pair's filters ask of an order's size; 0 where a filter is missing.
struct LotRules {
    double step = 0.0;
    double min_qty = 0.0;
    double min_notional = 0.0;  // in the quote asset
};

// Protective orders sent for a position: the guard's, to know it is not sending the same
// refused ones again.
struct ProtectiveAttempt {
    std::string symbol;
    std::string side;
    double qty = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    bool operator==(const ProtectiveAttempt&) const = default;
};

// A long bought without borrowing owes nothing, so its debt cannot tell that it is open. It is
// the coins it bought, on the account it bought them on; the account's other coins are the
// user's. The orders placed to protect it witness what became of those coins.
struct UnborrowedLong {
    double coins = 0.0;  // bought, after the fee, less what its orders sold since
    LotRules rules;
    // A protective order placed for it, not yet seen gone.
    struct Order {
        Json id;               // its "orderId"
        double qty = 0.0;      // the base it was placed to sell: no record of it can make it sell more
        Json record;           // as the exchange last told of it standing; null until then
        std::int64_t sent_ms = 0;  // when it went out, by the exchange's clock
    };
    std::vector<Order> orders;
    std::vector<Json> known;  // every order of its own ever known by id, gone ones included
    double selling = 0.0;     // what its standing orders sold so far (filled in part)
    // Protection sent for it without a readable answer: it may stand, and is known by its
    // quantity and prices once listed.
    std::optional<ProtectiveAttempt> unsure;
    double unsure_until = 0.0;          // when the exchange can no longer place it
    std::int64_t unsure_sent_ms = 0;    // when it went out, by the exchange's clock
    int puzzled = 0;                    // runs in a row that met an answer on its orders that did not read
    // The base the account held (free and locked) when all its orders were last accounted for:
    // what the account lost since is the witness of what an order the exchange will not tell of
    // sold. Below 0: not known.
    double base_seen = -1.0;
    // A close of its coins sent without a readable answer, which the exchange may carry out until
    // its time-out: what it may sell, the base the account held before it, when it went out (the
    // exchange's milliseconds) and when it can no longer fill. The pair's orders, else the
    // account's base once the time-out passed, tell what it did sell.
    double closing = 0.0;
    double closing_from = 0.0;
    std::int64_t closing_sent_ms = 0;
    double closing_until = 0.0;
    // Whether the engine has followed it without a break. After a break (STOP, the site offline,
    // another pair or account in the form) coins may have changed hands unseen: it then counts
    // only while one of its orders still stands.
    bool watched = true;
};

// A market close of a position, as far as it got: the account as the cancel of the pair's orders
// left it, and the order that closes what is left.
struct MarketClose {
    DebtPosition left;
    bool cancelled = false;    // the pair's orders were cancelled
    double qty = 0.0;          // what the close trades; 0: nothing was left to close, nothing sent
    double sent_at = 0.0;      // when it went out (epoch seconds)
    std::int64_t sent_ms = 0;  // the same by the exchange's clock
};


// A close at market sent without a readable answer: the exchange may carry it out until `until`,
// and nothing may close the same position again before then.
struct UnsureClose {
    std::string symbol;
    bool is_isolated = true;
    double qty = 0.0;          // what it may trade
    double held_before = 0.0;  // the base the account held (free and locked) before it
    std::int64_t sent_ms = 0;  // when it went out, by the exchange's clock
    double until = 0.0;        // epoch seconds
};

// The protective orders placed for the position on a pair and account, by "orderId": only their
// part fills began a close the monitor may finish, never a hand sell of the user's.
struct PlacedProtection {
    std::string symbol;
    bool is_isolated = true;
    std::vector<Json> ids;
    // Sent without a readable answer: the exchange may have placed it all the same, and its orders
    // are known by what they were sent as.
    std::optional<ProtectiveAttempt> unsure;
    std::int64_t unsure_sent_ms = 0;  // by the exchange's clock
};

// One of the position's own sells as last listed: what it was placed to sell and had sold.
struct OwnSell {
    Json id;  // its "orderId"
    double qty = 0.0;
    double sold = 0.0;
};

// The rest of a long whose take-profit filled in part and cleared its debt, while its close at
// market is still to be done: it failed, or went out without a readable answer (then the engine's
// UnsureClose tells what it may yet sell).
struct UnfinishedClose {
    std::string symbol;
    bool is_isolated = true;
    double retry_at = 0.0;  // no new close before then (epoch seconds)
    // The sells that began the close: what they did not sell is all the close may sell.
    std::vector<OwnSell> sells;
    double base_listed = 0.0;  // the base the account held when they were listed
};

// The last position trade execution opened.
struct LastEntry {
    std::optional<std::string> symbol;
    std::optional<std::string> side;
    double entry = 0.0;
    double qty = 0.0;
    std::optional<UnborrowedLong> unborrowed;  // only for a long that owed nothing as it opened
    bool is_isolated = true;                   // the account it was opened on
};

// Why the exchange refused an order in a way that would come back for the same order, which
// says how long that holds.
enum class RefusedFor {
    nothing,
    good,     // a filter no price changes, a malformed request: until the orders change
    balance,  // the account may yet free the coins: BALANCE_REFUSAL_S
    price,    // the market stood where the order cannot: until the price moves where it can
};

// One refusal and the attempt that met it.
struct OrderRefusal {
    RefusedFor why = RefusedFor::nothing;
    double at = 0.0;     // when the attempt went out (epoch seconds)
    double price = 0.0;  // the price read that the attempt was priced against; 0: none
    explicit operator bool() const { return why != RefusedFor::nothing; }
};

// The three ways to protect a position, each with the refusal that holds it back: sent again
// unchanged meanwhile, it would be refused again.
struct RefusedOrders {
    OrderRefusal oco;
    OrderRefusal sl;  // the stop-loss alone
    OrderRefusal tp;  // the take-profit alone
};

// The wait the exchange named with a refusal, and the refusal that named it.
struct NamedWait {
    double s = 0.0;  // 0: none
    long status = 0;
    int code = 0;  // the reply's "code"; 0 when it had none
    WaitSource source = WaitSource::none;
};

// What one attempt to protect a position left to remember.
struct ProtectOutcome {
    RefusedOrders refused;     // in this attempt, or held from the ones it followed
    NamedWait wait;            // named with the answer that ended it
    std::vector<Json> placed;  // "orderId" of each order the exchange took
    bool unsure = false;       // an order went out without a readable answer: it may stand
    bool took_sl = false;      // a stop-loss the exchange took
    bool took_tp = false;      // a take-profit the exchange took
};

// A protection placement and what of it the exchange refused.
struct GuardRefusal {
    ProtectiveAttempt attempt;
    RefusedOrders orders;
};

// Pair helpers; stateless, any thread.
std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol);
double _floor_to_step(double value, double step);  // exact decimal floor; throws on a non-finite value
double _quantize_to_step(double value, double step, Rounding rounding);
double _pct(const Json& v);  // a number or text such as "0.8%"; 0.0 when unreadable
// Whether a stop-loss fraction (as _pct gives it) prices a stop: above 0, and for a long below 1,
// since a long's stop at entry x (1 - fraction) is 0 or below from there on.
bool _stop_loss_priced(double sl_fraction, bool is_long);

class TraderEngine {
public:
    using SettingsGetter = std::function<Settings()>;
    using SiteConnectedGetter = std::function<bool()>;

    TraderEngine(SettingsGetter settings_getter, LogCallback log_cb, FifoQueue<Json>& signal_queue,
                 SiteConnectedGetter site_connected_getter, std::string base_url = BASE_URL,
                 std::string ca_file = {}, const Clock& clock = system_clock(),
                 ExchangeWait& wait = exchange_wait());
    ~TraderEngine();
    TraderEngine(const TraderEngine&) = delete;
    TraderEngine& operator=(const TraderEngine&) = delete;

    // UI thread.
    void start();
    void stop();
    void enable_trading(bool enabled) EXCLUDES(_arm_lock, _state_lock);
    UiState get_ui_state() const noexcept EXCLUDES(_state_lock);
    bool running() const { return _running.load(); }

    // The armed flag and its moment, always read and written together.
    struct ArmState {
        bool enabled = false;
        std::optional<UtcTime> armed_at;
    };
    ArmState _arm_state() const EXCLUDES(_arm_lock);

    // Engine thread: the loop, one pass of it, and its three steps.
    void _run();
    void _run_pass() EXCLUDES(_arm_lock, _state_lock);
    void _tick_scheduler() EXCLUDES(_arm_lock);
    void _tick_position_monitor() EXCLUDES(_arm_lock, _state_lock);
    void _tick_signals() EXCLUDES(_state_lock, _arm_lock);
    void _execute_trade(const std::string& symbol, const std::string& signal) EXCLUDES(_state_lock);
    // A trade's last two stages, after the opening order; neither throws. `wanted` is the base
    // to protect (what the opening filled, or the coins a long that owes nothing bought), `held`
    // the account as the opening order left it.
    void _place_protective_orders(BinanceMarginClient& cli, const std::string& symbol, const std::string& signal,
                                  bool is_isolated, bool auto_repay, double sl_pct, double tp_pct, double price,
                                  double wanted, const DebtPosition& held);
    // Stop-loss and take-profit for one position (a price of 0: none), so that never two orders
    // stand that can both fill; logs what stands and every refusal, never throws. Orders in
    // `refused` are not sent; a refusal met keeps `sent_at` and `price`, the price read that the
    // orders were priced against.
    ProtectOutcome _protect(BinanceMarginClient& cli, const std::string& symbol, const std::string& close_side,
                            double qty, double sl_price, double tp_price, bool is_isolated, bool auto_repay,
                            const RefusedOrders& refused, double sent_at, double price);
    // What protection sent at `sent_at` (`sent_ms` by the exchange's clock) leaves to know: its orders (for a long that owes
    // nothing), when the guard may run again, and what the window shows as standing beside what
    // stood already.
    void _protected(const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome, double sent_at,
                    std::int64_t sent_ms, bool stood_sl, bool stood_tp) EXCLUDES(_state_lock);
    // Holds the guard's next run back past a wait the exchange named (at most MAX_NAMED_WAIT_S of
    // it), and logs once when that moves the run: until when, and why.
    void _hold_guard(const NamedWait& wait);
    // Whether a wait the exchange named holds at `now`; says so once per wait no line has named.
    bool _exchange_waits(double now);
    void _send_trade_notice(const Settings& s, const std::string& symbol, const std::string& signal,
                            const std::string& order_id);

    // Borrow limits.
    static UtcTime _compute_next_5m_boundary(UtcTime now_utc);
    std::pair<double, double> _safety_factor();  // factor, percentage
    void _prefetch_maxborrowable_and_sync(const std::string& symbol);
    void _ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated);

    // Position by debt and its log line.
    static DebtPosition _position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                          const std::string& base, const std::string& quote);
    // Never throws; returns the reading it logged, none when it could not read the account.
    std::optional<DebtPosition> _log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                        bool is_isolated, const std::string& base,
                                                        const std::string& quote, double price = 0.0,
                                                        const std::string& tag = "");

    // The stop-loss/take-profit guard, one stage of a monitor run on that run's client and reading
    // (and its listing of the pair's orders, when it made one).
    void _guard_sl_tp(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                      double sl_pct, double tp_pct, double now_ts, double price, const DebtPosition& dp,
                      const Json* listed = nullptr) EXCLUDES(_state_lock);
    // The position as the cancel of the pair's orders left it, since a stop may fill while its
    // cancel is on the way: the account read again and, for a long that owes nothing, what its
    // orders sold as the exchange tells of them. Throws when either does not read.
    DebtPosition _read_after_cancel(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated);
    // Closes a position at market: the pair's orders cancelled, then one market order with the
    // repay side effect for what is left of it as the account reads after the cancel (nothing when
    // nothing is left). `rest`, when given, is asked after the cancel, with the account as read then,
    // for the most a long's close may sell, its debt whatever it reads. Fills `close` as far as it got. Throws when the close
    // is too small to send (then nothing is cancelled), when an order may still stand
    // (CancelFailed: nothing is sent), when the account or `rest` does not read after the cancel,
    // or when the close is refused.
    void _close_at_market(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                          bool is_long, const DebtPosition& dp, const LotRules& rules, double price, MarketClose& close,
                          const std::function<double(const DebtPosition& left)>& rest = {});
    // A close at market went out without a readable answer: nothing closes its position again, and
    // the guard places nothing for it, until its time-out.
    void _close_unsure(const UnsureClose& close);
    // Finishes the close a take-profit filled in part began, and says so; false while it is not
    // done. Never throws.
    bool _finish_partial_close(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                               const DebtPosition& dp, double price);
    // Closes a position whose price is at or beyond its stop-loss, and says so; never throws.
    // `own`: the coins of a long that owes nothing, the only ones it sells.
    // `listed`: the pair's orders as the guard listed them.
    void _close_beyond_stop(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                            const DebtPosition& dp, double price, double stop, const std::optional<double>& own,
                            const Json& listed);
    // A long by debt that one of its own sells (`listed` as they stood) repaid while the guard
    // cancelled it: the monitor sells what those sells left, as it finishes a take-profit's close.
    // `base_listed`: the base the account held when they were listed.
    void _hand_over_rest(const std::string& symbol, bool is_isolated, const Json& listed, double base_listed);

    // A fresh exchange client for one operation, aimed where this engine was told.
    BinanceMarginClient _new_client(const Settings& s) const;
    UtcTime _utc_now() const { return utc_from_epoch(_clock.now()); }

    // Engine-thread state (no lock).
    SettingsGetter _get_settings;
    LogCallback _log;
    FifoQueue<Json>& _q;
    SiteConnectedGetter _site_connected;
    Json _last_signal_at;  // null: no signal has passed the intake yet
    BorrowLimits _cached;
    std::optional<UtcTime> _next_sync;
    std::optional<UtcTime> _did_prefetch_for;
    double _pos_monitor_next = 0.0;
    MonitorReading _pos_last;
    // The position the engine's own last trade left on its pair: the monitor compares with it,
    // not with the reading before the trade, so a reversal is never taken for a close. Taken
    // by the next complete monitor run.
    std::optional<MonitorReading> _trade_left;
    double _guard_next = 0.0;
    double _wait_said_until = 0.0;  // the end of the last wait a line named
    std::optional<GuardRefusal> _guard_refused;  // the last protection placement and what was refused
    LastEntry _last_entry;
    std::optional<UnfinishedClose> _unfinished;  // a finishing close that failed or is unknown
    std::optional<UnsureClose> _unsure_close;    // the last close at market of unknown outcome
    PlacedProtection _placed;                    // the protection placed for the last position

private:
    const std::string _base_url;
    const std::string _ca_file;
    const Clock& _clock;
    ExchangeWait& _wait;

    std::thread _thr;                 // UI thread only
    std::atomic<bool> _stop{false};   // set once, never cleared
    std::atomic<bool> _running{false};

    mutable Mutex _arm_lock;
    bool _enabled GUARDED_BY(_arm_lock) = false;
    std::optional<UtcTime> _armed_at GUARDED_BY(_arm_lock);

    // Guards the display record only; never held across a network, log or callback call.
    mutable Mutex _state_lock;
    UiState _ui_state GUARDED_BY(_state_lock);
};

}  // namespace velmora
