/*
 * Checks that FakeClock moves only through advance, sleep and set. It also checks that FifoQueue
 * keeps each producer's push order when four threads fill it at once.
 */
#include "core/clock.h"
#include "core/fifo_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(FakeClock, MovesOnlyWhenStepped) {
    velmora::FakeClock clock(1000.0);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
    clock.advance(0.5);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.5);
    clock.sleep(0.2);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.7);
    clock.set(5.0);
    EXPECT_DOUBLE_EQ(clock.now(), 5.0);
}

TEST(FifoQueue, KeepsOrderAcrossProducerThreads) {
    velmora::FifoQueue<int> q;
    EXPECT_FALSE(q.try_pop().has_value());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&q, t] {
            // Each value carries its producer in the thousands and its index in the rest, so 2005
            // is producer 2, item 5.
            for (int i = 0; i < 1000; ++i) q.push(t * 1000 + i);
        });
    for (auto& p : producers) p.join();
    EXPECT_EQ(q.size(), 4000u);
    std::vector<int> last(4, -1);
    while (auto v = q.try_pop()) {
        const int t = *v / 1000;
        EXPECT_GT(*v % 1000, last[t]);  // each producer's items come out in its order
        last[t] = *v % 1000;
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(last[t], 999);
}
