#include "ipc_tools/thread_budget.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace ipc_tools {

namespace {

// Beyond the threads' stacks, the address space ZeroMQ's first allocations of a connection may
// need: it asserts, or its threads end on std::bad_alloc, when one fails. Once other threads' memory
// arenas (64 MiB each) have taken the rest, allocations that must grow the address space fail
// anywhere in ZeroMQ. 20 clients at once under ulimit -v 2 GiB at load 30: with 1 MiB, 3 processes
// in 30 ended; with 16 MiB none in 70, and 4 to 11 connected.
constexpr std::size_t ALLOCATION_MARGIN = std::size_t{16} * 1024 * 1024;
// Tasks the machine may start, by other threads and processes of the user, while a check is made.
constexpr long TASK_MARGIN = 16;
// How long the system may take to let go of an ended trial thread before it is counted as free.
constexpr std::chrono::milliseconds RELEASE_LIMIT{1000};
constexpr std::size_t MAX_TRIAL_THREADS = 8;

bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

/// Whether `bytes` of address space can be mapped now. Only reserved, never touched, and given back
/// at once.
bool room_for(std::size_t bytes) {
    void* const reserved = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return false;
    }
    munmap(reserved, bytes);
    return true;
}

/// Whether RLIMIT_NPROC cannot stop `count` more threads: none applies, or the machine's tasks
/// (/proc/loadavg), all users' together, are well under it.
bool tasks_far_below_limit(int count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || geteuid() == 0) {
        return true;
    }
    FILE* const file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) {
        return false;
    }
    double loads[3] = {};
    long running = 0;
    long tasks = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %ld/%ld", &loads[0], &loads[1], &loads[2], &running, &tasks);
    std::fclose(file);
    return read == 5 && tasks + count + TASK_MARGIN < static_cast<long>(limit.rlim_cur);
}

/// Threads that wait, once started, until they are let go together; they allocate nothing, so
/// that they leave no memory arena behind.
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
        if (error_number == 0) {
            m_handles[m_started++] = handle;
        }
        return error_number;
    }

    /// Lets them go and joins them; with `await_reaping`, then waits (a bounded while) until the
    /// system no longer counts them: a joined thread still counts against RLIMIT_NPROC until it is
    /// reaped.
    void end(bool await_reaping = false) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_condition.notify_all();
        for (std::size_t i = 0; i < m_started; ++i) {
            pthread_join(m_handles[i], nullptr);
        }
        const std::size_t started = std::exchange(m_started, 0);
        if (!await_reaping) {
            return;
        }
        const auto limit = std::chrono::steady_clock::now() + RELEASE_LIMIT;
        for (std::size_t i = 0; i < started; ++i) {
            char path[64];
            std::snprintf(path, sizeof(path), "/proc/self/task/%ld", static_cast<long>(m_ids[i]));
            struct stat status {};
            while (stat(path, &status) == 0 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

private:
    static void* run(void* self) {
        auto& trial = *static_cast<TrialThreads*>(self);
        std::unique_lock<std::mutex> lock(trial.m_mutex);
        trial.m_ids[trial.m_registered++] = static_cast<pid_t>(syscall(SYS_gettid));
        trial.m_condition.wait(lock, [&trial] { return trial.m_released; });
        return nullptr;
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_released = false;
    std::array<pthread_t, MAX_TRIAL_THREADS> m_handles{};
    std::size_t m_started = 0;
    std::array<pid_t, MAX_TRIAL_THREADS> m_ids{};
    std::size_t m_registered = 0;
};

std::string limit_text(int resource, const char* name, rlim_t unit, const char* unit_name) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return {};
    }
    return std::string(" ") + name + " " + std::to_string(limit.rlim_cur / unit) + unit_name + ";";
}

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
    const bool task_limited = !tasks_far_below_limit(count);
    const bool space_limited = address_space_limited();
    if (!task_limited && !space_limited) {
        return;
    }
    int error_number = 0;
    TrialThreads trial;
    for (int started = 0; started < count && static_cast<std::size_t>(started) < MAX_TRIAL_THREADS && error_number == 0;
         ++started) {
        error_number = trial.start_one();
    }
    if (error_number == 0 && space_limited && !room_for(ALLOCATION_MARGIN)) {
        error_number = ENOMEM;
    }
    trial.end(task_limited);
    if (error_number != 0) {
        throw ThreadShortage(thread_shortage_text(error_number, purpose));
    }
}

}  // namespace ipc_tools
