#include "core/text.h"
#include "engine/reply_fields.h"
#include "core/utc_time_iso.h"
#include "engine/trader_engine.h"
#include "notify/emailer.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

std::string price_text(double price) { return fixed_text(price, 8); }

}  // namespace

// Prices come from the price read at the start of the trade, not the fill: the same reference
// the guard falls back to when it has no entry. Every price of a selling order (a long's
// protection) is rounded down to the tick, every price of a buying order up, so neither
// order ever sits on the far side of the distance the user asked for.
void TraderEngine::_place_protective_orders(BinanceMarginClient& cli, const std::string& symbol,
                                            const std::string& signal, bool is_isolated, bool auto_repay, double sl_pct,
                                            double tp_pct, double price, double exec_qty) {
    if (!(exec_qty > 0) || !(sl_pct > 0 || tp_pct > 0)) return;
    try {
        const ExchangeFilters& filters = cli.exchange_filters(symbol);  // cached by the trade's client
        const double step = decimal_member(lot_filter(filters), "stepSize");
        const double tick = decimal_member(price_filter(filters), "tickSize");
        const double qty = step > 0 ? _floor_to_step(exec_qty, step) : exec_qty;

        const bool is_long = signal == "buy";
        const std::string close_side = is_long ? "SELL" : "BUY";
        const Rounding rounding = is_long ? ROUND_DOWN : ROUND_UP;
        const double entry = price;
        double sl_price = 0.0;
        double tp_price = 0.0;
        if (sl_pct > 0) sl_price = _quantize_to_step(entry * (is_long ? 1.0 - sl_pct : 1.0 + sl_pct), tick, rounding);
        if (tp_pct > 0) tp_price = _quantize_to_step(entry * (is_long ? 1.0 + tp_pct : 1.0 - tp_pct), tick, rounding);

        if (sl_price > 0 && tp_price > 0) {
            try {
                cli.place_oco_sl_tp(symbol, close_side, qty, tp_price, sl_price, sl_price, is_isolated, auto_repay);
                _log("🛡️🎯 OCO SL/TP: SL=" + price_text(sl_price) + " TP=" + price_text(tp_price));
            } catch (const std::exception&) {
                // Two separate orders protect as well as one OCO; the guard puts back whichever
                // of them the exchange refuses here.
                try {
                    _log("🛡️ SL: " + price_text(sl_price));
                    cli.place_sl_stop_limit(symbol, close_side, qty, sl_price, is_isolated, auto_repay);
                } catch (const std::exception&) {
                }
                try {
                    _log("🎯 TP: " + price_text(tp_price));
                    cli.place_tp_take_profit_limit(symbol, close_side, qty, tp_price, is_isolated, auto_repay);
                } catch (const std::exception&) {
                }
            }
        } else {
            if (sl_price > 0) {
                _log("🛡️ SL: " + price_text(sl_price));
                cli.place_sl_stop_limit(symbol, close_side, qty, sl_price, is_isolated, auto_repay);
            }
            if (tp_price > 0) {
                _log("🎯 TP: " + price_text(tp_price));
                cli.place_tp_take_profit_limit(symbol, close_side, qty, tp_price, is_isolated, auto_repay);
            }
        }
    } catch (const std::exception& e) {
        _log("⚠️ SL/TP non piazzati: " + std::string(e.what()));
    }
}

// The mail goes out on the engine thread, so the engine waits for the whole SMTP exchange.
void TraderEngine::_send_trade_notice(const Settings& s, const std::string& symbol, const std::string& signal,
                                      const std::string& order_id) {
    if (!s.email_enabled) return;
    try {
        const EmailSender sender = EmailSender::from_settings(s);
        const std::string action = upper_ascii(signal) + " " + symbol;
        const std::string subject = "Velmora Drivix — " + action;
        const std::string body = "Azione eseguita: " + action + "\n" + "orderId: " + order_id + "\n" +
                                 "UTC: " + iso8601_text(_utc_now()) + "\n";
        sender.send(subject, body, _ca_file);
        _log("📧 Email inviata.");
    } catch (const std::exception& e) {
        _log("❌ Email FAIL: " + std::string(e.what()));
    }
}

}  // namespace velmora
