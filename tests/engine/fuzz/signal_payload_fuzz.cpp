// Feeds arbitrary bytes to the signal reading three ways: as a site body through the program's
// JSON reader, as raw keys and texts the JSON reader would never let through (invalid UTF-8), and
// as raw numbers (NaN, infinities, extreme integers). Besides the sanitizers it checks that
// whatever time is read prints and reads back to the same moment.
#include "engine/signal_payload.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

using velmora::Json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void exercise_time(const Json& value) {
    const auto t = velmora::read_signal_time(value);
    if (!t) return;
    check(t->wall >= velmora::iso_min_utc && t->wall < velmora::iso_end_utc);
    check(t->offset > -std::chrono::hours(24) && t->offset < std::chrono::hours(24));
    const std::string text = velmora::iso8601_text(*t);
    const auto again = velmora::parse_iso8601(text);
    check(again.has_value() && again->wall == t->wall && again->offset == t->offset);
    (void)velmora::is_pre_arm(t->instant(), *t);
}

void exercise_payload(const Json& payload) {
    try {
        const auto fields = velmora::read_signal_fields(payload, [] { return std::string(" btcusdc "); });
        check(fields.has_value() == payload.is_object());
        if (!fields) return;
        for (char c : fields->signal) check(!(c >= 'A' && c <= 'Z'));
        for (char c : fields->pair) check(!(c >= 'a' && c <= 'z'));
        check(fields->time_text == velmora::json_text(fields->time_value));
        check(velmora::is_duplicate_time(fields->time_value, fields->time_text) ==
              velmora::json_truthy(fields->time_value));
        exercise_time(fields->time_value);
    } catch (const std::runtime_error&) {
        // Values nested too deeply are refused on purpose.
    }
}

// Lines of the input as alternating keys and text values, none of them checked for UTF-8.
Json raw_object(std::string_view bytes) {
    Json obj = Json::object();
    std::string key;
    bool have_key = false;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string part(bytes.substr(start, end - start));
        if (have_key)
            obj[key] = part;
        else
            key = part;
        have_key = !have_key;
        start = end + 1;
    }
    return obj;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Through the reader the feed uses, so only what it lets through reaches the engine.
    try {
        exercise_payload(velmora::parse_json(bytes));
    } catch (const std::runtime_error&) {
    }

    exercise_time(Json(std::string(bytes)));
    exercise_payload(raw_object(bytes));

    if (size >= 8) {
        double d = 0;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        std::memcpy(&d, data, 8);
        std::memcpy(&i, data, 8);
        std::memcpy(&u, data, 8);
        exercise_time(Json(d));
        exercise_time(Json(i));
        exercise_time(Json(u));
    }
    return 0;
}
