#pragma once
// Collects rows of one table and commits them together, at most `maxDelay` after the first
// queued row or as soon as `maxRows` are waiting. Writers never wait for the disk, and the
// rows reach the table in the order they were queued.
//
// A batch that the database refuses as a whole (another process holds it) stays queued and
// is tried again after a pause, so that the rows reach the table once the database is free.
// While it is refused at most `maxHeld` rows are kept (packed, a few hundred bytes each);
// past that the oldest go, and one log line counts them when rows are written again or at
// the stop. The stop writes what is queued, waiting for a busy database at most `stopWithin`,
// and logs how many rows were not written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"

namespace orv::store {

class ZorvLogger;

struct BatchWriterOptions {
    std::chrono::milliseconds maxDelay{50};
    std::size_t maxRows = 500;  // rows of one transaction
    std::size_t maxHeld = 50000;
    // Between a refused batch and the next try; each try waits for the database once.
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds stopWithin{3000};
};

class BatchWriter {
public:
    // Writes a batch as a whole or not at all (an error), giving up waiting for a busy
    // database at `giveUpAt`.
    using Commit = std::function<Status(const std::vector<ColumnMap>& rows, const WaitCap& giveUpAt)>;

    BatchWriter(Database& db, std::string table, ZorvLogger& log, BatchWriterOptions options = {});
    BatchWriter(Commit commit, std::string table, ZorvLogger& log, BatchWriterOptions options = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues a row; one with a value that cannot be written is left out at once.
    void add(const ColumnMap& row);
    // Waits until every row queued so far is written (true) or a batch was refused (false).
    bool flush();
    // Writes what is queued within `stopWithin` and ends the writer; later rows are left out.
    void stop();

    // Rows queued and not yet written, the batch under way included.
    std::size_t held() const;

private:
    void run();
    // Takes the next batch off the front of the queue; under mutex_.
    std::vector<std::string> takeBatch();
    // Gives the rows of a refused batch back to the front, dropping the oldest past the
    // bound; under mutex_.
    void giveBack(std::vector<std::string>& batch);
    // Commits packed rows; the lock is not held.
    Status commit(const std::vector<std::string>& batch);
    void reportDropped();  // under mutex_

    const Commit commit_;
    const std::string table_;
    ZorvLogger& log_;
    const BatchWriterOptions options_;
    WaitCap giveUpAt_{std::chrono::steady_clock::time_point::max()};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;  // packed rows, oldest first
    std::size_t inFlight_ = 0;       // rows of the batch under way
    std::size_t peakHeld_ = 0;       // since the memory was last given back
    std::uint64_t queued_ = 0;       // rows ever queued
    std::uint64_t done_ = 0;         // rows ever written or dropped
    std::uint64_t refusals_ = 0;     // batches ever refused
    std::uint64_t dropped_ = 0;      // rows dropped and not yet reported
    bool flushWanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orv::store
