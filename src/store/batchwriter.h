#pragma once
// Collects rows of one table and commits them together, at most `maxDelay` after the first
// queued row or as soon as `maxRows` are waiting. Writers never wait for the disk, and the
// rows reach the table in the order they were queued. Rows still queued are committed when
// the writer is destroyed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"

namespace orv::store {

class BatchWriter {
public:
    BatchWriter(Database& db, std::string table,
                std::chrono::milliseconds maxDelay = std::chrono::milliseconds(50),
                std::size_t maxRows = 500);
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    void add(ColumnMap row);
    // Commits every row queued so far before it returns.
    void flush();

private:
    void run();

    Database& db_;
    const std::string table_;
    const std::chrono::milliseconds maxDelay_;
    const std::size_t maxRows_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::vector<ColumnMap> queue_;
    std::uint64_t queued_ = 0;     // rows ever queued
    std::uint64_t committed_ = 0;  // rows ever handed to the database
    bool flushWanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orv::store
