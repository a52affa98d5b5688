#pragma once
// The daily log: one file a day in the folder "logs" beside the executable, one time-stamped
// line per call. Lines of an earlier run of the same day are kept.

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace orv::store {

class ZorvLogger {
public:
    ~ZorvLogger();
    ZorvLogger(const ZorvLogger&) = delete;
    ZorvLogger& operator=(const ZorvLogger&) = delete;

    // Writes "YYYY/MM/DD HH:MM:SS <content>\n" to the file of the day, switching files when
    // the day has changed since the last line.
    void writeLog(const std::string& content);

    // Full path of the file currently written to.
    std::string fname() const;

    // A logger without a folder: its lines go to standard error. Used when the log folder
    // cannot be made, so that start-up still leaves a trace.
    static std::unique_ptr<ZorvLogger> toStandardError(const Clock& clock);

private:
    friend std::unique_ptr<ZorvLogger> initLog(const std::string&, const std::string&,
                                               const Clock&);
    ZorvLogger(const Clock& clock, std::string folder, std::string logname);
    void openFile(const std::string& path);

    const Clock& clock_;
    std::string folder_;   // "<exe dir>/logs/"; empty for the standard-error logger
    std::string logname_;  // e.g. "orvanelkt"
    mutable std::mutex mutex_;
    int loger_ = -1;       // file descriptor of the line writer
    std::string fname_;
};

// Opens the log "<exeDir>/logs/<logname>_<YYYY-MM-DD>.log", creating the folder when missing.
// Gives null when the folder cannot be made.
std::unique_ptr<ZorvLogger> initLog(const std::string& logname, const std::string& exeDir,
                                    const Clock& clock);

}  // namespace orv::store
