// A counting malloc for the benchmarks, preloaded with LD_PRELOAD: every allocation (malloc,
// calloc, realloc, the aligned ones; operator new comes through malloc) counts once, in the
// process and on the calling thread, and is then served by the C library's own allocator. A
// benchmark that finds bench_allocations() prints the allocations per read it made, less those of
// the threads that made the reads. Counting costs an atomic add an allocation: measure speed
// without it.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {
std::atomic<std::uint64_t> process_count{0};
// Initial-exec: a dynamic TLS lookup could itself allocate, and recurse here.
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t thread_count = 0;

void count() {
    process_count.fetch_add(1, std::memory_order_relaxed);
    ++thread_count;
}
}  // namespace

std::uint64_t bench_allocations() { return process_count.load(std::memory_order_relaxed); }
std::uint64_t bench_thread_allocations() { return thread_count; }

void* malloc(std::size_t size) noexcept {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count_of, std::size_t size) noexcept {
    count();
    return __libc_calloc(count_of, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
    count();
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    count();
    void* const pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

}  // extern "C"
