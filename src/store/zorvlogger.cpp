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
#include "base/logtext.h"
#include "base/timetext.h"

namespace orv::store {

namespace {

using namespace std::chrono;

// Room kept at the end of a day's file for the line that says it is full.
constexpr std::uint64_t kFullNoticeRoom = 128;
// A kind or peer longer than this is followed by its start only.
constexpr std::size_t kMaxSourceText = 128;
// Kinds of a pool whose further peers are counted by kind; further ones share one count.
constexpr std::size_t kKindsFolded = 64;
// Room kept in the relay node's byte budget for the line that counts what it left out, and
// at the end of a day's file, beside the notice, for the note of a cut line.
constexpr std::uint64_t kBudgetNoticeRoom = 160;
constexpr std::uint64_t kCutNoteRoom = 40;

std::size_t index(LogPool pool) { return static_cast<std::size_t>(pool); }

std::uint64_t lineBytes(std::string_view content) { return 20 + content.size() + 1; }  // stamp, text, break

std::string windowText(milliseconds window) {
    return window % seconds(1) == milliseconds(0) ? std::to_string(window / seconds(1)) + " s"
                                                  : std::to_string(window.count()) + " ms";
}

}  // namespace

std::size_t ZorvLogger::SourceHash::operator()(const SourceView& s) const {
    const std::hash<std::string_view> h;
    return (h(s.kind) * 31 + h(s.peer)) * 7 + index(s.pool) * 3 + static_cast<std::size_t>(s.fold);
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
    if (windows_.empty() && !pools_[index(LogPool::relayNode)].start) return;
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
        if (from == nullptr) {
            addLine(now, content, out);
        } else if (++windowOf(*from, now).lines <= limits_.linesPerWindow) {
            addPoolLine(from->pool, now, logText(content, kSourcedLineBytes), 1, out);
        }
        file = loger_;
    }
    writeOut(out, file);
}

std::size_t ZorvLogger::poolBound(LogPool pool) const {
    return pool == LogPool::peers ? limits_.sources : limits_.serviceSources;
}

ZorvLogger::Window& ZorvLogger::windowOf(const LogSource& from, Clock::TimePoint now) {
    // Every window present is still open: the ended ones went before this.
    Pool& pool = pools_[index(from.pool)];
    SourceView source{from.pool, Fold::none, from.kind.substr(0, kMaxSourceText), from.peer.substr(0, kMaxSourceText)};
    auto it = windows_.find(source);
    if (it == windows_.end() && pool.sources >= poolBound(from.pool)) {
        // Past the pool's bound on sources, further peers are counted by kind, and past the
        // bound on such kinds all together.
        source = SourceView{from.pool, Fold::byKind, source.kind, {}};
        it = windows_.find(source);
        if (it == windows_.end() && pool.folded >= kKindsFolded) {
            source = SourceView{from.pool, Fold::all, {}, {}};
            it = windows_.find(source);
        }
    }
    if (it == windows_.end()) {
        it = windows_.emplace(SourceKey{source.pool, source.fold, std::string(source.kind), std::string(source.peer)},
                              Window{now})
                 .first;
        if (source.fold == Fold::none) ++pool.sources;
        if (source.fold == Fold::byKind) ++pool.folded;
        nextEnd_ = std::min(nextEnd_, now + limits_.window);
    }
    return it->second;
}

void ZorvLogger::addPoolLine(LogPool which, Clock::TimePoint now, std::string_view content, std::uint64_t lines,
                             std::string& out) {
    if (which != LogPool::relayNode) {
        addLine(now, content, out);
        return;
    }
    // Whatever its frames hold, a relay node adds at most the budget to a window.
    Pool& pool = pools_[index(which)];
    if (!pool.start) {
        pool.start = now;
        nextEnd_ = std::min(nextEnd_, now + limits_.window);
    }
    const std::uint64_t n = lineBytes(content);
    if (pool.bytes + n + kBudgetNoticeRoom > limits_.nodeBytesPerWindow) {
        pool.dropped += lines;
        return;
    }
    pool.bytes += n;
    addLine(now, content, out);
}

void ZorvLogger::endBudget(Clock::TimePoint now, bool all, std::string& out) {
    Pool& pool = pools_[index(LogPool::relayNode)];
    if (!pool.start) return;
    const auto end = *pool.start + limits_.window;
    if (!all && now < end && now >= *pool.start) return;
    if (pool.dropped > 0)
        addLine(now,
                std::to_string(pool.dropped) + " more lines of the relay node not written in the " +
                    windowText(limits_.window) + " from " + timeText(*pool.start).substr(11) + " (at most " +
                    std::to_string(limits_.nodeBytesPerWindow) + " bytes of its lines in that time)",
                out);
    pool.start.reset();
    pool.bytes = 0;
    pool.dropped = 0;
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
    if (dayBytes_ + stamp.size() + content.size() + 1 + kFullNoticeRoom <= limits_.bytesPerDay) {
        out.append(stamp).append(content).append(1, '\n');
        dayBytes_ += stamp.size() + content.size() + 1;
        return;
    }
    // A line that crosses the bound fills the file up to it, as much of the line as fits,
    // and only then is the day full.
    const std::uint64_t used = dayBytes_ + stamp.size() + 1 + kFullNoticeRoom + kCutNoteRoom;
    if (used < limits_.bytesPerDay) {
        const std::string cut = logText(content, static_cast<std::size_t>(limits_.bytesPerDay - used));
        out.append(stamp).append(cut).append(1, '\n');
        dayBytes_ += stamp.size() + cut.size() + 1;
    }
    dayFull_ = true;
    const std::string notice = "The log of this day is full (" + std::to_string(limits_.bytesPerDay) +
                               " bytes): further lines of the day are dropped";
    out.append(stamp).append(notice).append(1, '\n');
    dayBytes_ += stamp.size() + notice.size() + 1;
}

void ZorvLogger::addEndedCounts(Clock::TimePoint now, bool all, std::string& out) {
    // The relay node's budget ends first, so that the counts of its windows that end with it
    // go into the next one; at the very end, last, so that they are told of too.
    if (!all) endBudget(now, false, out);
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
        const SourceKey& key = it->first;
        if (w.lines > limits_.linesPerWindow) {
            const std::string source = key.fold == Fold::all      ? "other kinds or peers"
                                       : key.fold == Fold::byKind ? key.kind + " from other peers"
                                                                  : key.kind + " from " + key.peer;
            const std::uint64_t untold = w.lines - limits_.linesPerWindow;
            addPoolLine(key.pool, now,
                        std::to_string(untold) + " more lines of " + source + " not written in the " +
                            windowText(limits_.window) + " from " + timeText(w.start).substr(11),
                        untold, out);
        }
        Pool& pool = pools_[index(key.pool)];
        if (key.fold == Fold::none) --pool.sources;
        if (key.fold == Fold::byKind) --pool.folded;
        it = windows_.erase(it);
    }
    if (all) endBudget(now, true, out);
    if (const auto& start = pools_[index(LogPool::relayNode)].start) nextEnd_ = std::min(nextEnd_, *start + limits_.window);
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
