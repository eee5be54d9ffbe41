// The lifecycle the three downloaders (items, maps, icons) share: one named thread fed by an unbounded
// queue of jobs and stop markers.
//
// stop() queues a marker behind the jobs already waiting, so the worker finishes them first, and waits
// at most STOP_TIMEOUT. A worker still busy after that (a request can take longer than the wait) is
// asked to stop through its stop token and left to end on its own; it must not touch anything it
// borrows (the store, the owner's callbacks) once that token is set. Each start has its own
// generation and each marker carries the generation it stops, so a marker left behind by a worker
// that was given up on cannot end the next one.
//
// The queue outlives the threads: jobs queued while stopped wait for the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "tallywick/common/blocking_queue.h"
#include "tallywick/common/threads.h"

namespace tallywick::service::detail {

template <class Job>
class Worker {
public:
    struct Stop {
        std::uint64_t generation;
    };
    using Entry = std::variant<Job, Stop>;
    using Queue = common::BlockingQueue<Entry>;

    // What one worker thread sees: the queue and the generation it belongs to.
    class Inbox {
    public:
        Inbox(std::shared_ptr<Queue> queue, std::uint64_t generation)
            : queue_(std::move(queue)), generation_(generation) {}

        // The next job, waiting for one; nothing when this worker's marker arrives or its thread is
        // asked to stop. Markers of earlier workers are dropped.
        std::optional<Job> next(std::stop_token stop) {
            while (auto entry = queue_->pop(stop)) {
                if (auto* job = std::get_if<Job>(&*entry)) return std::move(*job);
                if (std::get<Stop>(*entry).generation == generation_) return std::nullopt;
            }
            return std::nullopt;
        }

        // A job already waiting, without waiting; nothing when the queue is empty or this worker's
        // marker comes next, which is put back at the end of the queue so that next() still finds it.
        std::optional<Job> next_waiting() {
            while (auto entry = queue_->try_pop()) {
                if (auto* job = std::get_if<Job>(&*entry)) return std::move(*job);
                if (std::get<Stop>(*entry).generation == generation_) {
                    queue_->push(std::move(*entry));
                    return std::nullopt;
                }
            }
            return std::nullopt;
        }

    private:
        std::shared_ptr<Queue> queue_;
        std::uint64_t generation_;
    };

    using Body = std::function<void(Inbox&, std::stop_token)>;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    bool started() const noexcept { return started_; }

    // Starts `body` on a thread named `name`. The body must own (by value) whatever else it uses.
    void start(std::string name, Body body) {
        if (started_) return;
        ++generation_;
        thread_ = common::NamedThread(std::move(name), [inbox = Inbox(queue_, generation_), body = std::move(body)](
                                                           std::stop_token stop) mutable { body(inbox, stop); });
        started_ = true;
    }

    void stop() {
        if (!started_) return;
        queue_->push(Stop{generation_});
        if (!thread_.join_for(common::STOP_TIMEOUT)) thread_.request_stop();
        thread_ = common::NamedThread();
        started_ = false;
    }

    void push(Job job) { queue_->push(std::move(job)); }

private:
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::uint64_t generation_ = 0;
    bool started_ = false;
    common::NamedThread thread_;
};

}  // namespace tallywick::service::detail
