/*
 * Supplies the real clock as one process-wide instance reading the system wall clock, and the fake
 * clock's stepping, where compare-exchange loops add to the shared atomic time so concurrent
 * sleeps and advances never lose an increment.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace velmora {

namespace {

class SystemClock final : public Clock {
public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) const override {
        // Zero or negative waits return at once.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

void FakeClock::sleep(double seconds) const {
    double cur = _now.load();
    // On failure compare_exchange_weak reloads cur with the current time, so the retry adds to the
    // latest value.
    while (!_now.compare_exchange_weak(cur, cur + seconds)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeClock::advance(double seconds) {
    double cur = _now.load();
    while (!_now.compare_exchange_weak(cur, cur + seconds)) {
    }
}

}  // namespace velmora
