#include "engine/trader_engine.h"

namespace velmora {

// Placing trades arrives with its own change; until then a signal that reaches this point is
// only recorded, so the intake can be checked end to end.
void TraderEngine::_execute_trade(const std::string& pair, const std::string& side) {
    _trade_calls.emplace_back(pair, side);
}

}  // namespace velmora
