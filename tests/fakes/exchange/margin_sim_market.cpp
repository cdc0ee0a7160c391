/*
 * Provides exact amount arithmetic in units of 1e-8 and the Market that holds the pair's rules and
 * counters. Text is parsed straight into integer units, and products and shares go through 128-bit
 * integers with explicit rounding. Rates given as doubles are turned once, at construction, into
 * parts per 1e18, so fees and interest are integer operations. The Market constructor parses its
 * option strings and throws std::invalid_argument on a malformed one.
 */
#include "tests/fakes/exchange/margin_sim_market.h"

#include <cmath>
#include <stdexcept>

namespace velmora::testing::sim {

namespace {

// Holds the product of two 64-bit amounts before it is divided back down.
__extension__ using Wide = __int128;

// Rates in parts per 1e18, so fees and interest are computed on integers, an hourly interest
// rate of a few parts per million included.
constexpr std::int64_t RATE_ONE = 1'000'000'000'000'000'000;

// Rounds to the nearest part; a negative rate gives negative parts.
std::int64_t rate_parts(double rate) { return std::llround(rate * static_cast<double>(RATE_ONE)); }

Units share_of(Units amount, std::int64_t parts) {
    const Wide p = static_cast<Wide>(amount) * parts;
    // Rounds up, so any positive rate takes at least one unit from a positive amount. E.g. 150
    // units at 0.001 is 0.15 and becomes 1.
    return static_cast<Units>((p + RATE_ONE - 1) / RATE_ONE);
}

Units must_parse(const std::string& text) {
    Units u = 0;
    if (parse_units(text, u) != Parse::ok) throw std::invalid_argument("not an amount: " + text);
    return u;
}

}  // namespace

Parse parse_units(std::string_view text, Units& out) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // Rejects "" and "." alone. "1." and ".5" are accepted, parsing to 100000000 and 50000000.
    if (whole.empty() && frac.empty()) return Parse::illegal;
    if (whole.size() > 11) return Parse::illegal;
    for (char c : whole)
        if (c < '0' || c > '9') return Parse::illegal;
    for (char c : frac)
        if (c < '0' || c > '9') return Parse::illegal;
    // Zeros past the eighth decimal are accepted, so "1.500000000" parses, while "1.000000001" is
    // too_precise.
    for (std::size_t i = 8; i < frac.size(); ++i)
        if (frac[i] != '0') return Parse::too_precise;
    Units u = 0;
    for (char c : whole) u = u * 10 + (c - '0');
    for (std::size_t i = 0; i < 8; ++i) u = u * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    out = u;
    return Parse::ok;
}

std::string units_text(Units u) {
    const bool negative = u < 0;
    const Units a = negative ? -u : u;
    // E.g. -150000005 gives "-1.50000005"; the fraction is padded to eight digits, so 5 gives
    // "0.00000005".
    std::string frac = std::to_string(a % ONE);
    frac.insert(0, 8 - frac.size(), '0');
    // Appended piece by piece: gcc 12 at -O3 warns falsely about a literal + string chain here.
    std::string out = negative ? "-" : "";
    out += std::to_string(a / ONE);
    out += '.';
    out += frac;
    return out;
}

// Rounds to the nearest unit.
Units units_of(double v) { return std::llround(v * static_cast<double>(ONE)); }

double value_of(Units u) { return static_cast<double>(u) / static_cast<double>(ONE); }

Units mul(Units a, Units b, bool round_up) {
    const Wide p = static_cast<Wide>(a) * b;
    Wide q = p / ONE;
    // E.g. 3 units x 0.5 (50000000) is 1.5 units: 1 rounded down, 2 rounded up.
    if (round_up && p % ONE != 0) ++q;
    return static_cast<Units>(q);
}

// E.g. 3 x ONE over 2 x ONE gives 150000000, i.e. 1.5; any remainder is cut off.
Units quotient(Units a, Units b) { return static_cast<Units>(static_cast<Wide>(a) * ONE / b); }

Units share_up(Units amount, double rate) { return share_of(amount, rate_parts(rate)); }

// An empty min_notional leaves the NOTIONAL filter off; the other amounts must parse.
Market::Market(const MarginSim::Options& opt)
    : _opt(opt), _step(must_parse(opt.step_size)), _min_qty(must_parse(opt.min_qty)), _tick(must_parse(opt.tick_size)),
      _price(units_of(opt.price)), _min_notional(opt.min_notional.empty() ? 0 : must_parse(opt.min_notional)),
      _fee_rate(rate_parts(opt.fee_rate)), _borrow_interest_rate(rate_parts(opt.borrow_interest_rate)) {}

bool Market::below_min_notional(Units qty, Units price) const {
    // Rounding the product down keeps the comparison exact: the minimum is whole units.
    return _min_notional > 0 && mul(qty, price, false) < _min_notional;
}

// Every fee, in base or quote, uses the one fee rate.
Units Market::fee(Units received) const { return share_of(received, _fee_rate); }

Units Market::borrow_interest(Units amount) const { return share_of(amount, _borrow_interest_rate); }

}  // namespace velmora::testing::sim
