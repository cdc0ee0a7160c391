#include "core/decimal.h"

#include "core/json_util.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

using boost::multiprecision::cpp_int;

// Working precision of the decimal context the rounding follows.
constexpr int PRECISION = 28;

// sign * coef * 10^exp
struct Decimal {
    bool negative = false;
    cpp_int coef;
    int exp = 0;
};

cpp_int pow10(int n) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n)); }

int digit_count(const cpp_int& v) { return v == 0 ? 1 : static_cast<int>(v.str().size()); }

Decimal shortest_decimal(double v) {
    // real_text is the shortest round-trip form, plain or with an exponent ("1e-05").
    const std::string text = real_text(v);
    Decimal d;
    size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::string digits;
    int frac_digits = 0;
    bool in_fraction = false;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        digits += text[i];
        if (in_fraction) ++frac_digits;
    }
    int exponent = 0;
    if (i < text.size()) exponent = std::stoi(text.substr(i + 1));
    // Leading zeros go: cpp_int would read "0123" as octal.
    const auto first = digits.find_first_not_of('0');
    d.coef = first == std::string::npos ? cpp_int(0) : cpp_int(digits.substr(first));
    d.exp = exponent - frac_digits;
    return d;
}

// Rounds coef * 10^exp to PRECISION significant digits, half-even.
void round_to_precision(cpp_int& coef, int& exp) {
    const int extra = digit_count(coef) - PRECISION;
    if (extra <= 0) return;
    const cpp_int unit = pow10(extra);
    cpp_int q = coef / unit;
    const cpp_int r = coef % unit;
    const cpp_int twice = r * 2;
    if (twice > unit || (twice == unit && (q & 1) != 0)) ++q;
    coef = q;
    exp += extra;
    if (digit_count(coef) > PRECISION) {  // 999..9 rounded up to 1000..0
        coef /= 10;
        exp += 1;
    }
}

// num/den (both positive) to PRECISION significant digits, half-even: coef * 10^exp.
void divide(const cpp_int& num, const cpp_int& den, cpp_int& coef, int& exp) {
    if (num == 0) {
        coef = 0;
        exp = 0;
        return;
    }
    // Scale so the integer quotient carries more than PRECISION digits, then round once.
    const int shift = PRECISION + 2 - (digit_count(num) - digit_count(den));
    const cpp_int scaled_num = shift > 0 ? num * pow10(shift) : num;
    const cpp_int scaled_den = shift < 0 ? den * pow10(-shift) : den;
    cpp_int q = scaled_num / scaled_den;
    const cpp_int r = scaled_num % scaled_den;
    exp = -shift;
    const int extra = digit_count(q) - PRECISION;  // at least 1 by the scaling above
    const cpp_int unit = pow10(extra);
    cpp_int head = q / unit;
    const cpp_int tail = q % unit;
    // Compare the dropped part (tail + r/den) with half a unit, without losing r.
    const cpp_int dropped_twice = (tail * scaled_den + r) * 2;
    const cpp_int unit_den = unit * scaled_den;
    if (dropped_twice > unit_den || (dropped_twice == unit_den && (head & 1) != 0)) ++head;
    coef = head;
    exp += extra;
    if (digit_count(coef) > PRECISION) {
        coef /= 10;
        exp += 1;
    }
}

double to_double(bool negative, const cpp_int& coef, int exp) {
    const std::string text = std::string(negative ? "-" : "") + coef.str() + "e" + std::to_string(exp);
    return std::strtod(text.c_str(), nullptr);
}

// v rounded to a whole multiple of s, returned as the nearest double.
double round_decimal_to_step(const Decimal& v, const Decimal& s, Rounding mode) {
    // value/step = (v.coef / s.coef) * 10^(v.exp - s.exp)
    const int e = v.exp - s.exp;
    cpp_int q_coef;
    int q_exp = 0;
    divide(e >= 0 ? cpp_int(v.coef * pow10(e)) : v.coef, e < 0 ? cpp_int(s.coef * pow10(-e)) : s.coef, q_coef, q_exp);

    // Make the quotient whole: down drops the fraction, up raises any fraction (magnitudes).
    cpp_int whole;
    if (q_exp >= 0) {
        whole = q_coef * pow10(q_exp);
    } else {
        const cpp_int unit = pow10(-q_exp);
        whole = q_coef / unit;
        if (mode == Rounding::up && q_coef % unit != 0) ++whole;
    }

    cpp_int p_coef = whole * s.coef;
    int p_exp = s.exp;
    round_to_precision(p_coef, p_exp);
    return to_double(v.negative, p_coef, p_exp);
}

}  // namespace

double round_to_step(double value, double step, Rounding mode) {
    if (!std::isfinite(value) || !std::isfinite(step)) throw std::invalid_argument("not a finite number");
    if (!(step > 0.0)) throw std::invalid_argument("step must be above zero");
    return round_decimal_to_step(shortest_decimal(value), shortest_decimal(step), mode);
}

double shift_decimal(double value, int exponent) {
    if (!std::isfinite(value)) throw std::invalid_argument("not a finite number");
    const Decimal v = shortest_decimal(value);
    return to_double(v.negative, v.coef, v.exp + exponent);
}

double scale_to_step(double value, double rate, double step, Rounding mode) {
    if (!std::isfinite(value) || !std::isfinite(rate) || !std::isfinite(step))
        throw std::invalid_argument("not a finite number");
    const Decimal v = shortest_decimal(value);
    const Decimal r = shortest_decimal(rate);
    // 1 + rate, exactly: both at the finer of the two exponents.
    const int fexp = std::min(0, r.exp);
    const cpp_int one = pow10(-fexp);
    const cpp_int rate_coef = r.coef * pow10(r.exp - fexp);
    const cpp_int factor = r.negative ? cpp_int(one - rate_coef) : cpp_int(one + rate_coef);
    Decimal product;
    product.coef = v.coef * (factor < 0 ? cpp_int(-factor) : factor);
    product.negative = v.negative != (factor < 0);
    product.exp = v.exp + fexp;
    if (!(step > 0.0)) {
        round_to_precision(product.coef, product.exp);
        return to_double(product.negative, product.coef, product.exp);
    }
    return round_decimal_to_step(product, shortest_decimal(step), mode);
}

}  // namespace velmora
