#pragma once

#include <chrono>
#include <string>

namespace ipc_tools {

/// Whether the machine has a CPU to spare right now: fewer threads runnable than CPUs online, as
/// the kernel counts them in /proc/loadavg. Waiting awake for a reply pays only then: on a machine
/// whose CPUs all have work, a thread polling for its reply takes a CPU from a thread that needs
/// it (the I/O thread bringing that very reply, or the server) and gives it up again at every
/// poll, so the reply comes no sooner and every poll costs a context switch. Read at most once an
/// interval; one per requester, used by one thread at a time.
class SpareCpuGauge {
public:
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{100};

    explicit SpareCpuGauge(std::chrono::milliseconds interval = DEFAULT_INTERVAL);

    /// True when the last reading found a CPU to spare, or could not tell.
    bool spare();

    /// The runnable threads in a /proc/loadavg text ("0.10 0.20 0.30 3/456 789" gives 3); -1 when
    /// the text has no such count.
    static int runnable_in(const std::string& text);
    /// Whether `runnable` threads, the reader among them, leave one of `cpus` CPUs free; true
    /// when either count is unknown (below 1).
    static bool spare_for(int runnable, long cpus) { return runnable < 1 || cpus < 1 || runnable < cpus; }

private:
    const std::chrono::steady_clock::duration m_interval;
    const long m_cpus;
    std::chrono::steady_clock::time_point m_next_reading;
    bool m_spare = true;
};

}  // namespace ipc_tools
