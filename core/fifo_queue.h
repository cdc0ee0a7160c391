#pragma once
// Unbounded first-in-first-out hand-off between threads (log lines, signals, chart data).
// Any thread may push; the consumer takes without waiting.
#include "core/thread_annotations.h"

#include <deque>
#include <optional>

namespace velmora {

template <class T>
class FifoQueue {
public:
    FifoQueue() = default;
    FifoQueue(const FifoQueue&) = delete;
    FifoQueue& operator=(const FifoQueue&) = delete;

    void push(T item) EXCLUDES(_mutex) {
        LockGuard lock(_mutex);
        _items.push_back(std::move(item));
    }

    std::optional<T> try_pop() EXCLUDES(_mutex) {
        LockGuard lock(_mutex);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    size_t size() const EXCLUDES(_mutex) {
        LockGuard lock(_mutex);
        return _items.size();
    }

private:
    mutable Mutex _mutex;
    std::deque<T> _items GUARDED_BY(_mutex);
};

}  // namespace velmora
