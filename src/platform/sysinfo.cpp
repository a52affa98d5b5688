/*
 * Takes its figures from Linux's /proc text files afresh at each call and keeps nothing in
 * between. CPU load therefore needs two cpuTimes samples, taken some time apart and given to
 * cpuPercent in that order.
 */
#include "platform/sysinfo.h"

#include <fstream>
#include <sstream>
#include <string>

namespace orv::platform {

namespace {

// A value of /proc/meminfo in bytes.
std::optional<std::uint64_t> meminfo(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name, unit;
    std::uint64_t kib = 0;
    while (in >> name >> kib) {
        // Takes the rest of the line, with or without a unit, so that the next read starts at a
        // name.
        std::getline(in, unit);
        if (name == key + ":") return kib * 1024;
    }
    return std::nullopt;
}

std::int64_t countLines(const char* file) {
    std::ifstream in(file);
    if (!in) return 0;
    std::string line;
    std::int64_t lines = 0;
    // Dropped so that the table's column titles are not counted as a connection.
    std::getline(in, line);  // the header
    while (std::getline(in, line))
        if (!line.empty()) ++lines;
    return lines;
}

}  // namespace

std::optional<CpuTimes> cpuTimes() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
    std::uint64_t v[8] = {};
    // A kernel that lists fewer columns leaves the remaining ones at 0.
    for (auto& x : v)
        if (!(in >> x)) break;
    CpuTimes t;
    for (auto x : v) t.total += x;
    // Columns 3 and 4 are idle and iowait, the time in which the CPU did no work.
    t.busy = t.total - v[3] - v[4];
    return t;
}

double cpuPercent(const CpuTimes& before, const CpuTimes& after) {
    // Also keeps the unsigned differences from wrapping. Busy going from 200 to 250 while the
    // total goes from 1000 to 1200 gives 25.
    if (after.total <= before.total || after.busy < before.busy) return 0;
    return 100.0 * static_cast<double>(after.busy - before.busy) /
           static_cast<double>(after.total - before.total);
}

std::uint64_t totalMemory() { return meminfo("MemTotal").value_or(0); }

std::uint64_t usedMemory() {
    auto total = meminfo("MemTotal");
    auto available = meminfo("MemAvailable");
    // More available than total would wrap the unsigned subtraction, so it counts as unknown.
    if (!total || !available || *available > *total) return 0;
    return *total - *available;
}

std::int64_t tcpConnectionCount() { return countLines("/proc/net/tcp") + countLines("/proc/net/tcp6"); }

}  // namespace orv::platform
