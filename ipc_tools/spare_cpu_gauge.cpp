#include "ipc_tools/spare_cpu_gauge.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace ipc_tools {

namespace {

/// The first bytes of a small file of the kernel's, without the stream machinery: the load is read
/// while a requester is about to wait. Empty when it cannot be read.
std::string_view read_start(const char* path, std::array<char, 128>& buffer) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    const ssize_t length = read(descriptor, buffer.data(), buffer.size());
    close(descriptor);
    return length > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(length)) : std::string_view();
}

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

/// The whole number at the start of `text`, which is left with what follows it; -1 when there is none.
long long leading_number(std::string_view& text) {
    long long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return -1;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

/// The fewer of `fewest` and `count`, where a count below 1 is no count at all.
int fewer(int fewest, int count) { return count > 0 && (fewest < 0 || count < fewest) ? count : fewest; }

/// The fewest CPUs any quota of `group` or a group above it allows under a hierarchy mounted at
/// `mount`; -1 when none sets one. `quota_of` reads a group directory's quota as a cpu.max text.
template <typename QuotaOf>
int fewest_in_hierarchy(const std::string& mount, std::string group, QuotaOf quota_of) {
    int fewest = -1;
    while (true) {
        fewest = fewer(fewest, SpareCpuGauge::cpus_in_quota(quota_of(mount + group)));
        const auto slash = group.find_last_of('/');
        if (group.empty() || slash == std::string::npos) {
            return fewest;
        }
        group.erase(slash);
    }
}

/// The CPUs the control groups of this process allow (version 2, or version 1's cpu controller);
/// -1 when no quota is set or the groups cannot be read.
int cpus_of_control_groups() {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    int fewest = -1;
    while (std::getline(file, line)) {
        // "0::/path" for version 2, "4:cpu,cpuacct:/path" for version 1.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        if (group == "/") {
            group.clear();
        }
        int cpus = -1;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            cpus = fewest_in_hierarchy("/sys/fs/cgroup", group,
                                       [](const std::string& directory) { return first_line(directory + "/cpu.max"); });
        } else {
            std::istringstream names(controllers);
            std::string name;
            while (std::getline(names, name, ',')) {
                if (name == "cpu") {
                    cpus = fewest_in_hierarchy("/sys/fs/cgroup/" + controllers, group,
                                               [](const std::string& directory) {
                                                   return first_line(directory + "/cpu.cfs_quota_us") + " " +
                                                          first_line(directory + "/cpu.cfs_period_us");
                                               });
                }
            }
        }
        fewest = fewer(fewest, cpus);
    }
    return fewest;
}

}  // namespace

SpareCpuGauge::SpareCpuGauge(std::chrono::milliseconds interval)
    : m_interval(interval), m_cpus(usable_cpus()), m_next_reading(std::chrono::steady_clock::now()) {}

bool SpareCpuGauge::spare(std::chrono::steady_clock::time_point now) {
    if (now >= m_next_reading) {
        m_next_reading = now + m_interval;
        std::array<char, 128> buffer;
        m_spare = spare_for(runnable_in(read_start("/proc/loadavg", buffer)), m_cpus);
    }
    return m_spare;
}

int SpareCpuGauge::runnable_in(std::string_view text) {
    // Three load averages, then "runnable/threads".
    for (int field = 0; field < 3; ++field) {
        const auto space = text.find(' ');
        if (space == std::string_view::npos) {
            return -1;
        }
        text.remove_prefix(space + 1);
    }
    int runnable = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), runnable);
    if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '/' || runnable < 0) {
        return -1;
    }
    return runnable;
}

int SpareCpuGauge::cpus_in_quota(std::string_view text) {
    const long long quota = leading_number(text);
    if (text.empty() || text.front() != ' ') {
        return -1;
    }
    text.remove_prefix(1);
    const long long period = leading_number(text);
    if (quota <= 0 || period <= 0) {
        return -1;
    }
    const long long cpus = (quota + period - 1) / period;
    return static_cast<int>(std::min<long long>(cpus, 1 << 20));
}

int SpareCpuGauge::usable_cpus() {
    int fewest = fewer(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), cpus_of_control_groups());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        fewest = fewer(fewest, CPU_COUNT(&allowed));
    }
    return fewest;
}

}  // namespace ipc_tools
