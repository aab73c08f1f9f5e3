/*
 * Tracks worker threads handed over at the end of a run. Each thread marks its WorkerEnd as its
 * last act, and adopt(), running() and waitForAll() each first join the threads already marked, so
 * afterwards retired_ holds only threads still running.
 */
#include "portmap/retired_workers.h"

#include <algorithm>

namespace brindle::portmap {

void WorkerEnd::markEnded() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    // Notified after the lock is released; the waiter's predicate reads ended_ under the lock, so
    // a notify that comes before the wait is not lost.
    changed_.notify_all();
}

bool WorkerEnd::ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool WorkerEnd::waitFor(std::chrono::milliseconds cap) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, cap, [this] { return ended_; });
}

RetiredWorkers::~RetiredWorkers() {
    if (waitForAll(kRetiredWorkersWait))
        return;
    for (Retired &worker : retired_)
        worker.thread.detach();
}

void RetiredWorkers::adopt(std::thread thread, std::shared_ptr<WorkerEnd> end) {
    joinEnded();
    retired_.push_back({std::move(thread), std::move(end)});
}

std::vector<std::shared_ptr<WorkerEnd>> RetiredWorkers::running() {
    joinEnded();
    std::vector<std::shared_ptr<WorkerEnd>> ends;
    for (const Retired &worker : retired_)
        ends.push_back(worker.end);
    return ends;
}

bool RetiredWorkers::waitForAll(std::chrono::milliseconds cap) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (const Retired &worker : retired_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // All threads share one deadline; once one times out the rest would get no time, so the
        // loop stops there.
        if (!worker.end->waitFor(std::max(left, std::chrono::milliseconds::zero())))
            break;
    }
    joinEnded();
    return retired_.empty();
}

void RetiredWorkers::joinEnded() {
    // A thread that has marked its end has nothing left to do but return:
    // joining it takes no time.
    const auto ended = std::stable_partition(retired_.begin(), retired_.end(),
                                             [](Retired &worker) { return !worker.end->ended(); });
    for (auto it = ended; it != retired_.end(); ++it)
        it->thread.join();
    retired_.erase(ended, retired_.end());
}

}  // namespace brindle::portmap
