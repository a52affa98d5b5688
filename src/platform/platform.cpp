#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <uuid/uuid.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv::platform {

namespace {

std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    // For text of blanks alone the search gives npos and everything is erased; below, npos + 1
    // wraps to 0, which is harmless on the empty string.
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

#if !defined(__APPLE__)
// The trimmed text of a machine identifier file, "" when it cannot be read. Plain system
// calls: a stream would cost a locale and several allocations at every call.
std::string readMachineIdFile(const char* file) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any byte arrives; that is no end of file, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return trim(std::move(text));
}
#endif

std::string reportedExecutablePath() {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return {};
    return buf;
#else
    char buf[PATH_MAX];
    // readlink writes no terminating zero, hence the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

// A listener on the port of every interface: IPv6 accepting IPv4 too where the system
// allows it, else IPv4 alone.
int openListener(std::uint16_t port) {
    // The descriptor returned is already listening and belongs to the caller; -1 means that no
    // listener could be opened.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0, on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0)
            return fd;
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // A port in use is final: trying IPv4 alone could succeed beside an IPv6 listener and make
        // a taken port look free.
        if (err == EADDRINUSE) return -1;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

std::optional<std::string> getExecutablePath() {
    std::string p = reportedExecutablePath();
    if (p.empty()) return std::nullopt;
    if (p.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
        // With the working directory /opt, "./bin/app" becomes "/opt/bin/app".
        if (p.rfind("./", 0) == 0) p.erase(0, 2);
        p = std::string(cwd) + "/" + p;
    }
    return p;
}

// "/usr/bin/app" gives "/usr/bin", "/app" gives "/", and a bare "app" gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string systemMachineId() {
#if defined(__APPLE__)
    uuid_t id;
    // The system may take up to one second to supply the identifier.
    timespec wait{1, 0};
    if (gethostuuid(id, &wait) != 0) return {};
    uuid_string_t text;
    uuid_unparse_upper(id, text);
    return text;
#else
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = readMachineIdFile(file);
        // A file that is missing, unreadable or blank passes the turn to the next one.
        if (!id.empty()) return id;
    }
    return {};
#endif
}

// The answer holds only for the moment of the call; PortHold is the way to keep the port.
bool tcpPortIsFree(std::uint16_t port) {
    int fd = openListener(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

PortHold::PortHold(std::uint16_t port) : fd_(openListener(port)) {}

PortHold::~PortHold() {
    if (fd_ >= 0) ::close(fd_);
}

void returnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
    constexpr int kOwnMappingBytes = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

namespace {
// Bytes the allocator holds free for the process, whether or not they are still resident.
std::size_t allocatorFreeBytes() {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks;
#endif
#endif
    return 0;
}
}  // namespace

FreedMemoryReturner::FreedMemoryReturner(std::size_t atLeast, std::optional<std::chrono::milliseconds> every)
    : atLeast_(atLeast), lowestFree_(allocatorFreeBytes()) {
    if (!every) return;
    thread_ = std::jthread([this, period = *every](std::stop_token stop) {
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock held(lock);
        for (;;) {
            wake.wait_for(held, stop, period, [] { return false; });
            if (stop.stop_requested()) return;
            check();
        }
    });
}

FreedMemoryReturner::~FreedMemoryReturner() = default;

bool FreedMemoryReturner::check() {
    const std::size_t free = allocatorFreeBytes();
    // Free memory taken into use again is resident again, so growth counts from the low point.
    lowestFree_ = std::min(lowestFree_, free);
    if (free - lowestFree_ < atLeast_) return false;
    returnFreedMemory();
    // The allocator still counts what went back as free: growth counts from here.
    lowestFree_ = free;
    return true;
}

std::uint64_t raiseOpenFileLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        struct rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        bool ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
#if defined(OPEN_MAX)
        // macOS reports an unlimited hard limit but refuses a soft one above OPEN_MAX.
        if (!ok && lim.rlim_cur < OPEN_MAX) {
            raised.rlim_cur = OPEN_MAX;
            ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
        }
#endif
        if (ok) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

#if !defined(__APPLE__)
struct MachineIdReader::Memo {
    std::mutex lock;
    bool valid = false;
    std::size_t file = 0;  // index into files_
    struct stat st {};
    std::string id;
};

namespace {
// The inode shows a file replaced by renaming, and the change time shows an edit whose
// modification time was set back.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
}  // namespace

MachineIdReader::MachineIdReader(std::vector<std::string> files)
    : files_(std::move(files)), memo_(std::make_shared<Memo>()) {}

std::string MachineIdReader::operator()() const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Taken before the file is read: if the file changes in between, the new text is stored
        // with the old state, and the next call sees a difference and reads again.
        struct stat st {};
        if (::stat(files_[i].c_str(), &st) != 0) continue;
        {
            std::lock_guard lock(memo_->lock);
            if (memo_->valid && memo_->file == i && sameFile(memo_->st, st)) return memo_->id;
        }
        // Read without the lock, so a slow file does not block other callers; two threads may both
        // read it, and the later one's result stays.
        std::string id = readMachineIdFile(files_[i].c_str());
        if (id.empty()) continue;
        std::lock_guard lock(memo_->lock);
        memo_->valid = true;
        memo_->file = i;
        memo_->st = st;
        memo_->id = id;
        return id;
    }
    return {};
}
#endif

}  // namespace orv::platform
