#pragma once
// The guard of every task and thread of our own: an exception that escapes one is written to
// standard error with what the task served, that task ends (its connection closes with it),
// and everything else goes on.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace orv::web {

inline std::string faultText(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// One write, so that reports of several threads do not interleave.
inline void reportFault(std::string_view task, const std::exception_ptr& fault) {
    std::cerr << ("[fault] " + std::string(task) + ": " + faultText(fault) + "\n") << std::flush;
}

// The completion of a task started with asio::co_spawn, in place of asio::detached (which
// rethrows on the I/O thread and so ends the process).
struct ReportFault {
    std::string task;
    void operator()(const std::exception_ptr& fault) const {
        if (fault) reportFault(task, fault);
    }
};

}  // namespace orv::web
