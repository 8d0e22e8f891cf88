#include "ipc_tools/thread_budget.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ipc_tools {

namespace {

// How long the system may take to let go of an ended thread before it is counted as free anyway.
constexpr std::chrono::milliseconds RELEASE_LIMIT{1000};

// Beyond the threads' stacks, the address space a connection's first allocations take (the client's
// worker thread, ZeroMQ's buffers and a thread's first arena): ZeroMQ asserts when one fails.
constexpr std::size_t HEAP_MARGIN = std::size_t{16} * 1024 * 1024;

/// Whether `bytes` more of address space can be mapped now, under a finite RLIMIT_AS. Only
/// reserved, never touched, and given back at once.
bool address_space_left(std::size_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    void* const reserved = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return false;
    }
    munmap(reserved, bytes);
    return true;
}

std::size_t default_stack_size() {
    pthread_attr_t attributes;
    std::size_t size = std::size_t{8} * 1024 * 1024;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

std::string limit_text(int resource, const char* name, rlim_t unit, const char* unit_name) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return {};
    }
    return std::string(" ") + name + " " + std::to_string(limit.rlim_cur / unit) + unit_name + ";";
}

/// Threads that wait, once started, until they are let go together.
class TrialThreads {
public:
    TrialThreads() = default;
    ~TrialThreads() { end(); }
    TrialThreads(const TrialThreads&) = delete;
    TrialThreads& operator=(const TrialThreads&) = delete;

    /// Starts one more; the error number when it cannot (0 on success).
    int start_one() {
        pthread_t handle{};
        // No attributes: the stack size and everything else as ZeroMQ's threads get them.
        const int error_number = pthread_create(&handle, nullptr, &TrialThreads::run, this);
        if (error_number != 0) {
            return error_number;
        }
        m_handles.push_back(handle);
        return 0;
    }

    /// Lets them go and joins them, then waits (a bounded while) until the system no longer
    /// counts them: a joined thread still counts against RLIMIT_NPROC until it is reaped.
    void end() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_condition.notify_all();
        for (const pthread_t handle : m_handles) {
            pthread_join(handle, nullptr);
        }
        m_handles.clear();
        const auto limit = std::chrono::steady_clock::now() + RELEASE_LIMIT;
        for (const pid_t id : task_ids()) {
            const std::string path = "/proc/self/task/" + std::to_string(id);
            struct stat status {};
            while (stat(path.c_str(), &status) == 0 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

private:
    static void* run(void* self) {
        auto& trial = *static_cast<TrialThreads*>(self);
        std::unique_lock<std::mutex> lock(trial.m_mutex);
        trial.m_started_ids.push_back(gettid());
        trial.m_condition.wait(lock, [&trial] { return trial.m_released; });
        return nullptr;
    }

    std::vector<pid_t> task_ids() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_started_ids;
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_released = false;
    std::vector<pthread_t> m_handles;
    std::vector<pid_t> m_started_ids;
};

}  // namespace

std::string thread_shortage_text(int error_number, const std::string& purpose) {
    std::string limits =
            limit_text(RLIMIT_NPROC, "RLIMIT_NPROC", 1, "") + limit_text(RLIMIT_AS, "RLIMIT_AS", 1024 * 1024, " MiB");
    if (!limits.empty()) {
        limits.pop_back();
        limits = " (" + limits.substr(1) + ")";
    }
    return std::string(std::strerror(error_number)) + ": could not start a thread (" + purpose + ")" + limits +
           "; each connected client runs 3 threads (its worker, ZeroMQ's I/O and reaper threads) and reserves about "
           "150 MiB of address space, mostly glibc's per-thread memory arenas (MALLOC_ARENA_MAX bounds them)";
}

void require_startable_threads(int count, const std::string& purpose) {
    int error_number = 0;
    {
        TrialThreads trial;
        for (int started = 0; started < count && error_number == 0; ++started) {
            error_number = trial.start_one();
        }
        // With the trial threads' stacks still mapped: room for one more thread and the heap.
        if (error_number == 0 && !address_space_left(default_stack_size() + HEAP_MARGIN)) {
            error_number = ENOMEM;
        }
    }
    if (error_number != 0) {
        throw ThreadShortage(thread_shortage_text(error_number, purpose));
    }
}

}  // namespace ipc_tools
