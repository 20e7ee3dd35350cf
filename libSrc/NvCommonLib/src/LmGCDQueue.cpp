#include "NvCommonLib/LmGCDQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace {

// A pool that grows when every worker is busy (so a blocked task never starves the others) and
// lets idle workers go after a while.
class GlobalPool {
public:
    static GlobalPool& get() {
        static GlobalPool* pool = new GlobalPool();  // lives for the process
        return *pool;
    }

    void submit(LmGCDQueue::Task task) {
        std::unique_lock lk(mMutex);
        mTasks.push_back(std::move(task));
        // An idle worker takes one queued task; woken workers count as idle until they have taken
        // theirs, so more queued tasks than idle workers means a task would wait for a busy one.
        if (mTasks.size() > static_cast<std::size_t>(mIdle)) {
            ++mThreads;
            std::thread([this] { work(); }).detach();
        } else {
            mCv.notify_one();
        }
    }

private:
    void work() {
        pthread_setname_np(pthread_self(), "nv-pool");
        std::unique_lock lk(mMutex);
        for (;;) {
            ++mIdle;
            const bool got = mCv.wait_for(lk, std::chrono::seconds(10), [&] { return !mTasks.empty(); });
            --mIdle;
            if (!got) {
                --mThreads;
                return;
            }
            auto task = std::move(mTasks.front());
            mTasks.pop_front();
            lk.unlock();
            if (task) task();
            task = nullptr;
            lk.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<LmGCDQueue::Task> mTasks;
    int mIdle = 0;
    int mThreads = 0;
};

thread_local const LmSerialExecutor* tCurrentSerial = nullptr;

}  // namespace

// The serial half: one thread per queue while work is pending. Submitted tasks keep the executor
// alive until they have run.
class LmSerialExecutor : public std::enable_shared_from_this<LmSerialExecutor> {
public:
    explicit LmSerialExecutor(std::string name) : mName(std::move(name)) {}

    void submit(LmGCDQueue::Task task) {
        std::lock_guard lk(mMutex);
        mTasks.push_back(std::move(task));
        if (!mRunning) {
            mRunning = true;
            auto self = shared_from_this();
            std::thread([self] { self->drain(); }).detach();
        }
    }

    bool isCurrent() const { return tCurrentSerial == this; }

private:
    void drain() {
        const std::string shortName = mName.substr(mName.size() > 15 ? mName.size() - 15 : 0);
        pthread_setname_np(pthread_self(), shortName.c_str());
        tCurrentSerial = this;
        std::unique_lock lk(mMutex);
        while (!mTasks.empty()) {
            auto task = std::move(mTasks.front());
            mTasks.pop_front();
            lk.unlock();
            if (task) task();
            task = nullptr;
            lk.lock();
        }
        mRunning = false;
        tCurrentSerial = nullptr;
    }

    std::string mName;
    std::mutex mMutex;
    std::deque<LmGCDQueue::Task> mTasks;
    bool mRunning = false;
};

LmGCDQueue::LmGCDQueue(const std::string& name)
    : mSerialQueueName("com.nuvoro.queue_serial_" + name), mConcurrentQueueName("com.nuvoro.queue_concurrent_" + name) {}

LmGCDQueue::~LmGCDQueue() = default;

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
