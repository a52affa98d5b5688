#include "store/zorvlogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fileio.h"
#include "base/timetext.h"

namespace orv::store {

namespace {

using namespace std::chrono;

// Room kept at the end of a day's file for the line that says it is full.
constexpr std::uint64_t kFullNoticeRoom = 128;
// A kind or peer longer than this is followed by its start only.
constexpr std::size_t kMaxSourceText = 128;

std::string windowText(milliseconds window) {
    return window % seconds(1) == milliseconds(0) ? std::to_string(window / seconds(1)) + " s"
                                                  : std::to_string(window.count()) + " ms";
}

}  // namespace

std::size_t ZorvLogger::SourceHash::operator()(const LogSource& s) const {
    const std::hash<std::string_view> h;
    return h(s.kind) * 31 + h(s.peer);
}

struct ZorvLogger::File {
    File(int fd, bool owned) : fd(fd), owned(owned) {}
    ~File() {
        if (owned) ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
    const bool owned;
};

ZorvLogger::ZorvLogger(const Clock& clock, LogLimits limits, std::string folder, std::string logname)
    : clock_(clock), limits_(limits), folder_(std::move(folder)), logname_(std::move(logname)) {}

ZorvLogger::~ZorvLogger() {
    // The counts of windows still open would be lost with the process.
    if (windows_.empty()) return;
    std::string out;
    addEndedCounts(clock_.now(), true, out);
    writeOut(out, loger_);
}

std::unique_ptr<ZorvLogger> ZorvLogger::toStandardError(const Clock& clock, LogLimits limits) {
    std::unique_ptr<ZorvLogger> log(new ZorvLogger(clock, limits, "", ""));
    log->loger_ = std::make_shared<File>(STDERR_FILENO, false);
    log->day_ = floor<days>(clock.now());
    return log;
}

void ZorvLogger::openFile(const std::string& path) {
    // Appending, never truncating: a restart, or a day change onto a file that already
    // exists, keeps the lines written before. A write under way on the previous file keeps
    // that file open until it is done.
    loger_.reset();
    dayBytes_ = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::printf("%s\n", std::strerror(errno));
    } else {
        loger_ = std::make_shared<File>(fd, true);
        struct stat st {};
        if (::fstat(fd, &st) == 0) dayBytes_ = static_cast<std::uint64_t>(st.st_size);
    }
    // A file that an earlier run of the day filled already says so.
    dayFull_ = dayBytes_ + kFullNoticeRoom > limits_.bytesPerDay;
    fname_ = path;
}

std::string ZorvLogger::fname() const {
    std::lock_guard lock(mutex_);
    return fname_;
}

void ZorvLogger::writeLog(std::string_view content) { write(nullptr, content); }

void ZorvLogger::writeLog(const LogSource& from, std::string_view content) { write(&from, content); }

void ZorvLogger::writeEndedCounts() {
    std::string out;
    std::shared_ptr<File> file;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.now();
        if (!windowsEnded(now)) return;
        switchDay(now);
        addEndedCounts(now, false, out);
        file = loger_;
    }
    writeOut(out, file);
}

bool ZorvLogger::windowsEnded(Clock::TimePoint now) {
    // The time is read under the lock, so it goes back only when the clock is set back.
    const bool setBack = now < lastNow_;
    lastNow_ = now;
    return now >= nextEnd_ || setBack;
}

void ZorvLogger::write(const LogSource* from, std::string_view content) {
    std::string out;
    std::shared_ptr<File> file;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.now();
        switchDay(now);
        if (windowsEnded(now)) addEndedCounts(now, false, out);
        bool written = true;
        if (from != nullptr) {
            // Every window present is still open: the ended ones went just above.
            LogSource source{from->kind.substr(0, kMaxSourceText), from->peer.substr(0, kMaxSourceText)};
            auto it = windows_.find(source);
            // Past the bound on sources, the lines of every further one share one window.
            if (it == windows_.end() && windows_.size() >= limits_.sources) {
                source = LogSource{};
                it = windows_.find(source);
            }
            if (it == windows_.end()) {
                it = windows_.emplace(SourceKey{std::string(source.kind), std::string(source.peer)}, Window{now}).first;
                nextEnd_ = std::min(nextEnd_, now + limits_.window);
            }
            written = ++it->second.lines <= limits_.linesPerWindow;
        }
        if (written) addLine(now, content, out);
        file = loger_;
    }
    writeOut(out, file);
}

void ZorvLogger::switchDay(Clock::TimePoint now) {
    const auto today = floor<days>(now);
    if (today == day_) return;
    day_ = today;
    if (!folder_.empty()) {
        openFile(folder_ + logname_ + "_" + dayText(now) + ".log");
    } else {
        dayBytes_ = 0;
        dayFull_ = false;
    }
}

void ZorvLogger::addLine(Clock::TimePoint now, std::string_view content, std::string& out) {
    if (dayFull_) return;
    const std::string stamp = logDate(now) + " " + timeText(now).substr(11) + " ";
    std::string_view text = content;
    std::string notice;
    if (dayBytes_ + stamp.size() + content.size() + 1 + kFullNoticeRoom > limits_.bytesPerDay) {
        dayFull_ = true;
        notice = "The log of this day is full (" + std::to_string(limits_.bytesPerDay) +
                 " bytes): further lines of the day are dropped";
        text = notice;
    }
    out.append(stamp).append(text).append(1, '\n');
    dayBytes_ += stamp.size() + text.size() + 1;
}

void ZorvLogger::addEndedCounts(Clock::TimePoint now, bool all, std::string& out) {
    nextEnd_ = Clock::TimePoint::max();
    for (auto it = windows_.begin(); it != windows_.end();) {
        const Window& w = it->second;
        const auto end = w.start + limits_.window;
        // A clock set back ends the window too.
        if (!all && now < end && now >= w.start) {
            nextEnd_ = std::min(nextEnd_, end);
            ++it;
            continue;
        }
        if (w.lines > limits_.linesPerWindow) {
            const SourceKey& key = it->first;
            const std::string source = key.kind.empty() ? "other kinds or peers" : key.kind + " from " + key.peer;
            addLine(now,
                    std::to_string(w.lines - limits_.linesPerWindow) + " more lines of " + source +
                        " not written in the " + windowText(limits_.window) + " from " +
                        timeText(w.start).substr(11),
                    out);
        }
        it = windows_.erase(it);
    }
}

void ZorvLogger::writeOut(const std::string& text, const std::shared_ptr<File>& file) {
    // One write of whole lines: with O_APPEND, lines of two writers never mix.
    if (!text.empty() && file) (void)writeAll(file->fd, text.data(), text.size());
}

std::unique_ptr<ZorvLogger> initLog(const std::string& logname, const std::string& exeDir,
                                    const Clock& clock, LogLimits limits) {
    const std::string folder = exeDir + "/logs/";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return nullptr;
    }
    std::unique_ptr<ZorvLogger> log(new ZorvLogger(clock, limits, folder, logname));
    log->switchDay(clock.now());
    return log;
}

}  // namespace orv::store
