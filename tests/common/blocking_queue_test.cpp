/*
 * Pins down the queue's contract between producers and a stoppable consumer: arrival order, the
 * non-blocking and blocking ways of taking an item, and what a stop request does to each state of
 * the queue. An empty optional stands for "nothing taken".
 */
#include "tallywick/common/blocking_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "tallywick/common/threads.h"

namespace tallywick::common {
namespace {

TEST(BlockingQueue, HandsOutItemsInArrivalOrder) {
    BlockingQueue<std::string> queue;
    EXPECT_EQ(queue.try_pop(), std::nullopt);
    queue.push("a");
    queue.push("b");
    queue.push("c");
    EXPECT_EQ(queue.size(), 3u);
    std::stop_source never_stopped;
    // Blocking pops are harmless here because items are already queued.
    EXPECT_EQ(queue.pop(never_stopped.get_token()), "a");
    EXPECT_EQ(queue.try_pop(), "b");
    EXPECT_EQ(queue.pop(never_stopped.get_token()), "c");
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueue, AStopRequestWinsOverQueuedItems) {
    BlockingQueue<int> queue;
    queue.push(1);
    std::stop_source stop;
    stop.request_stop();
    // The stop is checked before the queue, so the item isn't consumed and stays counted.
    EXPECT_EQ(queue.pop(stop.get_token()), std::nullopt);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(BlockingQueue, AWaitingConsumerGetsTheNextItemThenWakesOnStop) {
    auto queue = std::make_shared<BlockingQueue<int>>();
    auto first = std::make_shared<std::promise<std::optional<int>>>();
    auto second = std::make_shared<std::promise<std::optional<int>>>();
    // The body holds its own shared references, so the objects stay alive even if the thread is
    // detached.
    NamedThread consumer("consumer", [queue, first, second](std::stop_token stop) {
        first->set_value(queue->pop(stop));   // waits for the push below
        second->set_value(queue->pop(stop));  // waits for the stop request
    });
    queue->push(7);
    // Must come before the stop request: if the stop arrived first, the first pop would return
    // nothing instead of 7.
    EXPECT_EQ(first->get_future().get(), 7);
    consumer.request_stop();
    EXPECT_TRUE(consumer.join_for(STOP_TIMEOUT));
    EXPECT_EQ(second->get_future().get(), std::nullopt);
}

}  // namespace
}  // namespace tallywick::common
