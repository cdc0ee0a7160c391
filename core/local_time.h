#pragma once
// Moments as the user's own clock shows them: the local time zone, in the form the log file
// stamps its lines with. Safe on any thread.
#include <ctime>
#include <string>

namespace velmora {

// "YYYY-MM-DD HH:MM:SS" of a broken-down local time.
std::string local_time_text(const std::tm& local);

// The same for epoch seconds (floored to the second) in the local time zone; "" for a moment the
// system cannot convert.
std::string local_time_text(double epoch_s);

}  // namespace velmora
