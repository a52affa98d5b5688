#pragma once
// The daily log: one file a day in the folder "logs" beside the executable, one time-stamped
// line per call. Lines of an earlier run of the same day are kept.
//
// No peer can make it grow without bound: a line that a peer can make the program repeat names
// its kind and its peer, and of one kind from one peer only the first few lines of a time
// window are written, then one line with the count of the rest. Phones (and other peers), the
// relay node and the cloud service are counted in pools of their own, so that many phones
// never fold the relay's lines away; the relay node's lines also have a byte budget per
// window. The file of a day stops taking lines at a size bound, with one line that says so;
// the next day's file starts afresh.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace orv::store {

struct LogLimits {
    std::size_t linesPerWindow = 5;           // of one kind from one peer, written as they come
    std::chrono::milliseconds window{60000};  // the rest of a window is one count line
    std::uint64_t bytesPerDay = 16u << 20;    // of one day's file, lines of earlier runs included
    std::size_t sources = 1024;               // phones' kinds and peers followed apart; beyond, by kind
    std::size_t serviceSources = 64;          // the same for each of the relay node and cloud service
    // All lines of the relay node in one window, count lines included; past it they are only
    // counted. Two windows meet in any minute: 64 KiB a minute at most.
    std::uint64_t nodeBytesPerWindow = 32u << 10;
};

// Whose lines share one count: kinds and peers of one pool are followed apart up to the
// pool's bound, and no pool's lines can use up another's.
enum class LogPool : std::uint8_t { peers, relayNode, cloud };

// The longest content of a line that a peer can make the program repeat.
inline constexpr std::size_t kSourcedLineBytes = 1024;

// Who makes a line repeatable: the kind of line ("relay frame") and the peer behind it
// ("node 10.1.2.3:443", "phone 192.168.1.20").
struct LogSource {
    std::string_view kind;
    std::string_view peer;
    LogPool pool = LogPool::peers;
};

class ZorvLogger {
public:
    ~ZorvLogger();
    ZorvLogger(const ZorvLogger&) = delete;
    ZorvLogger& operator=(const ZorvLogger&) = delete;

    // Writes "YYYY/MM/DD HH:MM:SS <content>\n" to the file of the day, switching files when
    // the day has changed since the last line.
    void writeLog(std::string_view content);
    // The same for a line that a peer can make the program repeat. Its content is taken as
    // logText() gives it (at most kSourcedLineBytes): outside texts in it are cut by the
    // caller, and no such line can be long or hold a line break.
    void writeLog(const LogSource& from, std::string_view content);
    // Writes the count line of every window that has ended. Any line written does it too; a
    // periodic call makes the count come when no other line follows.
    void writeEndedCounts();

    // Full path of the file currently written to.
    std::string fname() const;

    // A logger without a folder: its lines go to standard error. Used when the log folder
    // cannot be made, so that start-up still leaves a trace.
    static std::unique_ptr<ZorvLogger> toStandardError(const Clock& clock, LogLimits limits = {});

private:
    struct File;
    struct Window {
        Clock::TimePoint start;
        std::uint64_t lines = 0;  // of this window, written or not
    };
    // Past a pool's bound on kinds and peers, the lines of further peers are counted by kind;
    // past kKindsFolded kinds of those, all together.
    enum class Fold : std::uint8_t { none, byKind, all };
    struct SourceKey {
        LogPool pool;
        Fold fold;
        std::string kind, peer;
    };
    struct SourceView {
        LogPool pool;
        Fold fold;
        std::string_view kind, peer;
    };
    // Looked up by the caller's texts, without copying them.
    struct SourceHash {
        using is_transparent = void;
        std::size_t operator()(const SourceView& s) const;
        std::size_t operator()(const SourceKey& k) const { return (*this)(SourceView{k.pool, k.fold, k.kind, k.peer}); }
    };
    struct SourceEqual {
        using is_transparent = void;
        static SourceView of(const SourceView& s) { return s; }
        static SourceView of(const SourceKey& k) { return {k.pool, k.fold, k.kind, k.peer}; }
        bool operator()(const auto& a, const auto& b) const {
            const SourceView x = of(a), y = of(b);
            return x.pool == y.pool && x.fold == y.fold && x.kind == y.kind && x.peer == y.peer;
        }
    };
    struct Pool {
        std::size_t sources = 0;  // windows of its own kinds and peers
        std::size_t folded = 0;   // windows of kinds folded together
        // The byte budget's window (relay node only).
        std::optional<Clock::TimePoint> start;
        std::uint64_t bytes = 0;
        std::uint64_t dropped = 0;  // lines past the budget
    };
    static constexpr std::size_t kPools = 3;

    friend std::unique_ptr<ZorvLogger> initLog(const std::string&, const std::string&, const Clock&,
                                               LogLimits);
    ZorvLogger(const Clock& clock, LogLimits limits, std::string folder, std::string logname);
    void openFile(const std::string& path);
    void write(const LogSource* from, std::string_view content);
    // Under mutex_: the day's file, and the lines for it within the day's bound, appended to out.
    void switchDay(Clock::TimePoint now);
    void addLine(Clock::TimePoint now, std::string_view content, std::string& out);
    // Under mutex_: the window that counts a line of `from`, made when missing.
    Window& windowOf(const LogSource& from, Clock::TimePoint now);
    // Under mutex_: a line of the pool within its byte budget, or counted as dropped.
    void addPoolLine(LogPool pool, Clock::TimePoint now, std::string_view content, std::uint64_t lines,
                     std::string& out);
    void endBudget(Clock::TimePoint now, bool all, std::string& out);
    std::size_t poolBound(LogPool pool) const;
    bool windowsEnded(Clock::TimePoint now);
    void addEndedCounts(Clock::TimePoint now, bool all, std::string& out);
    void writeOut(const std::string& text, const std::shared_ptr<File>& file);

    const Clock& clock_;
    const LogLimits limits_;
    const std::string folder_;   // "<exe dir>/logs/"; empty for the standard-error logger
    const std::string logname_;  // e.g. "orvanelkt"
    mutable std::mutex mutex_;   // held for bookkeeping only, never across a write
    std::shared_ptr<File> loger_;  // the line writer; a write under way keeps its file open
    std::string fname_;
    std::optional<std::chrono::sys_days> day_;  // of the current file
    std::uint64_t dayBytes_ = 0;   // in the current file
    bool dayFull_ = false;
    std::unordered_map<SourceKey, Window, SourceHash, SourceEqual> windows_;
    std::array<Pool, kPools> pools_{};
    Clock::TimePoint nextEnd_ = Clock::TimePoint::max();
    Clock::TimePoint lastNow_ = Clock::TimePoint::min();
};

// Opens the log "<exeDir>/logs/<logname>_<YYYY-MM-DD>.log", creating the folder when missing.
// Gives null when the folder cannot be made.
std::unique_ptr<ZorvLogger> initLog(const std::string& logname, const std::string& exeDir,
                                    const Clock& clock, LogLimits limits = {});

}  // namespace orv::store
