#include "core/local_time.h"

#include "core/utc_time_iso.h"

#include <cmath>

namespace velmora {

std::string local_time_text(const std::tm& local) {
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp, n);
}

std::string local_time_text(double epoch_s) {
    // Years 1..9999 and no further: beyond them the text would lose its form (and a time_t its range).
    if (!(epoch_s >= epoch_of(iso_min_utc) && epoch_s < epoch_of(iso_end_utc))) return {};
    const auto t = static_cast<std::time_t>(std::floor(epoch_s));
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    return local_time_text(local);
}

}  // namespace velmora
