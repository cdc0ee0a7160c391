#pragma once
// The program's one reporting channel: a thread-safe callable taking one message text.
#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

using LogCallback = std::function<void(const std::string&)>;

// The channel cuts each message to this many bytes: no line of the program's own comes near
// it, while a reply body of megabytes would hold the window for minutes as Tk wraps it.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 2000;

}  // namespace velmora
