#pragma once
// A named pair of work queues: a serial half (tasks one at a time, in submission order) and a
// concurrent half (tasks may overlap), each created on first use. The serial half runs on one
// thread of its own while work keeps coming; the thread ends after a while without work, or once
// the tasks already submitted have run when the queue is destroyed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "NvCommonLib/NvCommonLibExport.h"

class LmSerialExecutor;

class NVCOMMONLIB_EXPORT LmGCDQueue {
public:
    using Task = std::function<void()>;
    static constexpr std::uint64_t SERIAL = 0;

    explicit LmGCDQueue(const std::string& name);
    ~LmGCDQueue();
    LmGCDQueue(const LmGCDQueue&) = delete;
    LmGCDQueue& operator=(const LmGCDQueue&) = delete;

    // type 0: the serial half; any other value: the concurrent half. An empty task does nothing.
    void dispatch_async(Task task, std::uint64_t type = SERIAL);
    // Returns after the task has run. Must not be called on the serial half from a task of that half.
    void dispatch_sync(const Task& task, std::uint64_t type = SERIAL);
    // True on a thread that is running a task of this queue's serial half.
    bool isCurrentSerial();

    const std::string& serialQueueName() const { return mSerialQueueName; }
    const std::string& concurrentQueueName() const { return mConcurrentQueueName; }

    // The process-wide background pool (default priority): tasks run on pool threads, possibly at once.
    static void dispatchGlobal(Task task);

private:
    std::shared_ptr<LmSerialExecutor> workerQueueSerial();

    std::string mSerialQueueName;
    std::string mConcurrentQueueName;
    std::once_flag mSerialOnce;
    std::shared_ptr<LmSerialExecutor> mSerial;
};
