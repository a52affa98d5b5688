#pragma once
// Machine-wide figures for the relay's status record. Each gives 0 (or none) when the system
// does not tell.

#include <cstdint>
#include <optional>

namespace orv::platform {

// Busy and total CPU time of the whole machine since boot, in the system's ticks.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::optional<CpuTimes> cpuTimes();
// Load in percent between two samples; 0 when the total did not move.
double cpuPercent(const CpuTimes& before, const CpuTimes& after);

std::uint64_t totalMemory();
std::uint64_t usedMemory();

// Number of TCP connections the system lists (every state), IPv4 and IPv6.
std::int64_t tcpConnectionCount();

}  // namespace orv::platform
