#include "NvCommonLib/LmGCDQueue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace {

// A worker that has had nothing to do for this long ends; the next task starts a new one.
constexpr auto kIdleTime = std::chrono::seconds(10);

// Tasks in submission order, in a ring that keeps its storage: once it has grown to the most tasks
// ever queued at once, queueing and taking a task allocate nothing (a deque would give back and take
// a block of storage every few tasks).
class TaskRing {
public:
    bool empty() const { return mCount == 0; }
    std::size_t size() const { return mCount; }
    void push_back(LmGCDQueue::Task task) {
        if (mCount == mSlots.size()) grow();
        mSlots[(mHead + mCount) % mSlots.size()] = std::move(task);
        ++mCount;
    }
    LmGCDQueue::Task take_front() {
        LmGCDQueue::Task task = std::move(mSlots[mHead]);
        mSlots[mHead] = nullptr;
        mHead = (mHead + 1) % mSlots.size();
        --mCount;
        return task;
    }

private:
    void grow() {
        std::vector<LmGCDQueue::Task> slots(std::max<std::size_t>(16, mSlots.size() * 2));
        for (std::size_t k = 0; k < mCount; ++k) slots[k] = std::move(mSlots[(mHead + k) % mSlots.size()]);
        mSlots.swap(slots);
        mHead = 0;
    }

    std::vector<LmGCDQueue::Task> mSlots;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};

// Tasks waiting for a worker, and the loop a worker runs on them.
struct WorkList {
    std::mutex mutex;
    std::condition_variable cv;
    TaskRing tasks;
    int idle = 0;         // workers waiting for a task
    bool closed = false;  // workers end as soon as nothing is queued

    // Runs queued tasks one at a time with the lock released, until no task came for kIdleTime or
    // nothing is queued after close. Called and returns with the lock held.
    void serve(std::unique_lock<std::mutex>& lk) {
        for (;;) {
            ++idle;
            cv.wait_for(lk, kIdleTime, [&] { return !tasks.empty() || closed; });
            --idle;
            if (tasks.empty()) return;
            auto task = tasks.take_front();
            lk.unlock();
            if (task) task();
            task = nullptr;
            lk.lock();
        }
    }
};

// A pool that grows when every worker is busy (so a blocked task never starves the others) and
// lets idle workers go after a while.
class GlobalPool {
public:
    static GlobalPool& get() {
        static GlobalPool* pool = new GlobalPool();  // lives for the process
        return *pool;
    }

    void submit(LmGCDQueue::Task task) {
        std::unique_lock lk(mWork.mutex);
        mWork.tasks.push_back(std::move(task));
        // An idle worker takes one queued task; woken workers count as idle until they have taken
        // theirs, so more queued tasks than idle workers means a task would wait for a busy one.
        if (mWork.tasks.size() > static_cast<std::size_t>(mWork.idle)) {
            std::thread([this] { work(); }).detach();
        } else {
            mWork.cv.notify_one();
        }
    }

private:
    void work() {
        pthread_setname_np(pthread_self(), "nv-pool");
        std::unique_lock lk(mWork.mutex);
        mWork.serve(lk);
    }

    WorkList mWork;
};

thread_local const LmSerialExecutor* tCurrentSerial = nullptr;

}  // namespace

// The serial half: one worker thread while work comes, ending after kIdleTime without work, or as
// soon as nothing is queued once the queue is gone. The worker and every submitted task keep the
// executor alive, never the LmGCDQueue.
class LmSerialExecutor : public std::enable_shared_from_this<LmSerialExecutor> {
public:
    explicit LmSerialExecutor(std::string name) : mName(std::move(name)) {}

    void submit(LmGCDQueue::Task task) {
        std::lock_guard lk(mWork.mutex);
        mWork.tasks.push_back(std::move(task));
        if (mWorker) {
            mWork.cv.notify_one();
            return;
        }
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        mWorker = true;
    }

    // The owning queue is gone: the worker ends once the tasks already submitted have run.
    void close() {
        std::lock_guard lk(mWork.mutex);
        mWork.closed = true;
        mWork.cv.notify_all();
    }

    bool isCurrent() const { return tCurrentSerial == this; }

private:
    void work() {
        const std::string shortName = mName.substr(mName.size() > 15 ? mName.size() - 15 : 0);
        pthread_setname_np(pthread_self(), shortName.c_str());
        tCurrentSerial = this;
        std::unique_lock lk(mWork.mutex);
        mWork.serve(lk);
        // Under the lock: a task submitted from now on starts a new worker.
        mWorker = false;
        tCurrentSerial = nullptr;
    }

    std::string mName;
    WorkList mWork;
    bool mWorker = false;
};

LmGCDQueue::LmGCDQueue(const std::string& name)
    : mSerialQueueName("com.nuvoro.queue_serial_" + name), mConcurrentQueueName("com.nuvoro.queue_concurrent_" + name) {}

LmGCDQueue::~LmGCDQueue() {
    if (mSerial) mSerial->close();
}

std::shared_ptr<LmSerialExecutor> LmGCDQueue::workerQueueSerial() {
    std::call_once(mSerialOnce, [this] { mSerial = std::make_shared<LmSerialExecutor>(mSerialQueueName); });
    return mSerial;
}

void LmGCDQueue::dispatch_async(Task task, std::uint64_t type) {
    if (type == SERIAL) {
        workerQueueSerial()->submit(std::move(task));
    } else {
        dispatchGlobal(std::move(task));
    }
}

void LmGCDQueue::dispatch_sync(const Task& task, std::uint64_t type) {
    std::promise<void> done;
    auto fut = done.get_future();
    dispatch_async(
        [&task, &done] {
            if (task) task();
            done.set_value();
        },
        type);
    fut.wait();
}

bool LmGCDQueue::isCurrentSerial() { return workerQueueSerial()->isCurrent(); }

void LmGCDQueue::dispatchGlobal(Task task) { GlobalPool::get().submit(std::move(task)); }
