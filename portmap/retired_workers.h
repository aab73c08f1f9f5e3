#pragma once

// Mapping worker threads that were told to end while still inside a call to
// the router (a discovery waits seconds for answers, a slow router takes as
// long over an add). The end of a run hands such a thread here instead of
// waiting for it, so that Stop never holds up the thread that pressed it; the
// thread finishes its call, deletes any mapping that call made, and ends by
// itself. Whoever outlives the runs (the run loop) owns one of these, and
// waits for its threads, within a bound, only when it goes itself: at the
// end of the program.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brindle::portmap {

// How long the end of the program waits for retired workers: the rest of one
// discovery, then the removal of what a late add made.
constexpr std::chrono::milliseconds kRetiredWorkersWait{3000};

// Shared by one worker thread and whoever waits for its end.
class WorkerEnd {
public:
    // The thread's last act, after it has let go of everything else.
    void markEnded();
    bool ended();
    // True once ended, at most cap later.
    bool waitFor(std::chrono::milliseconds cap);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

class RetiredWorkers {
public:
    RetiredWorkers() = default;
    // waitForAll(kRetiredWorkersWait); a thread still running after that is
    // let go to end on its own, which it can, as it owns all it uses.
    ~RetiredWorkers();
    RetiredWorkers(const RetiredWorkers &) = delete;
    RetiredWorkers &operator=(const RetiredWorkers &) = delete;

    // Takes a thread that was told to end; end is the one it marks. Threads
    // handed over earlier that have ended are joined now.
    void adopt(std::thread thread, std::shared_ptr<WorkerEnd> end);
    // The ends of those still running, for a new worker that must wait for
    // them before it maps the same port.
    std::vector<std::shared_ptr<WorkerEnd>> running();
    // Waits up to cap for every thread handed over to end, joining each that
    // has; true when none is left running.
    bool waitForAll(std::chrono::milliseconds cap);

private:
    struct Retired {
        std::thread thread;
        std::shared_ptr<WorkerEnd> end;
    };
    void joinEnded();

    std::vector<Retired> retired_;
};

}  // namespace brindle::portmap
