#pragma once
// Exact decimal rounding of prices and quantities to an exchange step. Binary doubles
// cannot hold 0.1, so both numbers are taken as the shortest decimal text that reads back
// to them (0.1 is exactly one tenth) and the arithmetic is done on decimal integers.
// Stateless; any thread.

namespace velmora {

enum class Rounding { down, up };
// Towards zero / away from zero, as the decimal context names them.
inline constexpr Rounding ROUND_DOWN = Rounding::down;
inline constexpr Rounding ROUND_UP = Rounding::up;

// `value` rounded to a whole multiple of `step`: the quotient value/step is taken to 28
// significant digits (half-even), made whole in the direction `mode` names, multiplied by
// the step and returned as the nearest double. Throws std::invalid_argument when value or
// step is not finite or step is not above zero.
double round_to_step(double value, double step, Rounding mode);

// `value` x (1 + `rate`) worked out in decimal on the shortest texts of both, so 60000 x
// (1 + 0.015) is 60900 and not a hair below it, then rounded to `step` as above; with a
// step of zero or less the exact product is returned. Throws std::invalid_argument on a
// value, rate or step that is not finite.
double scale_to_step(double value, double rate, double step, Rounding mode);

// `value` x 10^`exponent` on the shortest decimal text of `value`, as the nearest double: 1.1
// percent is 0.011, where 1.1 / 100 in binary is 0.011000000000000001. Throws
// std::invalid_argument on a value that is not finite.
double shift_decimal(double value, int exponent);

}  // namespace velmora
