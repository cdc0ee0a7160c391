/*
 * Tests the engine's background position monitor through MonitorRig, where each run_at runs the
 * monitor at a given time against a fake exchange and a settings getter. A run reads the settings,
 * the account and the price, publishes a reading to the UI state and keeps it in _pos_last, then
 * compares it with the previous reading of the same pair. The suites cover the gates that stop a
 * run, the three-second cadence, what gets published, which transitions are logged, and when a
 * leftover debt is repaid. Table-driven tests reuse one rig and call restart() at the start of
 * each case, then check recorded requests, log lines and the engine's fields.
 */
#include "tests/engine/monitor_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {
namespace {

using Lines = std::vector<std::string>;

// Account fields are, in order, borrowed base, borrowed quote, free base and free quote, as the
// publishing test confirms. FLAT owes nothing, LONG owes quote (read as long) and SHORT owes base
// (read as short).
const Account FLAT{0.0, 0.0, 0.0, 1000.0};
const Account LONG{0.0, 2512.37, 0.0412, 3.5};
const Account SHORT{0.5, 0.0, 0.0, 31000.0};

std::vector<std::string> repays_sent(const FakeExchange& ex) {
    std::vector<std::string> out;
    for (const auto& r : ex.requests("POST", REPAY)) {
        EXPECT_TRUE(r.signature_ok);
        out.push_back(r.param("asset").value_or("?") + " " + r.param("amount").value_or("?") + " " +
                      r.param("type").value_or("?") + " " + r.param("isIsolated").value_or("-") + " " +
                      r.param("symbol").value_or("-"));
    }
    return out;
}

TEST(MonitorGates, ClosedGatesMakeNoCallAtAll) {
    struct Case {
        const char* name;
        bool armed, online;
        const char* key;
        const char* secret;
        bool settings_read;  // the missing-key gate comes after the cadence and the settings
    };
    // The first two gates stop a run before the settings are read. The two key gates can only be
    // checked after the settings are read, which is why settings_read differs between them.
    const Case cases[] = {
        {"disarmed", false, true, kFakeApiKey, kFakeApiSecret, false},
        {"site offline", true, false, kFakeApiKey, kFakeApiSecret, false},
        {"no API key", true, true, "", kFakeApiSecret, true},
        {"no API secret", true, true, kFakeApiKey, "", true},
    };
    MonitorRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.restart();
        rig.set_account(LONG);
        if (!c.armed) rig.engine->enable_trading(false);
        rig.site_online = c.online;
        rig.change_settings([&](Settings& s) {
            s.api_key = c.key;
            s.api_secret = c.secret;
        });
        // The log is cleared after setup, so the checks below see only what this run wrote.
        rig.log.clear();
        const int settings_before = rig.settings.calls();

        rig.run_at(T0);
        EXPECT_TRUE(rig.exchange.requests().empty());
        EXPECT_TRUE(rig.log.lines().empty());
        EXPECT_EQ(rig.engine->get_ui_state().position, "unknown");
        // This compares the getter's call count before and after the run, so it shows whether the
        // run got far enough to read the settings.
        EXPECT_EQ(rig.settings.calls() > settings_before, c.settings_read);
        // A run stopped at the key check still counts for the cadence; the earlier gates do not.
        EXPECT_EQ(rig.engine->_pos_monitor_next, c.settings_read ? T0 + 3.0 : 0.0);

        // Reopens every gate. A case stopped at the key check already has its next run due at
        // T0+3, so the run at T0+1 reads nothing. The earlier gates left the due time at 0, so
        // those cases read at once.
        rig.engine->enable_trading(true);
        rig.site_online = true;
        rig.settings.set(keyed_settings());
        rig.run_at(T0 + 1.0);
        EXPECT_EQ(rig.account_reads().size(), c.settings_read ? 0u : 1u);
        // At T0+3 every case has exactly one read. For key-gate cases this is their first read.
        // For the others it is the read from T0+1, whose next run is not due until T0+4.
        rig.run_at(T0 + 3.0);
        EXPECT_EQ(rig.account_reads().size(), 1u);
    }
}

