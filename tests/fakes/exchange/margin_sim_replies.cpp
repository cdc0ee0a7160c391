/*
 * Builds the exchange's JSON replies for the simulated margin account and its single pair. These
 * cover error and success wrappers, exchange info, cross and isolated account views, and order
 * records, reports and fills for placed, standing, cancelled, filled and OCO orders. Wire only
 * reads the account (_a) and the market (_m) through their accessors. Amounts go out as
 * eight-decimal text from units_text, except the margin-buy borrow amount, which is sent as a
 * number. Account totals and margin levels are valued in the base asset at the last price.
 */
#include "tests/fakes/exchange/margin_sim_replies.h"

namespace velmora::testing::sim {

namespace {

// Eight-decimal zero for fields the sim always reports as zero.
const char* const ZERO = "0.00000000";
// The single self-trade mode every order record reports.
const char* const STP = "EXPIRE_MAKER";

// The value of `u` of `asset` in the base asset at the last price.
Units in_base(const Market& m, const std::string& asset, Units u) {
    if (asset == m.opt().base) return u;
    // Quote is divided by the last price and rounded down, e.g. 150 at price 30 gives 5. Without a
    // price, its value is 0.
    return m.price() > 0 ? quotient(u, m.price()) : 0;
}

// Any executed amount makes a standing order partly filled.
const char* status_of(const Entry& e) { return e.executed > 0 ? "PARTIALLY_FILLED" : "NEW"; }

}  // namespace

Reply error_reply(int code, const std::string& msg, int status) {
    // The body carries the exchange's numeric code and message, and the HTTP status comes from the
    // caller.
    return Reply{status, Json{{"code", code}, {"msg", msg}}.dump()};
}

Reply ok_reply(const Json& body) { return Reply{200, body.dump()}; }

std::string mandatory_msg(const std::string& name) {
    // The exchange's wording for a missing or malformed parameter, with the name quoted.
    return "Mandatory parameter '" + name + "' was not sent, was empty/null, or malformed.";
}

// Client ids the sim makes up are derived from the order id, so the same order always shows the
// same id.
std::string client_id(long long order_id) { return "sim-" + std::to_string(order_id); }

Json Wire::exchange_info(long long now_ms) const {
    const auto& o = _m.opt();
    // The tick, minimum quantity and step come from the market's parsed options, rendered back to
    // eight decimals; the remaining limits are fixed text.
    Json filters = Json::array({
        Json{{"filterType", "PRICE_FILTER"},
             {"minPrice", units_text(_m.tick())},
             {"maxPrice", "1000000.00000000"},
             {"tickSize", units_text(_m.tick())}},
        Json{{"filterType", "LOT_SIZE"},
             {"minQty", units_text(_m.min_qty())},
             {"maxQty", "9000.00000000"},
             {"stepSize", units_text(_m.step())}},
        Json{{"filterType", "MARKET_LOT_SIZE"}, {"minQty", ZERO}, {"maxQty", "100.00000000"}, {"stepSize", ZERO}},
        // Listed as the exchange lists it for the pair; the sim does not enforce it.
        Json{{"filterType", "PERCENT_PRICE_BY_SIDE"},
             {"bidMultiplierUp", "5"},
             {"bidMultiplierDown", "0.2"},
             {"askMultiplierUp", "5"},
             {"askMultiplierDown", "0.2"},
             {"avgPriceMins", 5}},
    });
    // NOTIONAL is listed only when the market has a minimum, so an empty option leaves it out
    // altogether.
    if (_m.min_notional() > 0)
        filters.push_back(Json{{"filterType", "NOTIONAL"},
                               {"minNotional", units_text(_m.min_notional())},
                               {"applyMinToMarket", true},
                               {"maxNotional", "9000000.00000000"},
                               {"applyMaxToMarket", false},
                               {"avgPriceMins", 5}});
    // The single pair the exchange lists, built from the options' symbol and assets.
    const Json symbol{
        {"symbol", o.symbol},
        {"status", "TRADING"},
        {"baseAsset", o.base},
        {"baseAssetPrecision", 8},
        {"quoteAsset", o.quote},
        {"quotePrecision", 8},
        {"quoteAssetPrecision", 8},
        {"baseCommissionPrecision", 8},
        {"quoteCommissionPrecision", 8},
        {"orderTypes", Json::array({"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS", "STOP_LOSS_LIMIT", "TAKE_PROFIT",
                                    "TAKE_PROFIT_LIMIT"})},
        {"icebergAllowed", true},
        {"ocoAllowed", true},
        {"quoteOrderQtyMarketAllowed", true},
        {"isSpotTradingAllowed", true},
        {"isMarginTradingAllowed", true},
        {"filters", filters},
        {"permissions", Json::array()},
        {"permissionSets", Json::array({Json::array({"SPOT", "MARGIN"})})},
        {"defaultSelfTradePreventionMode", STP},
        {"allowedSelfTradePreventionModes", Json::array({"EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"})}};
    return Json{
        {"timezone", "UTC"},
        {"serverTime", now_ms},
        {"rateLimits",
         Json::array(
             {Json{{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"}, {"intervalNum", 1}, {"limit", 6000}},
              Json{{"rateLimitType", "ORDERS"}, {"interval", "SECOND"}, {"intervalNum", 10}, {"limit", 50}}})},
        {"exchangeFilters", Json::array()},
        {"symbols", Json::array({symbol})}};
}

Json Wire::asset_row(const std::string& asset, bool isolated) const {
    const auto& all = _a.balances();
    const auto it = all.find(asset);
    // An asset never touched reads as a zero row instead of being an error.
    const Balance b = it == all.end() ? Balance{} : it->second;
    // E.g. free 5, locked 1, borrowed 3, interest 0.5 gives a net of 2.5, which is negative once
    // debt exceeds holdings.
    const Units net = b.free + b.locked - b.borrowed - b.interest;
    if (!isolated)
        return Json{{"asset", asset},
                    {"borrowed", units_text(b.borrowed)},
                    {"free", units_text(b.free)},
                    {"interest", units_text(b.interest)},
                    {"locked", units_text(b.locked)},
                    {"netAsset", units_text(net)}};
    return Json{{"asset", asset},
                {"borrowEnabled", true},
                {"borrowed", units_text(b.borrowed)},
                {"free", units_text(b.free)},
                {"interest", units_text(b.interest)},
                {"locked", units_text(b.locked)},
                {"netAsset", units_text(net)},
                {"netAssetOfBtc", units_text(net >= 0 ? in_base(_m, asset, net) : -in_base(_m, asset, -net))},
                {"repayEnabled", true},
                {"totalAsset", units_text(b.free + b.locked)}};
}

Json Wire::isolated_account(const std::optional<std::string>& symbols) const {
    const auto& o = _m.opt();
    Units assets = 0;
    Units debts = 0;
    // Only the pair's two assets count toward the isolated totals, whatever else the account
    // holds.
    for (const auto& name : {o.base, o.quote}) {
        const auto it = _a.balances().find(name);
        if (it == _a.balances().end()) continue;
        assets += in_base(_m, name, it->second.free + it->second.locked);
        debts += in_base(_m, name, it->second.borrowed + it->second.interest);
    }
    // Assets over debts: 3 against 2 gives "1.50000000". With no debt, the level reads a fixed
    // 999.
    const std::string level = debts > 0 ? units_text(quotient(assets, debts)) : "999.00000000";
    Json rows = Json::array();
    // The pair is listed when no filter is given or when its symbol appears anywhere in the filter
    // text.
    if (!symbols || symbols->find(o.symbol) != std::string::npos)
        rows.push_back(Json{{"baseAsset", asset_row(o.base, true)},
                            {"quoteAsset", asset_row(o.quote, true)},
                            {"symbol", o.symbol},
                            {"isolatedCreated", true},
                            {"enabled", true},
                            {"marginLevel", level},
                            {"marginLevelStatus", "EXCESSIVE"},
                            {"marginRatio", "10.00000000"},
                            {"indexPrice", units_text(_m.price())},
                            {"liquidatePrice", ZERO},
                            {"liquidateRate", ZERO},
                            {"tradeEnabled", true}});
    Json out{{"assets", rows}};
    // The totals come only with the answer for every pair.
    if (!symbols) {
        out["totalAssetOfBtc"] = units_text(assets);
        out["totalLiabilityOfBtc"] = units_text(debts);
        out["totalNetAssetOfBtc"] = units_text(assets - debts);
    }
    return out;
}

Json Wire::cross_account() const {
    Units assets = 0;
    Units debts = 0;
    Json rows = Json::array();
    // Cross margin values every balance the account holds, in map order, so the rows come out
    // sorted by asset name.
    for (const auto& [name, b] : _a.balances()) {
        assets += in_base(_m, name, b.free + b.locked);
        debts += in_base(_m, name, b.borrowed + b.interest);
        rows.push_back(asset_row(name, false));
    }
    return Json{{"created", true},
                {"borrowEnabled", true},
                {"marginLevel", debts > 0 ? units_text(quotient(assets, debts)) : "999.00000000"},
                {"collateralMarginLevel", "3.2"},
                {"totalAssetOfBtc", units_text(assets)},
                {"totalLiabilityOfBtc", units_text(debts)},
                {"totalNetAssetOfBtc", units_text(assets - debts)},
                {"TotalCollateralValueInUSDT", ZERO},
                {"totalOpenOrderLossInUSDT", ZERO},
                {"tradeEnabled", true},
                {"transferInEnabled", true},
                {"transferOutEnabled", true},
                {"accountType", "MARGIN_1"},
                {"userAssets", rows}};
}

// A standing order reports NEW until some of it executes.
Json Wire::open_order(const Entry& e, const Leg& l) const { return order_record(e, l, status_of(e)); }

// One leg of an entry as the order query returns it; the executed amounts are the entry's, shared
// by every leg of its list.
Json Wire::order_record(const Entry& e, const Leg& l, const std::string& status) const {
    return Json{{"clientOrderId", l.client_id},
                {"cummulativeQuoteQty", units_text(e.executed_quote)},
                {"executedQty", units_text(e.executed)},
                {"icebergQty", ZERO},
                {"isWorking", l.stop == 0 || l.triggered},  // a stop works once it triggers
                {"orderId", l.id},
                {"origQty", units_text(e.qty)},
                {"price", units_text(l.price)},
                {"side", e.side},
                {"status", status},
                {"stopPrice", units_text(l.stop)},
                {"symbol", _m.opt().symbol},
                {"isIsolated", e.isolated},
                {"time", e.time_ms},
                {"timeInForce", "GTC"},
                {"type", l.type},
                {"selfTradePreventionMode", STP},
                {"updateTime", e.update_ms}};
}

// The fields every report of a standing or cancelled order ends with, in the exchange's order.
void Wire::add_order_state(Json& j, const Entry& e, const Leg& l, const char* status) const {
    j["price"] = units_text(l.price);
    j["origQty"] = units_text(e.qty);
    j["executedQty"] = units_text(e.executed);
    j["cummulativeQuoteQty"] = units_text(e.executed_quote);
    j["status"] = status;
    j["timeInForce"] = "GTC";
    j["type"] = l.type;
    j["side"] = e.side;
    // Only stops carry stopPrice.
    if (l.stop > 0) j["stopPrice"] = units_text(l.stop);
    j["selfTradePreventionMode"] = STP;
}

Json Wire::cancel_report(const Entry& e, const Leg& l, bool iso, bool in_bulk) const {
    Json j{{"symbol", _m.opt().symbol}, {"isIsolated", iso}, {"origClientOrderId", l.client_id}, {"orderId", l.id}};
    // The cancel of all open orders reports each lone order with its list id (-1) and its
    // self-trade mode; the cancel of one order answers without either.
    if (in_bulk) j["orderListId"] = e.list_id;
    // The cancel's own client id is derived from the leg id.
    j["clientOrderId"] = "sim-cancel-" + std::to_string(l.id);
    add_order_state(j, e, l, "CANCELED");
    if (!in_bulk) j.erase("selfTradePreventionMode");
    return j;
}

Json Wire::order_report(const Entry& e, const Leg& l, const char* status, long long now_ms) const {
    // The list id is -1 for a lone order.
    Json j{{"symbol", _m.opt().symbol},
           {"orderId", l.id},
           {"orderListId", e.list_id},
           {"clientOrderId", l.client_id},
           {"transactTime", now_ms}};
    add_order_state(j, e, l, status);
    return j;
}

Json Wire::list_report(const Entry& e, const char* list_status, const char* order_status, bool iso,
                       long long now_ms) const {
    Json orders = Json::array();
    Json reports = Json::array();
    // Each leg appears twice: briefly in orders and fully in orderReports, all with the same
    // status.
    for (const Leg& l : e.legs) {
        orders.push_back(Json{{"symbol", _m.opt().symbol}, {"orderId", l.id}, {"clientOrderId", l.client_id}});
        reports.push_back(order_report(e, l, order_status, now_ms));
    }
    // Only a placement reads EXECUTING; any other list status reports the list as ALL_DONE.
    const bool placed = std::string(list_status) == "EXEC_STARTED";
    return Json{{"orderListId", e.list_id},
                {"contingencyType", "OCO"},
                {"listStatusType", list_status},
                {"listOrderStatus", placed ? "EXECUTING" : "ALL_DONE"},
                {"listClientOrderId", e.list_client_id},
                {"transactionTime", now_ms},
                {"symbol", _m.opt().symbol},
                {"isIsolated", iso},
                {"orders", orders},
                {"orderReports", reports}};
}

// The reply to an order that filled at once. It has a single fill, priced at the trade price,
// while price reports the order's own limit.
Json Wire::full_fill(long long id, const std::string& side, const std::string& type, Units limit, Units qty,
                     const FillResult& f, bool iso, long long now_ms, Units borrowed,
                     const std::string& borrowed_asset) const {
    Json j{{"symbol", _m.opt().symbol},
           {"orderId", id},
           {"clientOrderId", client_id(id)},
           {"isIsolated", iso},
           {"transactTime", now_ms},
           {"price", units_text(limit)},
           {"origQty", units_text(qty)},
           {"executedQty", units_text(f.qty)},
           {"cummulativeQuoteQty", units_text(f.quote)},
           {"status", "FILLED"},
           {"timeInForce", "GTC"},
           {"type", type},
           {"side", side},
           {"selfTradePreventionMode", STP}};
    // The borrow fields appear only when placing the order borrowed something.
    if (borrowed > 0) {
        j["marginBuyBorrowAmount"] = value_of(borrowed);
        j["marginBuyBorrowAsset"] = borrowed_asset;
    }
    j["fills"] = Json::array({Json{{"price", units_text(f.price)},
                                   {"qty", units_text(f.qty)},
                                   {"commission", units_text(f.commission)},
                                   {"commissionAsset", f.commission_asset},
                                   {"tradeId", f.trade_id}}});
    return j;
}

// The reply to an order that joined the book, which has nothing filled yet.
Json Wire::full_new(const Entry& e, const Leg& l, long long now_ms) const {
    Json j{{"symbol", _m.opt().symbol},
           {"orderId", l.id},
           {"clientOrderId", l.client_id},
           {"isIsolated", e.isolated},
           {"transactTime", now_ms}};
    add_order_state(j, e, l, "NEW");
    j["fills"] = Json::array();
    return j;
}

// The shortest acknowledgement, with no order state.
Json Wire::ack(long long id, bool iso, long long now_ms) const {
    return Json{{"symbol", _m.opt().symbol},
                {"orderId", id},
                {"clientOrderId", client_id(id)},
                {"isIsolated", iso},
                {"transactTime", now_ms}};
}

}  // namespace velmora::testing::sim
