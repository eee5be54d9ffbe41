// The lifecycle the three downloaders (items, maps, icons) share: one named thread fed by an unbounded
// queue of jobs.
//
// The body borrows what its owner holds (the store, the owner's callbacks), so it never outlives
// stop(): stop() asks the thread to stop, drops the jobs still queued and waits for the thread to end,
// however long that takes. A body therefore returns soon after its stop token is set: waiting for the
// next job ends with it, and so does a request in flight when the body made its HTTP client with the
// token (service::HttpOptions::stop).
//
// The queue outlives the threads: jobs queued while stopped wait for the next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tallywick/common/blocking_queue.h"
#include "tallywick/common/threads.h"

namespace tallywick::service::detail {

template <class Job>
class Worker {
    // The queue, and how many jobs are queued or being handled, shared with the thread.
    struct Shared {
        common::BlockingQueue<Job> queue;
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t outstanding = 0;

        void finished(std::size_t count) {
            if (count == 0) return;
            {
                std::lock_guard lock(mutex);
                outstanding -= count;
            }
            idle.notify_all();
        }
    };

public:
    // What the worker thread sees of the queue. A job counts as handled once the body asks for the
    // next one (or returns).
    class Inbox {
    public:
        explicit Inbox(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        ~Inbox() { shared_->finished(handed_); }
        Inbox(const Inbox&) = delete;
        Inbox& operator=(const Inbox&) = delete;

        // The next job, waiting for one; nothing once the thread is asked to stop.
        std::optional<Job> next(std::stop_token stop) {
            shared_->finished(std::exchange(handed_, 0));
            return counted(shared_->queue.pop(stop));
        }

        // A job already waiting, without waiting; nothing when the queue is empty.
        std::optional<Job> next_waiting() { return counted(shared_->queue.try_pop()); }

    private:
        std::optional<Job> counted(std::optional<Job> job) {
            if (job) ++handed_;
            return job;
        }

        std::shared_ptr<Shared> shared_;
        std::size_t handed_ = 0;
    };

    using Body = std::function<void(Inbox&, std::stop_token)>;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    bool started() const noexcept { return thread_.joinable(); }

    // Starts `body` on a thread named `name`.
    void start(std::string name, Body body) {
        if (started()) return;
        thread_ = common::NamedThread(std::move(name), [shared = shared_, body = std::move(body)](std::stop_token stop) {
            Inbox inbox(shared);
            body(inbox, stop);
        });
    }

    // Asks the thread to stop, drops the jobs still queued and waits for the thread. Returns the jobs
    // dropped, oldest first.
    std::vector<Job> stop() {
        if (!started()) return {};
        thread_.request_stop();
        std::vector<Job> dropped = shared_->queue.take_all();
        shared_->finished(dropped.size());
        thread_.join();
        thread_ = common::NamedThread();
        return dropped;
    }

    void push(Job job) {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->outstanding;
        }
        shared_->queue.push(std::move(job));
    }

    // Waits at most `timeout` until every job queued so far has been handled; whether they were.
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(shared_->mutex);
        return shared_->idle.wait_for(lock, timeout, [this] { return shared_->outstanding == 0; });
    }

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    common::NamedThread thread_;
};

}  // namespace tallywick::service::detail