TEST(MonitorCadence, RunsStartAtLeastThreeSecondsApart) {
    MonitorRig rig;
    rig.set_account(FLAT);
    struct Step {
        double t;
        size_t reads;
    };
    // Traces the cadence. A read at T0 sets the next due time to T0+3, so T0+2.999 waits. The read
    // at 6.4 sets the next to 9.4, not 9.0, so the three seconds count from when the last run
    // actually ran.
    const Step steps[] = {{T0, 1},       {T0 + 0.2, 1}, {T0 + 2.999, 1}, {T0 + 3.0, 2}, {T0 + 3.1, 2},
                          {T0 + 5.9, 2}, {T0 + 6.4, 3}, {T0 + 9.3, 3},   {T0 + 9.4, 4}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t - T0);
        rig.run_at(s.t);
        EXPECT_EQ(rig.account_reads().size(), s.reads);
    }

    // Disarmed for a while: nothing; armed again after the interval, the next run comes at once.
    rig.engine->enable_trading(false);
    // A disarmed run neither reads nor moves the due time, which is still T0+12.4 from the read at
    // 9.4.
    rig.run_at(T0 + 13.0);
    rig.engine->enable_trading(true);
    EXPECT_EQ(rig.account_reads().size(), 4u);
    // That due time has already passed, so the first armed run after it reads at once.
    rig.run_at(T0 + 13.2);
    EXPECT_EQ(rig.account_reads().size(), 5u);
}

TEST(MonitorPublishing, WritesTheReadingOfTheFormsPairToTheDisplay) {
    struct Case {
        const char* name;
        const char* form_symbol;
        const char* margin_mode;
        const char* account_path;
        const char* symbol;
        const char* base;
        const char* quote;
    };
    // The form's pair is upper-cased and an empty pair falls back to BTCUSDC. The margin mode must
    // equal "isolated" exactly to use the isolated account; "Isolated" goes to the cross account.
    const Case cases[] = {
        {"isolated, upper-cased", "ethusdt", "isolated", ISO_ACCOUNT, "ETHUSDT", "ETH", "USDT"},
        {"empty pair reads as BTCUSDC", "", "isolated", ISO_ACCOUNT, "BTCUSDC", "BTC", "USDC"},
        {"anything but exactly isolated is cross", "BTCUSDC", "Isolated", CROSS_ACCOUNT, "BTCUSDC", "BTC", "USDC"},
    };
    MonitorRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.restart();
        rig.set_assets(c.base, c.quote);
        rig.set_account(Account{0.0, 500.12, 0.0249, 3.5});
        rig.change_settings([&](Settings& s) {
            s.symbol = c.form_symbol;
            s.margin_mode = c.margin_mode;
        });
        rig.run_at(T0);

        // Exactly one account read, on the path that matches the chosen margin mode.
        ASSERT_EQ(rig.exchange.count("GET", c.account_path), 1u);
        EXPECT_EQ(rig.exchange.requests("GET", TICKER).at(0).param("symbol"), c.symbol);
        const UiState ui = rig.engine->get_ui_state();
        EXPECT_EQ(ui.position, "long");
        EXPECT_EQ(ui.symbol, c.symbol);
        EXPECT_DOUBLE_EQ(ui.borrowed_base, 0.0);
        EXPECT_DOUBLE_EQ(ui.borrowed_quote, 500.12);
        EXPECT_DOUBLE_EQ(ui.free_base, 0.0249);
        EXPECT_DOUBLE_EQ(ui.free_quote, 3.5);
        EXPECT_DOUBLE_EQ(ui.price, 60000.0);
        // Equity is free base × price + free quote − borrowed base × price − borrowed quote. Here
        // that is 0.0249 × 60000 + 3.5 − 0 − 500.12 = 997.38.
        EXPECT_NEAR(ui.est_equity_quote, 997.38, 1e-9);
        EXPECT_EQ(ui.last_action, "ARMED");  // not the monitor's to change on a first reading
        EXPECT_TRUE(rig.log.engine_lines().empty());

        // The kept reading must match what was published. Its debt_total is the sum of base and
        // quote debt.
        const MonitorReading& last = rig.engine->_pos_last;
        EXPECT_EQ(last.symbol, c.symbol);
        EXPECT_EQ(last.pos, "long");
        EXPECT_DOUBLE_EQ(last.debt_total, 500.12);
        EXPECT_DOUBLE_EQ(last.borrowed_quote, 500.12);
    }
}

