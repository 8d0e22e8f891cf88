#include "reference_server/ipc_socket_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace reference_server {

namespace {

constexpr char ipc_scheme[] = "ipc://";

}  // namespace

IpcSocketFile::IpcSocketFile(const std::string& endpoint) {
    if (endpoint.rfind(ipc_scheme, 0) != 0) {
        return;
    }
    const std::string path = endpoint.substr(sizeof(ipc_scheme) - 1);
    struct stat status {};
    // An abstract socket ("@name") has no file, and stat finds none.
    if (path.empty() || ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    m_path = path;
    m_device = status.st_dev;
    m_inode = status.st_ino;
}

IpcSocketFile::IpcSocketFile(IpcSocketFile&& other) noexcept
    : m_path(std::exchange(other.m_path, std::string())), m_device(other.m_device), m_inode(other.m_inode) {}

IpcSocketFile& IpcSocketFile::operator=(IpcSocketFile&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, std::string());
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

void IpcSocketFile::remove() noexcept {
    if (m_path.empty()) {
        return;
    }
    struct stat status {};
    if (::lstat(m_path.c_str(), &status) == 0 && status.st_dev == m_device && status.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
    m_path.clear();
}

void IpcSocketFile::refuse_if_held(const std::string& endpoint) {
    if (endpoint.rfind(ipc_scheme, 0) != 0) {
        return;
    }
    const std::string path = endpoint.substr(sizeof(ipc_scheme) - 1);
    sockaddr_un address{};
    struct stat status {};
    if (path.empty() || path.front() == '@' || path.size() >= sizeof(address.sun_path) ||
        ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return;
    }
    // A connect to a Unix socket answers at once: accepted, or its queue full (EAGAIN), while a
    // server listens; refused once none does.
    const bool held =
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN;
    ::close(probe);
    if (held) {
        throw std::runtime_error("Cannot listen on " + endpoint + ": another server is listening on " + path);
    }
}

}  // namespace reference_server
