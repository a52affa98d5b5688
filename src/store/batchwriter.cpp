#include "store/batchwriter.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "store/zorvlogger.h"

namespace orv::store {

namespace {

// A queued row in one block: for each column its name's length (one byte) and name, then 'i'
// and eight bytes of an integer, or 's', four bytes of length and the text. A map of its own
// per row would cost several times as much.
bool pack(const ColumnMap& row, std::string& out) {
    for (const auto& [name, value] : row) {
        if (name.size() > 255) return false;
        out += static_cast<char>(name.size());
        out += name;
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            out += 'i';
            out.append(reinterpret_cast<const char*>(i), sizeof *i);
        } else if (const auto* t = std::get_if<std::string>(&value)) {
            const auto size = static_cast<std::uint32_t>(t->size());
            if (size != t->size()) return false;
            out += 's';
            out.append(reinterpret_cast<const char*>(&size), sizeof size);
            out += *t;
        } else {
            return false;
        }
    }
    return true;
}

ColumnMap unpack(const std::string& packed) {
    ColumnMap row;
    std::size_t at = 0;
    while (at < packed.size()) {
        const std::size_t nameSize = static_cast<unsigned char>(packed[at++]);
        std::string name = packed.substr(at, nameSize);
        at += nameSize;
        const char kind = packed[at++];
        if (kind == 'i') {
            std::int64_t i;
            std::memcpy(&i, packed.data() + at, sizeof i);
            at += sizeof i;
            row.emplace(std::move(name), i);
        } else {
            std::uint32_t size;
            std::memcpy(&size, packed.data() + at, sizeof size);
            at += sizeof size;
            row.emplace(std::move(name), packed.substr(at, size));
            at += size;
        }
    }
    return row;
}

BatchWriter::Commit commitTo(Database& db, std::string table) {
    return [&db, table = std::move(table)](const std::vector<ColumnMap>& rows, const WaitCap& giveUpAt) {
        return db.insertManyDB(table, rows, &giveUpAt);
    };
}

// Between two tries of a stop that the database refuses.
constexpr std::chrono::milliseconds kStopRetry{100};

}  // namespace

BatchWriter::BatchWriter(Database& db, std::string table, ZorvLogger& log, BatchWriterOptions options)
    : BatchWriter(commitTo(db, table), table, log, options) {}

BatchWriter::BatchWriter(Commit commit, std::string table, ZorvLogger& log, BatchWriterOptions options)
    : commit_(std::move(commit)), table_(std::move(table)), log_(log), options_(options),
      thread_([this] { run(); }) {}

BatchWriter::~BatchWriter() { stop(); }

void BatchWriter::add(const ColumnMap& row) {
    std::string packed;
    if (!pack(row, packed)) return;  // the database would refuse it alone
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The bound: the oldest queued rows make room for the new one.
        while (!queue_.empty() && queue_.size() + inFlight_ >= options_.maxHeld) {
            queue_.pop_front();
            ++dropped_;
            ++done_;
        }
        queue_.push_back(std::move(packed));
        ++queued_;
        peakHeld_ = std::max(peakHeld_, queue_.size() + inFlight_);
        wake = queue_.size() == 1 || queue_.size() >= options_.maxRows;
    }
    if (wake) wake_.notify_all();
}

bool BatchWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    const std::uint64_t refusals = refusals_;
    flushWanted_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return done_ >= target || refusals_ != refusals; });
    return done_ >= target && refusals_ == refusals;
}

void BatchWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            giveUpAt_.store(std::chrono::steady_clock::now() + options_.stopWithin);
        }
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t BatchWriter::held() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + inFlight_;
}

std::vector<std::string> BatchWriter::takeBatch() {
    const std::size_t n = std::min(queue_.size(), options_.maxRows);
    std::vector<std::string> batch(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    inFlight_ = n;
    return batch;
}

void BatchWriter::giveBack(std::vector<std::string>& batch) {
    inFlight_ = 0;
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    while (queue_.size() > options_.maxHeld) {
        queue_.pop_front();
        ++dropped_;
        ++done_;
    }
}

Status BatchWriter::commit(const std::vector<std::string>& batch) {
    std::vector<ColumnMap> rows;
    rows.reserve(batch.size());
    for (const auto& packed : batch) rows.push_back(unpack(packed));
    return commit_(rows, giveUpAt_);
}

void BatchWriter::run() {
    std::unique_lock lock(mutex_);
    // Lines and the memory hand-back happen with the lock released: adders never wait on them.
    auto outside = [&](std::string line, bool giveMemoryBack) {
        if (line.empty() && !giveMemoryBack) return;
        lock.unlock();
        if (!line.empty()) log_.writeLog(line);
        if (giveMemoryBack) platform::returnFreedMemory();
        lock.lock();
    };
    auto droppedLine = [&] {
        if (dropped_ == 0) return std::string();
        std::string line = table_ + ": " + std::to_string(dropped_) + " rows dropped while the database refused them";
        dropped_ = 0;
        return line;
    };
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        // Give the batch time to fill, unless it is full, flushed or the writer stops.
        const auto deadline = std::chrono::steady_clock::now() + options_.maxDelay;
        wake_.wait_until(lock, deadline, [&] {
            return stopping_ || flushWanted_ || queue_.size() >= options_.maxRows;
        });
        if (stopping_) break;
        std::vector<std::string> batch = takeBatch();
        lock.unlock();
        const Status written = commit(batch);
        lock.lock();
        if (!written.ok()) {
            giveBack(batch);
            ++refusals_;
            flushWanted_ = false;
            drained_.notify_all();
            wake_.wait_for(lock, options_.retryPause, [&] { return stopping_; });
            continue;
        }
        inFlight_ = 0;
        done_ += batch.size();
        batch.clear();
        if (done_ >= queued_) flushWanted_ = false;
        drained_.notify_all();
        // A backlog that has gone leaves its blocks free in the arenas; they go back.
        const bool backlogGone = queue_.empty() && peakHeld_ >= 4 * options_.maxRows;
        if (backlogGone) peakHeld_ = 0;
        outside(droppedLine(), backlogGone);
    }
    // The stop: what is queued, within the time given.
    while (!queue_.empty() && std::chrono::steady_clock::now() < giveUpAt_.load()) {
        std::vector<std::string> batch = takeBatch();
        lock.unlock();
        const Status written = commit(batch);
        lock.lock();
        if (written.ok()) {
            inFlight_ = 0;
            done_ += batch.size();
            continue;
        }
        giveBack(batch);
        lock.unlock();
        std::this_thread::sleep_for(kStopRetry);
        lock.lock();
    }
    std::string notWritten;
    if (!queue_.empty()) notWritten = table_ + ": " + std::to_string(queue_.size()) + " rows not written at the stop";
    done_ += queue_.size();
    queue_.clear();
    drained_.notify_all();
    outside(droppedLine(), false);
    outside(notWritten, false);
}

}  // namespace orv::store
