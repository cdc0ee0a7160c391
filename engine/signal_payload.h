#pragma once
// How the engine reads a signal object from the site: the signal, its time and its pair with
// their fall-back keys, the time as a moment, and the filters that compare times. Pure
// functions of their arguments, safe on any thread.
#include "core/json_util.h"
#include "core/text.h"
#include "core/utc_time_iso.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The normalised values of one signal object.
struct SignalFields {
    std::string signal;     // lower case, trimmed; "hold" when the object carries none
    Json time_value;        // as the object carried it, unconverted; the empty text when it has none
    std::string time_text;  // json_text(time_value): what the display shows and duplicates compare
    std::string pair;       // upper case, trimmed
};

// Values nested deeper than this are refused rather than printed: their text form recurses.
inline constexpr size_t max_signal_value_depth = 256;

// Reads signal, time and pair; nullopt when `payload` is not a JSON object. `settings_symbol`
// is called only when neither "pair" nor "symbol" is truthy, and its answer is used when not
// empty ("BTCUSDC" otherwise). Throws std::runtime_error when a value it must print is nested
// deeper than max_signal_value_depth, and whatever `settings_symbol` throws.
std::optional<SignalFields> read_signal_fields(const Json& payload,
                                               const std::function<std::string()>& settings_symbol);

// The moment a time value stands for: epoch seconds as a number or digit-only text
// (milliseconds above 1e12; a negative number is a moment before 1970), else the strict ISO
// 8601 form with every "Z" read as "+00:00". nullopt when it cannot be read, including moments
// outside the years 1..9999; the caller then takes the current time.
std::optional<IsoDateTime> read_signal_time(const Json& time_value);

// True when a signal with `time_text` repeats `last_signal_at`, the time value of the last
// signal that passed the filters. A value that is not truthy (no value yet, "", 0) never matches.
bool is_duplicate_time(const Json& last_signal_at, const std::string& time_text);

// True when a signal stamped at `signal_time` is not after the moment of arming.
bool is_pre_arm(const std::optional<UtcTime>& armed_at, const IsoDateTime& signal_time);

// ASCII case mapping and white-space trimming (Unicode white space, UTF-8) as the reading uses
// them; bytes that are not valid UTF-8 are kept as they are.

}  // namespace velmora
