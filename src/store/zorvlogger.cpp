/*
 * Appends timestamped lines to one log file per day, or to standard error. A mutex covers the
 * descriptor and the file name, so the day check, the switch to a new file and the write happen as
 * one step. The file changes only when a line is written, not at midnight.
 */
#include "store/zorvlogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fileio.h"
#include "base/timetext.h"

namespace orv::store {

ZorvLogger::ZorvLogger(const Clock& clock, std::string folder, std::string logname)
    : clock_(clock), folder_(std::move(folder)), logname_(std::move(logname)) {}

ZorvLogger::~ZorvLogger() {
    // Standard error belongs to the process, so it is left open.
    if (loger_ >= 0 && loger_ != STDERR_FILENO) ::close(loger_);
}

std::unique_ptr<ZorvLogger> ZorvLogger::toStandardError(const Clock& clock) {
    // The empty folder turns off the daily file change in writeLog.
    std::unique_ptr<ZorvLogger> log(new ZorvLogger(clock, "", ""));
    log->loger_ = STDERR_FILENO;
    return log;
}

void ZorvLogger::openFile(const std::string& path) {
    if (loger_ >= 0 && loger_ != STDERR_FILENO) ::close(loger_);
    // Appending, never truncating: a restart, or a day change onto a file that already
    // exists, keeps the lines written before.
    loger_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (loger_ < 0) std::printf("%s\n", std::strerror(errno));
    // Set even when the open fails, so writeLog drops lines without retrying until the day
    // changes.
    fname_ = path;
}

std::string ZorvLogger::fname() const {
    std::lock_guard lock(mutex_);
    return fname_;
}

void ZorvLogger::writeLog(const std::string& content) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    if (!folder_.empty()) {
        const std::string today = dayText(now);
        // The date of the current file is the part of its base name after the underscore.
        const std::string stem = std::filesystem::path(fname_).stem().string();
        const auto underscore = stem.find('_');
        const std::string fileDay =
            underscore == std::string::npos ? std::string() : stem.substr(underscore + 1);
        if (fileDay != today) openFile(folder_ + logname_ + "_" + today + ".log");
    }
    // With no open file the line is dropped silently; callers get no error.
    if (loger_ < 0) return;
    // substr(11) skips the leading date and separator, since logDate already supplies the date; a
    // text under 11 characters would throw.
    const std::string line = logDate(now) + " " + timeText(now).substr(11) + " " + content + "\n";
    (void)writeAll(loger_, line.data(), line.size());
}

std::unique_ptr<ZorvLogger> initLog(const std::string& logname, const std::string& exeDir,
                                    const Clock& clock) {
    const std::string folder = exeDir + "/logs/";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        // Null means only that the folder could not be created; a failed file open still returns a
        // logger.
        if (ec) return nullptr;
    }
    std::unique_ptr<ZorvLogger> log(new ZorvLogger(clock, folder, logname));
    log->openFile(folder + logname + "_" + dayText(clock.now()) + ".log");
    return log;
}

}  // namespace orv::store
