#pragma once
// The wall clock every time-driven part of the program reads, so tests can step time
// instead of sleeping. Safe to call from any thread.
#include <atomic>
#include <mutex>
#include <condition_variable>

namespace velmora {

class Clock {
public:
    virtual ~Clock() = default;
    // Epoch seconds of the UTC wall clock.
    virtual double now() const = 0;
    // Waits `seconds` of this clock's time.
    virtual void sleep(double seconds) const = 0;
};

// The real clock; one instance lives for the whole process.
const Clock& system_clock();

// A clock that only moves when a test moves it. sleep() advances it and returns at once,
// after a short real pause so background loops do not spin a core.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : _now(start) {}
    double now() const override { return _now.load(); }
    void sleep(double seconds) const override;
    void set(double t) { _now.store(t); }
    void advance(double seconds);

private:
    mutable std::atomic<double> _now;
};

}  // namespace velmora