// A refused price lookup leaves the price at 0. Equity is then 0 even though 6500 USDC is free, so
// equity is not made from the quote amounts alone.
TEST(MonitorPublishing, WithoutAPriceTheEquityIsZero) {
    MonitorRig rig;
    rig.exchange.reply("GET", TICKER, 400, R"({"code":-1121,"msg":"Invalid symbol."})");
    rig.set_account(Account{0.1, 0.0, 0.0, 6500.0});
    rig.run_at(T0);
    const UiState ui = rig.engine->get_ui_state();
    EXPECT_EQ(ui.position, "short");
    EXPECT_DOUBLE_EQ(ui.borrowed_base, 0.1);
    EXPECT_DOUBLE_EQ(ui.free_quote, 6500.0);
    EXPECT_EQ(ui.price, 0.0);
    EXPECT_EQ(ui.est_equity_quote, 0.0);
}

TEST(MonitorPublishing, AFailedAccountReadKeepsThePreviousReadingAndTheCadence) {
    MonitorRig rig;
    rig.set_account(LONG);
    rig.run_at(T0);
    rig.set_account(FLAT);
    // From now on every account read fails until this is turned off again.
    rig.fail_account_reads(true);
    // This run is due and fails. The display and the kept reading stay long, and nothing is
    // logged.
    rig.run_at(T0 + 3.0);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(rig.engine->_pos_last.pos, "long");
    EXPECT_TRUE(rig.log.engine_lines().empty());

    // The failed run still moved the cadence; the next complete reading sees the close.
    rig.fail_account_reads(false);
    // The failed run at T0+3 set the next due time to T0+6, so at T0+5.9 there is still only the
    // first read.
    rig.run_at(T0 + 5.9);
    EXPECT_EQ(rig.account_reads().size(), 2u);
    // The first complete reading after the failure is FLAT. Compared with the long kept from T0,
    // it is reported as a close.
    rig.run_at(T0 + 6.0);
    EXPECT_EQ(rig.engine->get_ui_state().last_action, "CLOSE (BG)");
}

TEST(MonitorPublishing, AFailingSettingsGetterReachesTheLoopAfterTheCadenceMoved) {
    MonitorRig rig;
    // Replaces the settings getter with one that throws.
    rig.engine->_get_settings = []() -> Settings { throw std::runtime_error("form gone"); };
    rig.clock.set(T0);
    // The tick is called directly, without run_at, so the getter's exception reaches the test.
    EXPECT_THROW(rig.engine->_tick_position_monitor(), std::runtime_error);
    // The due time was already moved before the settings were read, which matches the key-gate
    // cases above.
    EXPECT_EQ(rig.engine->_pos_monitor_next, T0 + 3.0);
}

