#pragma once

#include "TraceCapture.h"
#include "tasks/Task.h"
#include "tasks/TaskQueue.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {

using namespace std::chrono_literals;

// Generous bound for waits that only end early when something is broken.
constexpr auto kStuck = 20s;

// A counter that can be waited on, e.g. "three tasks have started".
class Counter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++value_;
        changed_.notify_all();
    }
    int value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    bool waitFor(int atLeast) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStuck, [&] { return value_ >= atLeast; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

// A task whose job blocks until the test opens its gate, or until it is
// cancelled (or asked to suspend, for a job that can be resumed). It records
// how often it ran, on which thread, and every state it was told of.
class GateTask : public Task {
public:
    GateTask(const std::string& name, TaskType type, std::list<int> waitFor = {}, std::list<int> preempt = {})
        : Task(name, type) {
        setWaitForTypes(waitFor);
        setPreemptTypes(preempt);
        stateChanged.connect([this](Ptr, TaskState s) {
            std::lock_guard<std::mutex> lock(mutex_);
            states_.push_back(s);
            changed_.notify_all();
        });
    }

    static boost::shared_ptr<GateTask> create(const std::string& name, TaskType type, std::list<int> waitFor = {},
                                              std::list<int> preempt = {}) {
        return boost::make_shared<GateTask>(name, type, waitFor, preempt);
    }

    void execute() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++runs_;
        threads_.push_back(std::this_thread::get_id());
        stateDuringRun_ = state();
        changed_.notify_all();
        if (startedCounter_)
            startedCounter_->add();
        changed_.wait(lock, [this] { return open_ || mustReturn(); });
        if (throwText_)
            throw std::runtime_error(*throwText_);
    }

    // Lets the current and every later run of the job end.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void openAndThrow(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        throwText_ = text;
        open_ = true;
        changed_.notify_all();
    }
    // Whether the job returns early when asked to suspend (the version-policy family does).
    void setResumable(bool resumable) { resumable_ = resumable; }
    // Whether the job ignores a cancellation and waits for its gate regardless.
    void setStubborn(bool stubborn) { stubborn_ = stubborn; }
    void countStartsIn(Counter& counter) { startedCounter_ = &counter; }

    bool waitForRuns(int runs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStuck, [&] { return runs_ >= runs; });
    }
    bool waitForStateCount(TaskState s, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStuck, [&] { return countOf(s) >= count; });
    }
    int runs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }
    std::vector<TaskState> states() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    TaskState stateDuringRun() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stateDuringRun_;
    }

private:
    bool mustReturn() const {
        const TaskState s = state();
        return (!stubborn_ && s == Cancelling) || (resumable_ && s == Suspending);
    }
    int countOf(TaskState s) const {
        int n = 0;
        for (TaskState seen : states_)
            n += seen == s ? 1 : 0;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::optional<std::string> throwText_;
    std::atomic<bool> resumable_{false};
    std::atomic<bool> stubborn_{false};
    Counter* startedCounter_ = nullptr;
    int runs_ = 0;
    TaskState stateDuringRun_ = Idle;
    std::vector<TaskState> states_;
    std::vector<std::thread::id> threads_;
};

using GateTaskPtr = boost::shared_ptr<GateTask>;

} // namespace zarv::test
