#include "ipc_tools/spare_cpu_gauge.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ipc_tools {

SpareCpuGauge::SpareCpuGauge(std::chrono::milliseconds interval)
    : m_interval(interval), m_cpus(sysconf(_SC_NPROCESSORS_ONLN)), m_next_reading(std::chrono::steady_clock::now()) {}

bool SpareCpuGauge::spare() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_next_reading) {
        m_next_reading = now + m_interval;
        std::ifstream file("/proc/loadavg");
        std::string text;
        std::getline(file, text);
        m_spare = spare_for(runnable_in(text), m_cpus);
    }
    return m_spare;
}

int SpareCpuGauge::runnable_in(const std::string& text) {
    std::istringstream fields(text);
    std::string averages[3];
    std::string threads;
    if (!(fields >> averages[0] >> averages[1] >> averages[2] >> threads)) {
        return -1;
    }
    const auto slash = threads.find('/');
    if (slash == 0 || slash == std::string::npos || slash > 9) {
        return -1;
    }
    for (std::size_t i = 0; i < slash; ++i) {
        if (threads[i] < '0' || threads[i] > '9') {
            return -1;
        }
    }
    return std::atoi(threads.substr(0, slash).c_str());
}

}  // namespace ipc_tools
