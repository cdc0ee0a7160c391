#pragma once
// What the five state labels show for one copy of the engine's display record: a text and
// a colour each. Pure; the refresh applies it to the widgets.
#include "engine/trader_engine.h"

#include <string>

namespace velmora {

struct LabelLook {
    std::string text;
    std::string color;
    bool operator==(const LabelLook&) const = default;
};

struct StateView {
    LabelLook decision;
    LabelLook action;
    LabelLook position;
    LabelLook sltp;
    LabelLook equity;
};

StateView state_view(const UiState& state);

}  // namespace velmora