// A reader on another thread only ever sees whole readings: the published fields change together.
TEST(MonitorPublishing, AReaderNeverSeesHalfAReading) {
    MonitorRig rig;
    const Account a{0.0, 100.0, 0.01, 5.0};
    const Account b{0.2, 0.0, 0.3, 7000.0};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const UiState ui = rig.engine->get_ui_state();
            // "start" is the state before any reading is published. Any mix of fields from a, b
            // and the start counts as torn.
            const bool start = ui.position == "unknown" && ui.borrowed_quote == 0.0 && ui.free_quote == 0.0;
            const bool is_a = ui.position == "long" && ui.borrowed_quote == 100.0 && ui.borrowed_base == 0.0 &&
                              ui.free_base == 0.01 && ui.free_quote == 5.0;
            const bool is_b = ui.position == "short" && ui.borrowed_base == 0.2 && ui.borrowed_quote == 0.0 &&
                              ui.free_base == 0.3 && ui.free_quote == 7000.0;
            if (!start && !is_a && !is_b) ++torn;
        }
    });
    // Thirty runs three seconds apart, so each one reads, alternating between a and b. The last, i
    // = 29, is odd and publishes b, which is short.
    for (int i = 0; i < 30; ++i) {
        rig.set_account(i % 2 ? b : a);
        rig.run_at(T0 + 3.0 * i);
    }
    // Stops the reader only after every run has finished, then joins it before counting.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(rig.engine->get_ui_state().position, "short");
}

// What the monitor reports between two complete readings of the same pair.
TEST(MonitorTransitions, OnlyAClosedOrAFreshPositionIsReported) {
    // The snapshot written after a close of FLAT at 60000. Its est_eq of 1000.00 is just the 1000
    // free USDC.
    const std::string close_snapshot =
        "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.000000 USDC 1000.00 | "
        "debt: BTC 0.000000 USDC 0.00 | est_eq: 1000.00 USDC";
    struct Case {
        const char* name;
        std::optional<Account> before;  // none: the first reading since start
        Account now;
        Lines lines;
        const char* last_action;
        bool closed;  // orders cancelled, entry forgotten
    };
    // Only flat after debt, or debt after flat, writes lines. A close also marks the display
    // "CLOSE (BG)". A flip between long and short, a first reading and an unchanged state write
    // nothing.
    const Case cases[] = {
        {"long, then flat",
         LONG,
         FLAT,
         {"✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)", close_snapshot},
         "CLOSE (BG)",
         true},
        {"short, then flat",
         SHORT,
         FLAT,
         {"✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)", close_snapshot},
         "CLOSE (BG)",
         true},
        {"flat, then long",
         FLAT,
         LONG,
         {"📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 2512.37"},
         "ARMED",
         false},
        {"flat, then short",
         FLAT,
         SHORT,
         {"📌 POS APERTA da DEBT (background) — SHORT | debt: BTC 0.500000 USDC 0.00"},
         "ARMED",
         false},
        {"first reading", std::nullopt, LONG, {}, "ARMED", false},
        {"first reading, flat", std::nullopt, FLAT, {}, "ARMED", false},
        {"long, then short", LONG, SHORT, {}, "ARMED", false},
        {"short, then long", SHORT, LONG, {}, "ARMED", false},
        {"flat, then flat", FLAT, FLAT, {}, "ARMED", false},
        {"long, then long", LONG, LONG, {}, "ARMED", false},
    };
    MonitorRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.restart();
        double t = T0;
        if (c.before) {
            rig.set_account(*c.before);
            rig.run_at(t);
            // The compared run comes three seconds later, exactly when it is due.
            t += 3.0;
        }
        // The entry is set after the earlier reading, so only the compared run can clear it.
        const LastEntry entry{"BTCUSDC", "buy", 60000.0, 0.0412, {}};
        rig.engine->_last_entry = entry;
        rig.set_account(c.now);
        // Each line is paired with the last action shown when it was written.
        std::vector<std::string> shown;
        // Hooks the engine's log to record the last action as it stands at each line. This is how
        // the test checks that the display is marked before the first close line.
        rig.engine->_log = [&](const std::string& line) {
            rig.log(line);
            shown.push_back(rig.engine->get_ui_state().last_action);
        };
        // A protective order stands, so a fall of the debt total is not taken for a leftover.
        rig.exchange.reply("GET", OPEN_ORDERS, 200, R"([{"orderId":1,"side":"BUY","type":"STOP_LOSS_LIMIT"}])");
        // Requests are cleared so the order of the compared run's own calls can be checked from
        // the end.
        rig.exchange.clear_requests();
        rig.log.clear();
        rig.run_at(t);

        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        EXPECT_EQ(rig.engine->get_ui_state().last_action, c.last_action);
        if (c.closed) {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.front(), "CLOSE (BG)");  // the display is marked before the line
            // Price, account, snapshot's account, then the pair's orders are cancelled.
            const auto reqs = rig.exchange.requests();
            ASSERT_FALSE(reqs.empty());
            // The last call of a close cancels the pair's open orders on the isolated account.
            EXPECT_EQ(reqs.back().method + " " + reqs.back().path, std::string("DELETE ") + OPEN_ORDERS);
            EXPECT_EQ(reqs.back().param("symbol"), "BTCUSDC");
            EXPECT_EQ(reqs.back().param("isIsolated"), "TRUE");
            // A close forgets the remembered entry: no symbol, no side, zero price and zero
            // quantity.
            EXPECT_EQ(rig.engine->_last_entry.symbol, std::nullopt);
            EXPECT_EQ(rig.engine->_last_entry.side, std::nullopt);
            EXPECT_EQ(rig.engine->_last_entry.entry, 0.0);
            EXPECT_EQ(rig.engine->_last_entry.qty, 0.0);
        } else {
            EXPECT_EQ(rig.exchange.count("DELETE", OPEN_ORDERS), 0u);
            EXPECT_EQ(rig.engine->_last_entry.symbol, "BTCUSDC");
            EXPECT_EQ(rig.engine->_last_entry.qty, 0.0412);
        }
        // After every run the published position equals the kept reading's position.
        EXPECT_EQ(rig.engine->get_ui_state().position, rig.engine->_pos_last.pos);
    }
}

