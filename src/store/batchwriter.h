#pragma once
// Collects rows of one table and commits them together, at most `maxDelay` after the first
// queued row or as soon as `maxRows` are waiting. A batch takes every row waiting, so batches
// grow with the backlog and the writer keeps up with any rate the disk allows. Writers never
// wait for the disk, and the rows reach the table in the order they were queued.
//
// A batch that the database refuses (another process holds it, the disk is full) stays
// queued and is tried again after a pause, so that the rows reach the table once the
// database takes them. Only while it refuses them is the number of rows kept bounded
// (`maxHeld`, packed, a few hundred bytes each): past that the oldest go, and one log line
// counts them, with the refusal, when rows are written again or at the stop. A writer that is
// merely behind keeps every row up to `maxBehindBytes`, a bound far above what it holds at
// the highest request rate. The stop writes what is queued, waiting for a busy database at
// most `stopWithin`, and logs how many rows were not written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "store/db.h"

namespace orv::store {

class ZorvLogger;

struct BatchWriterOptions {
    std::chrono::milliseconds maxDelay{50};
    std::size_t maxRows = 500;  // a batch starts at once when this many rows wait
    std::size_t maxHeld = 50000;
    std::size_t maxBehindBytes = std::size_t{128} << 20;
    // Between a refused batch and the next try; each try waits for the database once.
    std::chrono::milliseconds retryPause{1000};
    std::chrono::milliseconds stopWithin{3000};
};

// A column of a queued row: its name and a text or an integer, seen where they are.
struct Field {
    std::string_view name;
    std::variant<std::string_view, std::int64_t> value;
};

// Queued rows packed one after the other in blocks of about 64 KiB: for each row its size
// (four bytes), its column count (one byte), then for each column its name's length (one
// byte) and name, then 'i' and eight bytes of an integer, or 's', four bytes of length and
// the text. Rows are taken from the front, added at the back.
class PackedRows {
public:
    // Appends a row; false, and nothing appended, when it cannot be packed.
    bool push(std::initializer_list<Field> row);
    bool push(const ColumnMap& row);
    bool push(const std::vector<Field>& row) { return push(row.data(), row.size()); }
    // Moves every row of `later` behind these.
    void append(PackedRows&& later);
    void dropOldest(std::size_t n);
    void clear();

    std::size_t rows() const { return rows_; }
    std::size_t bytes() const { return bytes_; }

    // Calls each(row, size) for the first n rows, oldest first, until it returns false.
    template <typename F>
    void forEach(std::size_t n, F&& each) const;

private:
    bool push(const Field* row, std::size_t count);
    // Room at the back for one row of `size` bytes.
    std::string& blockFor(std::size_t size);

    std::deque<std::string> blocks_;
    std::size_t head_ = 0;  // where the oldest row begins in the first block
    std::size_t rows_ = 0;
    std::size_t bytes_ = 0;
};

class BatchWriter {
public:
    // Writes a batch as a whole or not at all (an error), giving up waiting for a busy
    // database at `giveUpAt`.
    using Commit = std::function<Status(const std::vector<ColumnMap>& rows, const WaitCap& giveUpAt)>;

    // Writes the rows into that table with multi-row inserts, and keeps the database's
    // write-ahead log short (Database::trimLog, at most once a second after writes).
    BatchWriter(Database& db, std::string table, ZorvLogger& log, BatchWriterOptions options = {});
    BatchWriter(Commit commit, std::string table, ZorvLogger& log, BatchWriterOptions options = {});
    // Rows that are statements: the first column ("sql") is the statement's text, the others
    // its values in order. Each is run as it stands, in one transaction with the rest.
    struct Statements {};
    BatchWriter(Database& db, Statements, ZorvLogger& log, BatchWriterOptions options = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues a row; one with a value that cannot be written is left out at once.
    void add(const ColumnMap& row);
    void add(std::initializer_list<Field> row);
    void add(const std::vector<Field>& row);
    // Waits until every row queued so far is written (true) or a batch was refused (false).
    bool flush();
    // Writes what is queued within `stopWithin` and ends the writer; later rows are left out.
    void stop();

    // Rows queued and not yet written or dropped, the batch under way included.
    std::size_t held() const;

    // Writes the first n packed rows (at most a transaction's worth) as one transaction.
    using CommitPacked = std::function<Status(const PackedRows& rows, std::size_t n, const WaitCap& giveUpAt)>;

private:
    BatchWriter(CommitPacked commit, std::function<bool()> trimLog, const std::atomic<bool>* heldByOthers,
                std::string table, ZorvLogger& log, BatchWriterOptions options);
    template <typename Row>
    void queue(const Row& row);
    // Makes room for a new row in the bound that applies now; under mutex_.
    void makeRoom();
    void dropOldestHeld(std::size_t n);  // under mutex_, the batch first
    // Drops the oldest held rows past maxHeld, once the rows count as refused; under mutex_.
    void enforceBound();
    // Commits the batch in transactions; false when the database refused one. Called with the
    // lock held; releases it while a transaction runs.
    bool writeBatch(std::unique_lock<std::mutex>& lock);
    void run();

    const CommitPacked commit_;
    const std::function<bool()> trimLog_;  // none: nothing to trim
    // Set while another process holds the database: a transaction waiting for it counts as
    // refused for the bound. None: only failed transactions count.
    const std::atomic<bool>* heldByOthers_;
    const std::string table_;
    ZorvLogger& log_;
    const BatchWriterOptions options_;
    WaitCap giveUpAt_{std::chrono::steady_clock::time_point::max()};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    PackedRows queue_;  // rows not yet taken by the writer, oldest first
    // The writer's batch: taken off the queue, changed only by the writer and only under the
    // lock; a refused batch stays here, in front of the queue.
    PackedRows batch_;
    // Oldest rows of the batch that the bound has given up while a transaction was under way:
    // dropped when it fails, written after all when it succeeds.
    std::size_t provisional_ = 0;
    bool committing_ = false;   // a transaction of the batch is under way
    bool refused_ = false;      // the last transaction was refused
    std::string refusal_;       // why
    bool writerWaits_ = false;  // the writer waits for rows: a new one wakes it
    std::size_t peakHeld_ = 0;       // since the memory was last given back
    std::uint64_t queued_ = 0;       // rows ever queued
    std::uint64_t done_ = 0;         // rows ever written or dropped
    std::uint64_t refusals_ = 0;     // batches ever refused
    std::uint64_t dropped_ = 0;      // rows dropped while refused and not yet reported
    std::uint64_t droppedBehind_ = 0;  // rows dropped past the behind bound, not yet reported
    bool flushWanted_ = false;
    bool stopping_ = false;
    bool trimOwed_ = false;  // written since the log was last emptied
    std::thread thread_;
};

template <typename F>
void PackedRows::forEach(std::size_t n, F&& each) const {
    std::size_t at = head_;
    for (const auto& block : blocks_) {
        while (n > 0 && at < block.size()) {
            std::uint32_t size;
            std::memcpy(&size, block.data() + at, sizeof size);
            if (!each(block.data() + at + sizeof size, static_cast<std::size_t>(size))) return;
            at += sizeof size + size;
            --n;
        }
        if (n == 0) return;
        at = 0;
    }
}

}  // namespace orv::store
