#pragma once
// The program's one reporting channel: a thread-safe callable taking one message text.
#include <functional>
#include <string>

namespace velmora {

using LogCallback = std::function<void(const std::string&)>;

}  // namespace velmora
