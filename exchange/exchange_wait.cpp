#include "exchange/exchange_wait.h"

#include "core/json_util.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace velmora {

namespace {

// Too much request weight; past the limit the message names when the IP ban ends:
// "... IP banned until 1660090423228. ..." (epoch milliseconds). The number is the exchange's
// text, so it may be anything: beyond the range of an int64 it stands at the range's end.
constexpr int TOO_MUCH_WEIGHT = -1003;
std::optional<std::int64_t> banned_until_ms(const std::string& msg) {
    static const std::string head = "banned until ";
    const auto at = msg.find(head);
    if (at == std::string::npos) return std::nullopt;
    const char* first = msg.data() + at + head.size();
    const char* last = msg.data() + msg.size();
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(first, last, ms);
    if (ec == std::errc::result_out_of_range)
        return *first == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc() || end == first) return std::nullopt;
    return ms;
}

// The ban's message, when the body is the exchange's -1003 refusal.
std::optional<std::string> ban_message(const std::string& body) {
    try {
        const Json j = parse_json(body);
        if (!j.is_object()) return std::nullopt;
        const auto c = j.find("code");
        if (c == j.end() || !c->is_number_integer() || c->get<std::int64_t>() != TOO_MUCH_WEIGHT) return std::nullopt;
        const auto m = j.find("msg");
        if (m == j.end() || !m->is_string()) return std::nullopt;
        return m->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Seconds from `now_ms` to `until_ms`, 0 once it has passed. In doubles, since the two may lie
// anywhere in the int64 range and their difference need not fit in it.
double seconds_until(std::int64_t until_ms, std::int64_t now_ms) {
    return std::max(0.0, (static_cast<double>(until_ms) - static_cast<double>(now_ms)) / 1000.0);
}

}  // namespace

ReplyWait reply_wait(long retry_after_s, const std::string& body, std::int64_t server_now_ms) {
    ReplyWait w;
    if (retry_after_s > 0) w = ReplyWait{static_cast<double>(retry_after_s), WaitSource::retry_after};
    if (const auto msg = ban_message(body)) {
        if (const auto until = banned_until_ms(*msg)) {
            if (const double ban_s = seconds_until(*until, server_now_ms); ban_s > w.s)
                w = ReplyWait{ban_s, WaitSource::ip_ban};
        }
    }
    return w;
}

void ExchangeWait::record(double now, double wait_s) {
    if (!(wait_s > 0)) return;
    const double until = now + std::min(wait_s, MAX_NAMED_WAIT_S);
    // Two replies may name a wait at once: the later end stands.
    double seen = _until.load();
    while (seen < until && !_until.compare_exchange_weak(seen, until)) {
    }
}

ExchangeWait& exchange_wait() {
    static ExchangeWait wait;
    return wait;
}

}  // namespace velmora
