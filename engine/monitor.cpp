#include "engine/trader_engine.h"

namespace velmora {

// The position monitor arrives with its own change; until then the pass skips it.
void TraderEngine::_tick_position_monitor() {}

}  // namespace velmora
