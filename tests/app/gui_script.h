#pragma once

// Header-only (QtCore): plays a script of steps from a zero-interval timer,
// so that the steps run inside the event processing of a run in the window,
// one attempt per pass, while the run itself goes on between them.

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <QTimer>

namespace support {

class GuiScript {
public:
    // Tried once per timer shot until it gives true; then the next one.
    using Step = std::function<bool()>;

    // abort runs once if the script is not through within cap, and should
    // end the run (press Stop, close the window).
    GuiScript(std::vector<Step> steps, std::function<void()> abort,
              std::chrono::milliseconds cap = std::chrono::seconds(10))
        : steps_(std::move(steps)), abort_(std::move(abort)), cap_(cap) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    // Runs before every attempt, e.g. to sample what the window shows.
    void onEachTick(std::function<void()> watch) { watch_ = std::move(watch); }
    void start() {
        deadline_ = std::chrono::steady_clock::now() + cap_;
        timer_.start();
    }
    bool finished() const { return next_ == steps_.size(); }
    // The step the script was stuck at when it gave up, or -1.
    int stuckAt() const { return stuckAt_; }

private:
    void tick() {
        if (watch_)
            watch_();
        if (finished()) {
            timer_.stop();
            return;
        }
        if (std::chrono::steady_clock::now() > deadline_) {
            stuckAt_ = static_cast<int>(next_);
            timer_.stop();
            abort_();
            return;
        }
        if (steps_[next_]())
            ++next_;
    }

    std::vector<Step> steps_;
    std::function<void()> abort_;
    std::function<void()> watch_;
    std::chrono::milliseconds cap_;
    std::chrono::steady_clock::time_point deadline_{};
    QTimer timer_;
    size_t next_ = 0;
    int stuckAt_ = -1;
};

}  // namespace support
