#pragma once
// The wait the exchange last named (its Retry-After, the end of an IP ban). While it holds
// nothing goes to the exchange from anywhere in the process: the engine's clients, the guard,
// the chart's fetch. One instance serves the process; a test may make its own and hand it
// where a clock is handed. Any thread.
#include <atomic>
#include <cstdint>
#include <string>

namespace velmora {

// How the exchange named a wait: its Retry-After header, or the end of an IP ban in its message.
enum class WaitSource { none, retry_after, ip_ban };

// The wait a refusal names: its Retry-After (`retry_after_s`, as net reads it), or the end of an
// IP ban in its message, read by the server's clock at `server_now_ms`; the longer of the two.
struct ReplyWait {
    double s = 0.0;  // finite; 0 when none, or one already over
    WaitSource source = WaitSource::none;
};
ReplyWait reply_wait(long retry_after_s, const std::string& body, std::int64_t server_now_ms);

// The longest a named wait holds at a time. Whatever the exchange names (a Retry-After of
// centuries, a ban until the year 3000), it is asked again after this: a ban still in force
// answers with its own wait, which holds again.
inline constexpr double MAX_NAMED_WAIT_S = 300.0;

class ExchangeWait {
public:
    // A wait of `wait_s` named at `now` (epoch seconds), cut to MAX_NAMED_WAIT_S. One that ends
    // before the wait already standing moves nothing; none for a wait of 0 or less.
    void record(double now, double wait_s);
    // When the wait ends, in epoch seconds; 0 while none was named.
    double until() const { return _until.load(); }
    bool holds(double now) const { return now < until(); }

private:
    std::atomic<double> _until{0.0};
};

// The process-wide wait.
ExchangeWait& exchange_wait();

}  // namespace velmora
