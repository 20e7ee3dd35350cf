/*
 * Runs tasks on the main thread by attaching one-shot sources to GLib's default main context.
 * Posted work waits for that context's loop, while dispatch and dispatchSync run the task directly
 * when already on the main thread. A caller of dispatchSync on another thread blocks until the
 * loop has run its task, so the loop must be running by then.
 */
#include "NvCommonLib/MainQueue.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// GLib hands the work over under its own locks, which ThreadSanitizer cannot see (they are futexes in
// an uninstrumented library): tell it that what the poster wrote happens before the work runs.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define NV_HANDOFF_RELEASE(p) __tsan_release(p)
#define NV_HANDOFF_ACQUIRE(p) __tsan_acquire(p)
#else
#define NV_HANDOFF_RELEASE(p) static_cast<void>(p)
#define NV_HANDOFF_ACQUIRE(p) static_cast<void>(p)
#endif

namespace {
std::thread::id& mainThreadId() {
    static std::thread::id id = std::this_thread::get_id();
    return id;
}
// Forces the id to be captured during static initialization, so the thread doing that counts as
// main until bindToCurrentThread says otherwise.
[[maybe_unused]] const bool kBound = (mainThreadId(), true);

struct Holder {
    MainQueue::Task task;
};

gboolean runOnce(gpointer data) {
    NV_HANDOFF_ACQUIRE(data);
    auto* h = static_cast<Holder*>(data);
    if (h->task) h->task();
    return G_SOURCE_REMOVE;
}
// GLib calls this when the source goes away, whether the task ran or was cancelled, so the holder
// is freed either way.
void destroyHolder(gpointer data) {
    NV_HANDOFF_ACQUIRE(data);
    delete static_cast<Holder*>(data);
}
// The holder for the callback of a source, released to the thread that will run it.
gpointer handOff(MainQueue::Task task) {
    auto* h = new Holder{std::move(task)};
    NV_HANDOFF_RELEASE(h);
    return h;
}
}  // namespace

void MainQueue::bindToCurrentThread() { mainThreadId() = std::this_thread::get_id(); }
bool MainQueue::isMainThread() { return std::this_thread::get_id() == mainThreadId(); }

void MainQueue::post(Task task) {
    GSource* src = g_idle_source_new();
    // Idle sources start at a lower priority, where busier sources could hold posted tasks back.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, runOnce, handOff(std::move(task)), destroyHolder);
    g_source_attach(src, g_main_context_default());
    // The context keeps its own reference; this drops only ours.
    g_source_unref(src);
}

void MainQueue::dispatch(Task task) {
    if (isMainThread()) {
        if (task) task();
        return;
    }
    post(std::move(task));
}

void MainQueue::dispatchSync(const Task& task) {
    // Posting from the main thread and then waiting would block the very loop that has to run the
    // task.
    if (isMainThread()) {
        if (task) task();
        return;
    }
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<Wait>();
    // The task can be captured by reference because the caller waits for it. The wait state is
    // shared, since the caller may wake and return while this lambda is still using the mutex.
    post([w, &task] {
        if (task) task();
        std::lock_guard lk(w->m);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock lk(w->m);
    w->cv.wait(lk, [&] { return w->done; });
}

std::uint32_t MainQueue::postDelayed(std::chrono::milliseconds delay, Task task) {
    // A negative delay cast to unsigned would become a very long one, so it is raised to 0.
    const auto ms = delay.count() < 0 ? 0 : delay.count();
    GSource* src = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(src, runOnce, handOff(std::move(task)), destroyHolder);
    const guint id = g_source_attach(src, g_main_context_default());
    g_source_unref(src);
    return id;
}

void MainQueue::cancel(std::uint32_t id) {
    if (id == 0) return;
    GSource* src = g_main_context_find_source_by_id(g_main_context_default(), id);
    // A source that has already run is no longer found, so a late cancel does nothing.
    if (src) g_source_destroy(src);
}
