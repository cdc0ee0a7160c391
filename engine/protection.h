#pragma once
// How a position is protected: which protective orders stand, how much they cover and at
// what prices (internal to the engine; shared by the trade and the guard).
#include "core/decimal.h"
#include "core/json_util.h"
#include "engine/trader_engine.h"

#include <string>
#include <vector>

namespace velmora::engine_detail {

// The exchange takes its fee from the coins an order receives; 0.1 % is the most it takes.
inline constexpr double FEE_RATE = 0.001;

// Protective orders standing on the side that closes the position.
struct StandingProtection {
    bool have_sl = false;
    bool have_tp = false;
    std::vector<Json> tp_ids;  // "orderId" of each take-profit, for replacing them
};
StandingProtection standing_protection(const Json& orders, const std::string& closing_side);

struct ProtectivePrices {
    double sl = 0.0;  // 0: no stop-loss
    double tp = 0.0;  // 0: no take-profit
};
// entry x (1 -/+ distance) worked out in decimal; a long's sells round down to the tick, a
// short's buys up, so neither order sits beyond the distance the user asked for.
ProtectivePrices protective_prices(bool is_long, double entry, double sl_pct, double tp_pct, double tick);

// Base to buy so that `debt` is gone once the fee has been taken from the coins bought.
double cover_debt(double debt);
// The base a protective order trades, before the lot step: a long's sell never asks for more
// than the account holds; a short's buy covers what was sold and the whole base debt.
double protective_qty(bool is_long, double wanted, const DebtPosition& held);
// Whole lot steps, down for a sell and up for a buy; unchanged without a step.
double to_lot(double qty, double step, bool is_sell);

}  // namespace velmora::engine_detail