TEST(MonitorTransitions, ACloseStillCompletesWhenTheSnapshotAndTheCancelFail) {
    MonitorRig rig;
    rig.set_account(LONG);
    rig.run_at(T0);
    rig.set_account(FLAT);
    // The cancel is refused, and both the open-order listing and the price lookup fail with 500.
    rig.exchange.reply("DELETE", OPEN_ORDERS, 400, R"({"code":-2011,"msg":"Unknown order sent."})");
    rig.exchange.reply("GET", OPEN_ORDERS, 500, "{}");
    rig.exchange.reply("GET", TICKER, 500, "{}");
    rig.engine->_last_entry = LastEntry{"BTCUSDC", "buy", 60000.0, 0.0412, {}};
    rig.run_at(T0 + 3.0);
    // The close line is still written. Without a price, the snapshot has no price and no est_eq
    // part.
    EXPECT_EQ(rig.log.engine_lines(),
              (Lines{"✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)",
                     "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT | free: BTC 0.000000 USDC 1000.00 | debt: BTC "
                     "0.000000 USDC 0.00"}));
    // The entry is forgotten even though the cancel was refused.
    EXPECT_EQ(rig.engine->_last_entry.qty, 0.0);
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    EXPECT_EQ(rig.engine->_pos_last.pos, "flat");
}

// A new pair in the form starts a fresh comparison: the previous reading belongs to other assets.
TEST(MonitorTransitions, AChangeOfPairReportsNothingAndRepaysNothing) {
    struct Case {
        const char* name;
        Account eth, btc;
    };
    // In the second case, a debt of 10 after 100 would be a residue on the same pair. Across pairs
    // it is not treated as one.
    const Case cases[] = {
        {"long, then the new pair flat", Account{0.0, 100.0, 0.04, 0.0}, FLAT},
        {"long, then the new pair with a fifth of the debt", Account{0.0, 100.0, 0.04, 0.0},
         Account{0.0, 10.0, 0.0002, 0.0}},
        {"flat, then the new pair long", FLAT, LONG},
    };
    MonitorRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.restart();
        rig.change_settings([](Settings& s) { s.symbol = "ETHUSDC"; });
        rig.set_assets("ETH", "USDC");
        rig.set_account(c.eth);
        rig.run_at(T0);
        rig.change_settings([](Settings& s) { s.symbol = "BTCUSDC"; });
        rig.set_assets("BTC", "USDC");
        rig.set_account(c.btc);
        rig.run_at(T0 + 3.0);

        EXPECT_TRUE(rig.log.engine_lines().empty());
        // No open-order listing is made, so the residue check never started.
        EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), 0u);
        EXPECT_EQ(rig.exchange.count("POST", REPAY), 0u);
        EXPECT_EQ(rig.exchange.count("DELETE", OPEN_ORDERS), 0u);
        EXPECT_EQ(rig.engine->get_ui_state().symbol, "BTCUSDC");
        EXPECT_EQ(rig.engine->_pos_last.symbol, "BTCUSDC");
    }
}

