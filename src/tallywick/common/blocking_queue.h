// The unbounded queue that feeds every worker thread.
//
// Producers never block (a capture thread must not wait on a slow HTTP worker). A consumer blocks in
// pop() until an item arrives or its thread is asked to stop; a stop wins over queued items, so a
// worker with a long backlog still stops within the owner's time-out. Items left behind are simply
// dropped with the queue.
//
// Usage, in a NamedThread body:
//     while (auto item = queue->pop(stop)) handle(*item);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <iterator>
#include <utility>
#include <vector>

namespace tallywick::common {

template <class T>
class BlockingQueue {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // The oldest item, waiting for one if needed; nothing once `stop` has been requested.
    std::optional<T> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [this] { return !items_.empty(); });
        if (stop.stop_requested() || items_.empty()) return std::nullopt;
        return take_front();
    }

    // The oldest item, or nothing if the queue is empty. Never blocks.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return take_front();
    }

    // Every item, oldest first, leaving the queue empty. Never blocks.
    std::vector<T> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<T> all(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return all;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> take_front() {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> items_;
};

}  // namespace tallywick::common
