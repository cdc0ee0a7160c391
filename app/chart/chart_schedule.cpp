#include "app/chart/chart_schedule.h"

namespace velmora::chart {

namespace {

// Length of the white space character at `pos` (Unicode white space in UTF-8), or 0.
std::size_t space_len(std::string_view s, std::size_t pos) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3; // U+1680
    if (left >= 3 && c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                                         // U+2000..200A, 2028, 2029, 202F
    if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3; // U+205F
    if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3; // U+3000
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const auto n = space_len(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // From the back: find the last character start that is not white space.
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 3) --start;
        const auto n = space_len(s, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return s.substr(0, end);
}

} // namespace

std::string chart_pair(std::string_view symbol_var_text) {
    std::string out(trim(symbol_var_text));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out.empty() ? std::string("BTCUSDC") : out;
}

bool ChartSchedule::should_start(double now, const std::string& pair, bool fetching) const {
    if (fetching) return false;
    // A new pair resets the schedule to "due now".
    const double next_at = _chart_symbol == pair ? _chart_next_at : 0.0;
    return now >= next_at;
}

void ChartSchedule::started(double now, const std::string& pair) {
    _chart_symbol = pair;
    _chart_next_at = now + kChartPeriodS;
}

std::optional<std::string> ChartSchedule::step(double now, const std::string& pair, bool fetching) {
    if (fetching) return std::nullopt;
    if (_chart_symbol != pair) {
        _chart_symbol = pair;
        _chart_next_at = 0.0;
    }
    if (now < _chart_next_at) return std::nullopt;
    started(now, pair);
    return pair;
}

} // namespace velmora::chart
