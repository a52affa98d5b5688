#pragma once
// The background maintenance: every few seconds it purges the entries marked purge pending
// together with their stored files, recounts the per-user statistics, and now and then
// prunes the log folder. It runs on a thread of its own, never on the GUI thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/status.h"
#include "store/db.h"
#include "store/zorvlogger.h"

namespace orv::api {

// Removes the file at a path that the stored-name resolver gave. A missing file is nothing
// to remove; so is a folder, since a stored name never names one.
Status removeResolvedFile(const std::string& path);

// Removes the stored file named by a column ("fname" or "avatar") of a filebox row, found
// only through the stored-name resolver: a name it refuses names nothing, and neither does
// an icon name in "avatar".
using FileRemover = std::function<Status(const std::string& path)>;
Status removeEntryFile(const store::RowMap& row, const std::string& column,
                       const std::string& storageRoot, const FileRemover& remover = removeResolvedFile);

// Writes tsize, tnumber and lasttime into the first userdata row of that user and type, or
// inserts a row when there is none. True when the write succeeded.
bool UpdateUserStatics(store::Database& db, const std::string& username, const std::string& contenttype,
                       std::int64_t tsize, std::int64_t tnumber, std::int64_t lasttime);

// Recounts every user's entries (all states) and their sizes per counted content type.
// Stops at the first failed write and gives it.
Status UserDataStatics(store::Database& db, const Clock& clock);

// Keeps the `keep` newest files (by modification time) of the folder and its subfolders and
// deletes the others, printing "Deleting file: <path>" for each. Any error of the walk (a
// missing folder too) deletes nothing; the first failed deletion ends the pruning.
Status removeOldFiles(const std::string& folder, std::size_t keep, std::ostream& out);

// Removes the transfer files (a time key and ".tmp") that broken-off uploads in one request
// left in the user folders, once untouched for `age`: an upload still arriving writes to its
// file all the time. Gives the number removed.
std::size_t removeStaleTransfers(const std::string& storageRoot, std::chrono::seconds age);

struct WorkJobOptions {
    std::string logFolder;                            // the daily log's folder
    std::chrono::milliseconds sleep{5000};            // between passes
    int pruneAfterPasses = 120;                       // prune when the counter exceeds it
    std::chrono::seconds staleTransferAge{86400};     // at the first pass and every pruning
    std::size_t keepLogs = 6;
    std::ostream* out = nullptr;                      // "Deleting file:" lines; standard output when null
    FileRemover remover = removeResolvedFile;         // replaced by tests that need a failing disk
};

class WorkJob {
public:
    WorkJob(store::Database& db, store::StorageRoot& storageRoot, const Clock& clock,
            store::ZorvLogger& logger, WorkJobOptions options);
    ~WorkJob();
    WorkJob(const WorkJob&) = delete;
    WorkJob& operator=(const WorkJob&) = delete;

    // Starts the loop on its own thread: a pass at once, then one after every sleep.
    void start();
    // Ends the loop (waking its sleep) and waits for it; safe to call more than once.
    void stop();

    // One pass without the sleep: purge, recount, and the log pruning when the pass counter
    // exceeds its limit.
    void pass();
    // Purges every entry marked purge pending. Gives the number of rows removed.
    std::size_t purge();

    int passCounter() const { return passes_; }
    void setPassCounter(int passes) { passes_ = passes; }

private:
    // Purges one row: files first, then the row, then the counters that followed it.
    bool purgeRow(const store::RowMap& row, const std::string& root);
    void noteFailure(const std::string& what, const Status& status);
    void workjob(std::stop_token stop);

    store::Database& db_;
    store::StorageRoot& storageRoot_;
    const Clock& clock_;
    store::ZorvLogger& logger_;
    WorkJobOptions options_;
    int passes_ = 0;
    bool transfersSwept_ = false;
    // A failing database is logged once, not every pass, until a pass goes through again.
    bool failing_ = false;
    bool failedThisPass_ = false;
    std::stop_token stop_;  // of the loop's thread; never stops when passes are run directly
    std::mutex sleepMutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace orv::api
