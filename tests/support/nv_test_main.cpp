// Test programs run on the main thread of the default GLib main context, like the application.
#include <glib.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

// GCC 12's LeakSanitizer misreads the dynamic TLS blocks of modules loaded at run time (GIO's TLS
// backend) and stops with a fatal error at exit. Leak checking does not need that interception.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's interface (its headers are not installed with GCC here).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" void __lsan_ignore_object(const void* p);

namespace {

// GLib keeps its quark table in blocks of 2048 entries. When a process makes more quarks (WebKit and
// the gtkmm wrappers together do) GLib moves the table and drops the first block on purpose, so that
// lookups need no lock; the leak check would count that block against the test. While the block is
// still GLib's table it is found through GLib's own pointer to it and marked as kept.
void keepGLibQuarkBlock() {
    const char* first = g_quark_to_string(1);
    if (!first) return;
    struct Search {
        const char* first;
        bool found = false;
    } search{first};
    dl_iterate_phdr(
        +[](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libglib-2.0.so")) return 0;
            for (int i = 0; i < info->dlpi_phnum && !s->found; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
                const auto* word = reinterpret_cast<const std::uintptr_t*>(info->dlpi_addr + ph.p_vaddr);
                const std::size_t words = ph.p_memsz / sizeof(std::uintptr_t);
                for (std::size_t w = 0; w < words && !s->found; ++w) {
                    auto* block = reinterpret_cast<const char* const*>(word[w]);
                    if (!block || !__sanitizer_get_ownership(block) || __sanitizer_get_allocated_size(block) < 2 * sizeof(char*)) continue;
                    if (block[1] != s->first) continue;
                    __lsan_ignore_object(block);
                    s->found = true;
                }
            }
            return 1;
        },
        &search);
}

}  // namespace
#else
namespace {
void keepGLibQuarkBlock() {}
}  // namespace
#endif

int main(int argc, char** argv) {
    keepGLibQuarkBlock();
    MainQueue::bindToCurrentThread();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    LogWrapper::flush();
    return rc;
}
