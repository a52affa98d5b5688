/*
 * Queues rows under a mutex and lets one background thread write them in batches. add fills the
 * queue, and run swaps it out and writes it with the mutex released, so adding goes on meanwhile.
 * flush compares two running row counts to know when its rows are done.
 */
#include "store/batchwriter.h"

namespace orv::store {

// thread_ is declared last, so the other members exist before run starts using them.
BatchWriter::BatchWriter(Database& db, std::string table, std::chrono::milliseconds maxDelay,
                         std::size_t maxRows)
    : db_(db), table_(std::move(table)), maxDelay_(maxDelay), maxRows_(maxRows),
      thread_([this] { run(); }) {}

BatchWriter::~BatchWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BatchWriter::add(ColumnMap row) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(row));
        ++queued_;
        // The first row starts the delay and a full batch ends it; rows between need no wake-up.
        wake = queue_.size() == 1 || queue_.size() >= maxRows_;
    }
    if (wake) wake_.notify_all();
}

void BatchWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    flushWanted_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return committed_ >= target; });
}

void BatchWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping ends the loop only once the queue is empty, so waiting rows are still written.
        if (queue_.empty() && stopping_) return;
        // Give the batch time to fill, unless it is full, flushed or the writer stops.
        const auto deadline = std::chrono::steady_clock::now() + maxDelay_;
        wake_.wait_until(lock, deadline, [&] {
            return stopping_ || flushWanted_ || queue_.size() >= maxRows_;
        });
        std::vector<ColumnMap> batch;
        batch.swap(queue_);
        lock.unlock();
        (void)db_.insertManyDB(table_, batch);  // failures are ignored, as for single rows
        lock.lock();
        // Failed rows count too, otherwise flush would wait forever.
        committed_ += batch.size();
        if (committed_ >= queued_) flushWanted_ = false;
        drained_.notify_all();
    }
}

}  // namespace orv::store
