#pragma once
// The few facilities that differ between operating systems, behind one small interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::platform {

// Absolute path of the running executable; none when the system reports no path. A relative
// report is joined to the working directory, without a leading "./".
std::optional<std::string> getExecutablePath();

// The directory part of a path (everything before the last "/").
std::string directoryOf(const std::string& path);

// The stable machine identifier: the platform UUID on macOS, /etc/machine-id (else
// /var/lib/dbus/machine-id) elsewhere, trimmed. Empty when it cannot be read.
std::string systemMachineId();

#if !defined(__APPLE__)
// systemMachineId() for a caller that asks at every request: the identifier read from one of
// the files (the first that gives one, in order) is kept with the file's device, inode, size
// and change times, and the file is read again when one of them differs. Copies share what
// they keep; calls may come from any thread.
class MachineIdReader {
public:
    explicit MachineIdReader(std::vector<std::string> files = {"/etc/machine-id",
                                                               "/var/lib/dbus/machine-id"});
    std::string operator()() const;

private:
    struct Memo;
    std::vector<std::string> files_;
    std::shared_ptr<Memo> memo_;
};
#endif

// True when a TCP listener on the port of every interface could be opened (it is closed
// again at once).
bool tcpPortIsFree(std::uint16_t port);

// Holds a TCP listener on the port of every interface until destroyed.
class PortHold {
public:
    explicit PortHold(std::uint16_t port);
    ~PortHold();
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Request bodies come and go in blocks of up to tens of MiB. The C library's allocator raises
// its mapping threshold by itself each time such a block is freed and then serves later ones
// from its arenas, where freed memory stays with the process. This fixes the threshold, so that
// every large block has a mapping of its own that goes back to the system when it is freed.
// Does nothing where the allocator has no such setting.
void returnLargeBlocksAtOnce();

// Gives the free memory inside the allocator's arenas back to the system, after a backlog of
// many small blocks has gone. Does nothing where the allocator cannot.
void returnFreedMemory();

// Memory freed after a burst of connections lies in small blocks among blocks still in use,
// where the allocator keeps it, so the process would stay at its peak size. This gives free
// memory back to the system once the allocator's free memory has grown by `atLeast` bytes
// since the last time (or since its lowest point after it). A thread of its own looks every
// `every`; it ends with the object. Does nothing where the allocator cannot report or give
// back its free memory.
class FreedMemoryReturner {
public:
    static constexpr std::size_t kAtLeast = std::size_t{32} << 20;
    static constexpr std::chrono::milliseconds kEvery{2000};

    // Without `every` no thread is started and only check() runs.
    explicit FreedMemoryReturner(std::size_t atLeast = kAtLeast,
                                 std::optional<std::chrono::milliseconds> every = kEvery);
    ~FreedMemoryReturner();
    FreedMemoryReturner(const FreedMemoryReturner&) = delete;
    FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

    // One look, as the thread takes it; true when memory went back to the system.
    bool check();

private:
    std::size_t atLeast_;
    std::size_t lowestFree_;
    std::jthread thread_;
};

// Raises the soft limit on open descriptors to the hard limit, as servers do: the usual
// session default (1,024; 256 on macOS) is far below what the system lets a process hold.
// Gives the soft limit in force afterwards (raised or not); 0 when it cannot be read.
std::uint64_t raiseOpenFileLimit();

}  // namespace orv::platform
