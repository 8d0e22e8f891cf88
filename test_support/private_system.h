#pragma once

// Runs part of a test in a forked child with a private mount namespace, in which files of the
// test's own are bound over system files (/etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf), and
// optionally a private network namespace that has only its loopback, up. So a test chooses what
// names resolve to and which name server is asked, and may filter its own packets, without
// touching the machine's.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace test_support {

struct PrivateSystem {
    /// A system file's path and the text bound over it.
    std::map<std::string, std::string> files;
    /// A network namespace of its own, with only the loopback interface.
    bool own_network = false;
};

struct IsolatedRun {
    /// What the body found wrong (empty when nothing), or how the child ended badly.
    std::string failures;
    /// Why the machine could not give the child its private system: the test is to be skipped.
    std::string skip;
};

namespace detail {

constexpr int CANNOT_ISOLATE = 77;

inline bool bind_text_over(const std::string& target, const std::string& text) {
    char path[] = "/tmp/vexil-system-file-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // The mount holds the file; its name is not needed any more.
    const bool bound = written && mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return bound;
}

inline bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

[[noreturn]] inline void run_child(const PrivateSystem& system, const std::function<std::string()>& body, int out) {
    const int flags = CLONE_NEWNS | (system.own_network ? CLONE_NEWNET : 0);
    if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (system.own_network && !loopback_up())) {
        _exit(CANNOT_ISOLATE);
    }
    for (const auto& [target, text] : system.files) {
        if (!bind_text_over(target, text)) {
            _exit(CANNOT_ISOLATE);
        }
    }
    const std::string failures = body();
    const ssize_t written = write(out, failures.data(), failures.size());
    // _exit: the child must not run the parent's exit handlers, nor LeakSanitizer's check.
    _exit(written == static_cast<ssize_t>(failures.size()) ? 0 : 1);
}

}  // namespace detail

/// Runs `body` in a child under `system` and hands back what it returned; a child that has not
/// ended within `limit` is killed, and that is a failure.
inline IsolatedRun run_isolated(const PrivateSystem& system, const std::function<std::string()>& body,
                                std::chrono::milliseconds limit) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return {{}, "no pipe to the child"};
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        detail::run_child(system, body, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    IsolatedRun run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            run.failures = "the child did not end within " + std::to_string(limit.count()) + " ms\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) {
        run.failures.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_ends[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == detail::CANNOT_ISOLATE) {
        return {{},
                "this machine gives no private mount or network namespace (unshare, or a bind mount over a "
                "system file, was refused), so the test cannot choose how names resolve"};
    }
    if (run.failures.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        run.failures = "the child ended with status " + std::to_string(status) + "\n";
    }
    return run;
}

}  // namespace test_support
