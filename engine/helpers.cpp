#include "engine/trader_engine.h"

#include "core/text.h"

#include <array>
#include <cmath>
#include <string_view>

namespace velmora {

namespace {

// Known quote assets, tried in this order; the first one the pair ends with wins.
constexpr std::array<std::string_view, 8> QUOTE_ASSETS = {"USDT", "USDC", "BUSD", "FDUSD", "TUSD", "EUR", "BTC", "ETH"};

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Byte offset where the last `n` characters of UTF-8 text start (0 when it has no more).
size_t last_chars_start(const std::string& s, size_t n) {
    size_t pos = s.size();
    while (n > 0 && pos > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
        --n;
    }
    return pos;
}

}  // namespace

std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol) {
    for (const auto quote : QUOTE_ASSETS)
        if (ends_with(symbol, quote))
            return {symbol.substr(0, symbol.size() - quote.size()), std::string(quote)};
    const size_t cut = last_chars_start(symbol, 4);
    return {symbol.substr(0, cut), symbol.substr(cut)};
}

double _floor_to_step(double value, double step) {
    if (step <= 0) return value;
    // Decimal, not binary: 0.3 / 0.1 in doubles is 2.999..., which would floor a whole lot away.
    return round_to_step(value, step, ROUND_DOWN);
}

double _quantize_to_step(double value, double step, Rounding rounding) {
    if (step <= 0) return value;
    try {
        return round_to_step(value, step, rounding);
    } catch (...) {
        return value;
    }
}

double _pct(const Json& v) {
    try {
        double x = 0.0;
        if (v.is_string()) {
            std::string text = trim_ascii(v.get<std::string>());
            if (ends_with(text, "%")) {
                std::string stripped;
                for (char c : text)
                    if (c != '%') stripped += c;
                text = stripped;
            }
            x = json_to_double(Json(text), "percentage");
        } else if (v.is_boolean()) {
            x = v.get<bool>() ? 1.0 : 0.0;
        } else {
            x = json_to_double(v, "percentage");
        }
        // Whole percentages and 0.5..1 are divided; anything smaller is already a fraction.
        // In decimal: 1.1 / 100 in binary is a hair above 0.011, which moves a price off its tick.
        if (std::fabs(x) >= 0.5) return shift_decimal(x, -2);
        return x;
    } catch (...) {
        return 0.0;
    }
}

bool _stop_loss_priced(double sl_fraction, bool is_long) {
    return sl_fraction > 0.0 && (!is_long || sl_fraction < 1.0);
}

}  // namespace velmora
