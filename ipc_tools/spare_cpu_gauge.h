#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ipc_tools {

/// Whether the machine has a CPU to spare right now: fewer threads runnable, as the kernel counts
/// them in /proc/loadavg, than CPUs this process may use (those it may run on, within its control
/// group's quota). Waiting awake for a reply pays only then: on a machine whose CPUs all have work,
/// a thread polling for its reply takes a CPU from a thread that needs it (the I/O thread bringing
/// that very reply, or the server) and gives it up again at every poll, so the reply comes no
/// sooner and every poll costs a context switch. The count is the whole machine's, compared with
/// this process's CPUs: a process kept to a few CPUs of a busy machine is told there is none to
/// spare even when its own are free, the cheap side to err on.
///
/// The CPUs are counted once; the runnable threads are read at most once an interval, with three
/// system calls. One per requester, used by one thread at a time.
class SpareCpuGauge {
public:
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{100};

    explicit SpareCpuGauge(std::chrono::milliseconds interval = DEFAULT_INTERVAL);

    /// True when the last reading, at most an interval before `now`, found a CPU to spare, or
    /// could not tell.
    bool spare(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    /// The runnable threads in a /proc/loadavg text ("0.10 0.20 0.30 3/456 789" gives 3); -1 when
    /// the text has no such count.
    static int runnable_in(std::string_view text);
    /// The whole CPUs a control group's cpu.max text allows ("250000 100000" gives 3, as the
    /// quota lets three threads run at once for part of each period); -1 for "max" (no quota) or a
    /// text that cannot be read.
    static int cpus_in_quota(std::string_view text);
    /// Whether `runnable` threads, the reader among them, leave one of `cpus` CPUs free; true
    /// when either count is unknown (below 1), so that a machine that cannot tell waits as before.
    static bool spare_for(int runnable, int cpus) { return runnable < 1 || cpus < 1 || runnable < cpus; }
    /// CPUs this process may use: those online, those it may run on and its control group's quota,
    /// whichever are fewest; -1 when none can be counted.
    static int usable_cpus();

private:
    const std::chrono::steady_clock::duration m_interval;
    const int m_cpus;
    std::chrono::steady_clock::time_point m_next_reading;
    bool m_spare = true;
};

}  // namespace ipc_tools
