#pragma once
// Clang thread-safety attributes (they vanish under other compilers) and a mutex that
// carries them, so -Wthread-safety checks what each mutex guards.
#include <mutex>

#if defined(__clang__)
#define VELMORA_TSA(x) __attribute__((x))
#else
#define VELMORA_TSA(x)
#endif

#define CAPABILITY(x) VELMORA_TSA(capability(x))
#define SCOPED_CAPABILITY VELMORA_TSA(scoped_lockable)
#define GUARDED_BY(x) VELMORA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORA_TSA(pt_guarded_by(x))
#define REQUIRES(...) VELMORA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_TSA(release_capability(__VA_ARGS__))

namespace velmora {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    std::mutex& native() { return _m; }

private:
    std::mutex _m;
};

class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : _m(m) { _m.lock(); }
    ~LockGuard() RELEASE() { _m.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& _m;
};

}  // namespace velmora