// A small leftover of debt after a close, with nothing of the pair still open, is paid back.
TEST(ResidualDebt, IsRepaidOnlyWhenItFellBelowAFifthWithNoOrderOpen) {
    // Debt totals add base and quote: 0.00002 + 19.9 = 19.90002 is shown against the earlier 100,
    // which is below a fifth of it.
    const std::string noticed =
        "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈19.90002000 | provo REPAY";
    const Account before{0.0, 100.0, 0.0016, 0.0};
    const Account residue{0.00002, 19.9, 0.0, 0.5};
    struct Case {
        const char* name;
        Account before, now;
        bool auto_repay = true;
        bool isolated = true;
        bool mode_switched = false;  // the form's margin mode changed between the two readings
        // The listing reply that the fake exchange gives for the pair's open orders in this case.
        struct { int status; const char* body; } orders{200, "[]"};  // no std::string: gcc 12 -O2 warns falsely
        int repay_status = 200;
        // Left at all zero unless a case sets it, so "both assets" and "only the asset that
        // carries debt" end with nothing left.
        Account after{};  // what the account shows once a repay went through
        bool reread_fails = false;
        Lines lines = {};
        std::vector<std::string> repays = {};
    };
    // Repays go base first, each asset with debt gets its own repay, and amounts have eight
    // decimals. 20 against 100 is exactly a fifth, so it is not a residue. A long that flipped
    // into a short owes a different asset.
    const Case cases[] = {
        {.name = "both assets, base first, then nothing left",
         .before = before,
         .now = residue,
         .lines = {noticed, "✅ Debito residuo saldato. Riparto flat."},
         .repays = {"BTC 0.00002000 REPAY TRUE BTCUSDC", "USDC 19.90000000 REPAY TRUE BTCUSDC"}},
        {.name = "cross account",
         .before = before,
         .now = residue,
         .isolated = false,
         .lines = {noticed, "✅ Debito residuo saldato. Riparto flat."},
         .repays = {"BTC 0.00002000 REPAY - -", "USDC 19.90000000 REPAY - -"}},
        {.name = "only the asset that carries debt",
         .before = before,
         .now = Account{0.0, 19.9, 0.0, 0.5},
         .lines = {"⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈19.90000000 | provo REPAY",
                   "✅ Debito residuo saldato. Riparto flat."},
         .repays = {"USDC 19.90000000 REPAY TRUE BTCUSDC"}},
        {.name = "some debt is left",
         .before = before,
         .now = residue,
         .after = Account{0.0, 0.00001, 0.0, 0.0},
         .lines = {noticed, "⚠️ Debito residuo ancora presente: 0.00001000"},
         .repays = {"BTC 0.00002000 REPAY TRUE BTCUSDC", "USDC 19.90000000 REPAY TRUE BTCUSDC"}},
        {.name = "both repays refused: each is still tried",
         .before = before,
         .now = residue,
         .repay_status = 400,
         .lines = {noticed, "⚠️ Debito residuo ancora presente: 19.90002000"},
         .repays = {"BTC 0.00002000 REPAY TRUE BTCUSDC", "USDC 19.90000000 REPAY TRUE BTCUSDC"}},
        // An order that may still stand may yet need the debt to repay itself.
        {.name = "a failed listing: nothing this run",
         .before = before,
         .now = residue,
         .orders = {500, R"({"code":-1001,"msg":"Internal error."})"}},
        {.name = "the re-reading fails: no last line",
         .before = before,
         .now = residue,
         .reread_fails = true,
         .lines = {noticed},
         .repays = {"BTC 0.00002000 REPAY TRUE BTCUSDC", "USDC 19.90000000 REPAY TRUE BTCUSDC"}},
        {.name = "automatic repay off: the notice only",
         .before = before,
         .now = residue,
         .auto_repay = false,
         .lines = {noticed}},
        {.name = "an order still open: not even the notice",
         .before = before,
         .now = residue,
         .orders = {200, R"([{"orderId":29001,"side":"SELL","type":"STOP_LOSS_LIMIT"}])"}},
        {.name = "exactly a fifth is not below it", .before = before, .now = Account{0.0, 20.0, 0.0, 0.0}},
        // Base units against quote units: the live short's loan is no leftover of the long.
        {.name = "a long flipped into a short", .before = before, .now = Account{0.0016, 0.0, 0.0, 100.0}},
        {.name = "the other account now", .before = before, .now = residue, .mode_switched = true},
        {.name = "no previous debt: a fresh position, not a residue",
         .before = FLAT,
         .now = Account{0.0, 19.9, 0.0, 0.0},
         .lines = {"📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 19.90"}},
        {.name = "no debt now",
         .before = before,
         .now = Account{0.0, 0.0, 0.0, 0.0},
         .lines = {"✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)",
                   "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.000000 USDC "
                   "0.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: 0.00 USDC"}},
    };
    MonitorRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.restart();
        rig.change_settings([&](Settings& s) {
            s.auto_repay = c.auto_repay;
            s.margin_mode = c.isolated ? "isolated" : "cross";
        });
        rig.set_account(c.before);
        rig.run_at(T0);
        // Switching the margin mode after the first reading makes the second reading come from the
        // other account.
        if (c.mode_switched)
            rig.change_settings([&](Settings& s) { s.margin_mode = c.isolated ? "cross" : "isolated"; });
        rig.set_account(c.now);
        // Sets what the account reads show once a repay is answered with this status.
        rig.account_after_repay(c.after, c.repay_status);
        rig.exchange.reply("GET", OPEN_ORDERS, c.orders.status, c.orders.body);
        if (c.reread_fails) {
            // Makes the account reads fail from the first repay on, so the re-read after the
            // repays fails.
            rig.exchange.on("POST", REPAY, [&rig](const RecordedRequest&) {
                rig.fail_account_reads(true);
                return Reply{200, R"({"tranId":1})"};
            });
        }
        rig.exchange.clear_requests();
        rig.log.clear();
        const double t = T0 + 3.0;
        rig.run_at(t);

        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        EXPECT_EQ(repays_sent(rig.exchange), c.repays);
        const auto reads = rig.account_reads();
        // reads[0] is the first run's read at T0.
        if (!c.repays.empty()) {
            // The account is read again 0.3 s after the repays went out.
            ASSERT_EQ(reads.size(), 3u);
            EXPECT_DOUBLE_EQ(reads[1], t);
            EXPECT_DOUBLE_EQ(reads[2], t + 0.3);
            // The run's own reading is what is shown and kept, the repay notwithstanding.
            EXPECT_EQ(rig.engine->_pos_last.pos, c.now.borrowed_quote > 0 ? "long" : "short");
            EXPECT_DOUBLE_EQ(rig.engine->_pos_last.debt_total, c.now.borrowed_base + c.now.borrowed_quote);
            EXPECT_DOUBLE_EQ(rig.engine->get_ui_state().borrowed_quote, c.now.borrowed_quote);
        } else {
            // With no repay, the clock does not move during the run.
            EXPECT_EQ(rig.clock.now(), t);  // no pause without a repay
        }
    }
}

}  // namespace
}  // namespace velmora::testing
