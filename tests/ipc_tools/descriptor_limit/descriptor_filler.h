// Leaves a process a given number of file descriptors free under its RLIMIT_NOFILE, as a host
// short of them would be, for the programs of tests/ipc_tools/descriptor_limit.sh.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// Holds /dev/null open as often as leaves `free` descriptors free, until destroyed. It counts the
// open ones in /proc/self/fd and opens only the difference, rather than opening until none is
// left and closing `free` again: meanwhile a thread of the library may need a descriptor for a
// moment (UBSan's vptr check opens a pipe), and a descriptor held then would be counted as taken.
// For an exact count, make it before the library starts threads of its own.
class DescriptorFiller {
public:
    explicit DescriptorFiller(int free) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            throw std::runtime_error("no finite RLIMIT_NOFILE to fill up to");
        }
        const long to_open = static_cast<long>(limit.rlim_cur) - open_below(limit.rlim_cur) - free;
        for (long i = 0; i < to_open; ++i) {
            const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) {
                break;
            }
            m_fillers.push_back(descriptor);
        }
    }
    ~DescriptorFiller() {
        for (const int descriptor : m_fillers) {
            close(descriptor);
        }
    }
    DescriptorFiller(const DescriptorFiller&) = delete;
    DescriptorFiller& operator=(const DescriptorFiller&) = delete;

private:
    // The descriptors open with a number under `below` (the folder's own aside).
    static long open_below(rlim_t below) {
        DIR* const folder = opendir("/proc/self/fd");
        if (folder == nullptr) {
            throw std::runtime_error("cannot read /proc/self/fd");
        }
        const int own = dirfd(folder);
        long open = 0;
        while (const dirent* entry = readdir(folder)) {
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && number != own && static_cast<rlim_t>(number) < below) {
                ++open;
            }
        }
        closedir(folder);
        return open;
    }

    std::vector<int> m_fillers;
};
