/*
 * Packs rows from calling threads into memory blocks and has one writer thread put them into
 * SQLite in transactions. A row goes from add through queue() into queue_, writeBatch moves it to
 * batch_, and a commit function decodes it there and binds its values to a statement. Callers and
 * the writer share both row lists and the counters under mutex_, which the writer releases while a
 * transaction, a log line or a log trim runs. During a transaction batch_ stays unchanged and rows
 * to give up are just counted in provisional_. The destructor calls stop(), which joins the
 * thread, so the Database and the logger must outlive this object.
 */
#include "store/batchwriter.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/platform.h"
#include "store/zorvlogger.h"

namespace orv::store {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// Rows of one transaction: a backlog goes in several, so that other writes get the write
// lock between them.
constexpr std::size_t kTransactionRows = 20000;
// Rows of one multi-row insert (bound parameters stay far below SQLite's limit).
constexpr std::size_t kRowsPerInsert = 64;
constexpr std::size_t kMaxParameters = 900;
// Between two tries of a stop that the database refuses.
constexpr std::chrono::milliseconds kStopRetry{100};
// Between two tries to empty the write-ahead log.
constexpr std::chrono::seconds kTrimEvery{1};

template <typename T>
void put(char*& at, const T& value) {
    // Positions in a packed row have no alignment, so the bytes are copied instead of written
    // through a cast pointer. They keep the machine's byte order, and decode copies them back the
    // same way.
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}

void putText(char*& at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}

// A column of a packed row, read in place.
struct Column {
    std::string_view name;
    bool integer = false;
    std::int64_t i = 0;
    std::string_view text;
};

// The names and texts in `out` point into the packed bytes, so they hold just as long as the row
// stays in its block. `out` is cleared and not replaced, so a caller that decodes many rows reuses
// its memory.
void decode(const char* p, std::size_t size, std::vector<Column>& out) {
    out.clear();
    const char* end = p + size;
    // The cast matters above 127: a count of 200 is stored in a signed char as -56 and would turn
    // into a huge size without it.
    const std::size_t count = static_cast<unsigned char>(*p++);
    for (std::size_t k = 0; k < count && p < end; ++k) {
        Column c;
        const std::size_t nameSize = static_cast<unsigned char>(*p++);
        c.name = std::string_view(p, nameSize);
        p += nameSize;
        if (*p++ == 'i') {
            c.integer = true;
            std::memcpy(&c.i, p, sizeof c.i);
            p += sizeof c.i;
        } else {
            std::uint32_t textSize;
            std::memcpy(&textSize, p, sizeof textSize);
            p += sizeof textSize;
            c.text = std::string_view(p, textSize);
            p += textSize;
        }
        out.push_back(c);
    }
}

// Copies names and texts into strings, so the map does not depend on the packed block.
ColumnMap toMap(const std::vector<Column>& columns) {
    ColumnMap row;
    for (const auto& c : columns) {
        if (c.integer)
            row.emplace(std::string(c.name), c.i);
        else
            row.emplace(std::string(c.name), std::string(c.text));
    }
    return row;
}

// `b` must hold at least a.size() columns; the caller compares the counts first. Order counts too:
// the same names in another order are a different set, because values are bound by position.
bool sameNames(const std::vector<Column>& a, const Column* b) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].name != b[k].name) return false;
    return true;
}

// For table t, columns a and b and two rows this gives "INSERT INTO t (a, b) VALUES (?, ?), (?,
// ?)". Table and column names go in unquoted, so they must be valid SQL as they stand; values are
// left to the parameters.
std::string insertText(const std::string& table, const Column* first, std::size_t columns, std::size_t rows) {
    std::string sql = "INSERT INTO " + table + " (";
    for (std::size_t k = 0; k < columns; ++k) {
        if (k > 0) sql += ", ";
        sql += first[k].name;
    }
    sql += ") VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t k = 0; k < columns; ++k) sql += k == 0 ? "?" : ", ?";
        sql += ')';
    }
    return sql;
}

// Steps one insert of `rows` rows of `columns` columns each; the texts stay where the packed
// rows hold them until the step is done.
int insert(sqlite3_stmt* st, const Column* values, std::size_t columns, std::size_t rows) {
    int rc = SQLITE_OK;
    for (std::size_t k = 0; rc == SQLITE_OK && k < columns * rows; ++k) {
        const Column& c = values[k];
        // SQLite numbers parameters from 1, and values lie row after row: with three columns, the
        // first value of the second row is values[3] and parameter 4.
        const int index = static_cast<int>(k + 1);
        // decode points even an empty text into the block, so it is never a null pointer and is
        // bound as an empty text, not as NULL.
        rc = c.integer ? sqlite3_bind_int64(st, index, c.i)
                       : sqlite3_bind_text(st, index, c.text.data(), static_cast<int>(c.text.size()), SQLITE_STATIC);
    }
    return rc == SQLITE_OK ? sqlite3_step(st) : rc;
}

// Inserts rows of one column set, many to a statement; a row that is refused by itself (a
// constraint) is left out and the others are written. A column set that the table lacks
// leaves its rows out.
Status insertRows(WriteTx& tx, const std::string& table, const std::vector<Column>& values, std::size_t columns) {
    // `columns` must not be zero; insertInto skips empty rows before they get here.
    const std::size_t rows = values.size() / columns;
    // Seven columns allow 128 rows by parameters, cut to 64; twenty columns allow 45. The text is
    // the same for each full group, so one statement serves them all.
    const std::size_t perInsert = std::clamp<std::size_t>(kMaxParameters / columns, 1, kRowsPerInsert);
    std::size_t r = 0;
    Status unprepared;
    if (rows >= perInsert) {
        sqlite3_stmt* many = tx.statement(insertText(table, values.data(), columns, perInsert), unprepared);
        if (many == nullptr) return Status::Ok();
        for (; r + perInsert <= rows; r += perInsert) {
            // SQLite refuses to bind to a statement that has been stepped and not reset. The
            // reset's own result repeats the failure of the last step, which was already handled,
            // so it is ignored.
            sqlite3_reset(many);
            const int rc = insert(many, values.data() + r * columns, columns, perInsert);
            if (rc == SQLITE_DONE) continue;
            if (!rowOnlyFailure(rc)) return tx.errorOf(rc);
            // r still stands at the first row of the refused group. With 150 rows of seven columns
            // and the second group refused, rows 64 to 149 go singly; with no refusal just rows
            // 128 to 149 do.
            break;  // the rest one by one, so that only the row at fault is left out
        }
    }
    if (r == rows) return Status::Ok();
    sqlite3_stmt* one = tx.statement(insertText(table, values.data(), columns, 1), unprepared);
    if (one == nullptr) return Status::Ok();
    for (; r < rows; ++r) {
        sqlite3_reset(one);
        const int rc = insert(one, values.data() + r * columns, columns, 1);
        if (rc != SQLITE_DONE && !rowOnlyFailure(rc)) return tx.errorOf(rc);
    }
    return Status::Ok();
}

BatchWriter::CommitPacked insertInto(Database& db, std::string table) {
    return [&db, table = std::move(table)](const PackedRows& rows, std::size_t n, const WaitCap& giveUpAt) {
        return db.transactDB(
            [&](WriteTx& tx) {
                std::vector<Column> row, group;  // group: the rows of one column set, one after the other
                std::size_t columns = 0;
                Status failed;
                rows.forEach(n, [&](const char* p, std::size_t size) {
                    decode(p, size, row);
                    if (row.empty()) return true;
                    // Rows are grouped in runs and not sorted by column set, which keeps them in
                    // queued order: sets A, A, B, A give three groups.
                    if (!group.empty() && (row.size() != columns || !sameNames(row, group.data()))) {
                        failed = insertRows(tx, table, group, columns);
                        group.clear();
                    }
                    columns = row.size();
                    group.insert(group.end(), row.begin(), row.end());
                    // After a failure the current row has joined the new group, but forEach stops
                    // here and the insert after the loop is skipped, so nothing more is written in
                    // this transaction.
                    return failed.ok();
                });
                // The last run has no following row to trigger its insert, so it is written here.
                if (failed.ok() && !group.empty()) failed = insertRows(tx, table, group, columns);
                return failed;
            },
            &giveUpAt);
    };
}

BatchWriter::CommitPacked statementsOf(Database& db) {
    return [&db](const PackedRows& rows, std::size_t n, const WaitCap& giveUpAt) {
        return db.transactDB(
            [&](WriteTx& tx) {
                std::vector<Column> row;
                Status failed;
                rows.forEach(n, [&](const char* p, std::size_t size) {
                    decode(p, size, row);
                    if (row.empty()) return true;
                    Status unprepared;
                    sqlite3_stmt* st = tx.statement(std::string(row.front().text), unprepared);
                    if (st == nullptr) return true;  // a statement that cannot be made is left out
                    // The first column is the statement's text, so binding starts at the second. A
                    // row with just the text binds nothing and is simply stepped.
                    const int rc = insert(st, row.data() + 1, row.size() - 1, 1);
                    // SQLITE_ROW counts as success too, since a statement may return a row.
                    if (rc != SQLITE_DONE && rc != SQLITE_ROW && !rowOnlyFailure(rc)) failed = tx.errorOf(rc);
                    return failed.ok();
                });
                return failed;
            },
            &giveUpAt);
    };
}

BatchWriter::CommitPacked unpackedTo(BatchWriter::Commit commit) {
    return [commit = std::move(commit)](const PackedRows& rows, std::size_t n, const WaitCap& giveUpAt) {
        std::vector<ColumnMap> maps;
        std::vector<Column> row;
        rows.forEach(n, [&](const char* p, std::size_t size) {
            decode(p, size, row);
            maps.push_back(toMap(row));
            return true;
        });
        return commit(maps, giveUpAt);
    };
}

}  // namespace

std::string& PackedRows::blockFor(std::size_t size) {
    // A block is never filled past its reserved capacity, so push does not make it reallocate and
    // copy. A row larger than kBlockBytes gets a new block reserved for its own size.
    if (blocks_.empty() || blocks_.back().size() + size > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlockBytes, size));
    }
    return blocks_.back();
}

bool PackedRows::push(std::initializer_list<Field> row) { return push(row.begin(), row.size()); }

bool PackedRows::push(const ColumnMap& row) {
    std::vector<Field> fields;
    fields.reserve(row.size());
    for (const auto& [name, value] : row) {
        if (const auto* i = std::get_if<std::int64_t>(&value))
            fields.push_back({name, *i});
        else if (const auto* t = std::get_if<std::string>(&value))
            fields.push_back({name, std::string_view(*t)});
        else
            return false;  // the database would refuse it alone
    }
    return push(fields.data(), fields.size());
}

// Sizes the whole row first and writes it second. The checks that return false come before a block
// is touched, so a refused row leaves no trace.
bool PackedRows::push(const Field* row, std::size_t count) {
    if (count > 255) return false;
    std::size_t size = 1;
    for (const Field* f = row; f != row + count; ++f) {
        if (f->name.size() > 255) return false;
        // Two bytes are the name's length and the type letter. A row with id = 7 and status = "ok"
        // takes 1 + (2+2+8) + (2+6+4+2) = 27 bytes, 31 with the size in front.
        size += 2 + f->name.size();
        if (const auto* t = std::get_if<std::string_view>(&f->value)) {
            if (t->size() > UINT32_MAX) return false;
            size += sizeof(std::uint32_t) + t->size();
        } else {
            size += sizeof(std::int64_t);
        }
    }
    const std::size_t total = sizeof(std::uint32_t) + size;
    std::string& block = blockFor(total);
    const std::size_t from = block.size();
    block.resize(from + total);
    char* at = block.data() + from;
    put(at, static_cast<std::uint32_t>(size));
    *at++ = static_cast<char>(count);
    for (const Field* f = row; f != row + count; ++f) {
        *at++ = static_cast<char>(f->name.size());
        putText(at, f->name);
        if (const auto* t = std::get_if<std::string_view>(&f->value)) {
            *at++ = 's';
            put(at, static_cast<std::uint32_t>(t->size()));
            putText(at, *t);
        } else {
            *at++ = 'i';
            put(at, std::get<std::int64_t>(f->value));
        }
    }
    ++rows_;
    bytes_ += total;
    return true;
}

void PackedRows::append(PackedRows&& later) {
    if (later.rows_ == 0) return;
    // Takes over the other's blocks together with its head_; its counters were merely copied by
    // the move, so clear() sets them to zero.
    if (rows_ == 0) {
        *this = std::move(later);
        later.clear();
        return;
    }
    // head_ applies to the first block alone. Here that block ends up behind others, so its
    // already dropped bytes must be cut off, or forEach would read them as rows.
    if (later.head_ > 0) later.blocks_.front().erase(0, later.head_);
    for (auto& block : later.blocks_) blocks_.push_back(std::move(block));
    rows_ += later.rows_;
    bytes_ += later.bytes_;
    later.clear();
}

// Moves head_ past whole rows and frees a block once its last row is gone. bytes_ therefore counts
// the rows still held, size fields included, and not the memory in use. An n above rows() empties
// the list.
void PackedRows::dropOldest(std::size_t n) {
    for (; n > 0 && rows_ > 0; --n) {
        std::uint32_t size;
        std::memcpy(&size, blocks_.front().data() + head_, sizeof size);
        const std::size_t total = sizeof size + size;
        head_ += total;
        --rows_;
        bytes_ -= total;
        if (head_ >= blocks_.front().size()) {
            blocks_.pop_front();
            head_ = 0;
        }
    }
}

void PackedRows::clear() {
    blocks_.clear();
    head_ = rows_ = bytes_ = 0;
}

// `table` is copied for both uses and not moved, because the order in which arguments are
// evaluated is not fixed.
BatchWriter::BatchWriter(Database& db, std::string table, ZorvLogger& log, BatchWriterOptions options)
    : BatchWriter(insertInto(db, table), [&db] { return db.trimLog(); }, &db.heldByOthers(), table, log, options) {}

BatchWriter::BatchWriter(Database& db, Statements, ZorvLogger& log, BatchWriterOptions options)
    : BatchWriter(statementsOf(db), nullptr, &db.heldByOthers(), "writes of replies", log, options) {}

BatchWriter::BatchWriter(Commit commit, std::string table, ZorvLogger& log, BatchWriterOptions options)
    : BatchWriter(unpackedTo(std::move(commit)), nullptr, nullptr, std::move(table), log, options) {}

// thread_ is declared last in the class, so the other members are constructed before run() starts
// to use them. A member added after it could be used by the thread too early.
BatchWriter::BatchWriter(CommitPacked commit, std::function<bool()> trimLog, const std::atomic<bool>* heldByOthers,
                         std::string table, ZorvLogger& log, BatchWriterOptions options)
    : commit_(std::move(commit)), trimLog_(std::move(trimLog)), heldByOthers_(heldByOthers), table_(std::move(table)),
      log_(log),
      options_(options), thread_([this] { run(); }) {}

BatchWriter::~BatchWriter() { stop(); }

void BatchWriter::add(const ColumnMap& row) { queue(row); }

void BatchWriter::add(std::initializer_list<Field> row) { queue(row); }

void BatchWriter::add(const std::vector<Field>& row) { queue(row); }

template <typename Row>
void BatchWriter::queue(const Row& row) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        makeRoom();
        if (!queue_.push(row)) return;  // the database would refuse it alone
        ++queued_;
        const std::size_t waiting = queue_.rows();
        peakHeld_ = std::max(peakHeld_, waiting + batch_.rows());
        // Two arrivals matter to a waiting writer: the first row, which starts the maxDelay wait,
        // and the one that fills the batch, which ends it. Rows between them wake nobody, and a
        // busy writer looks at the queue itself when it is done.
        wake = writerWaits_ && (waiting == 1 || waiting == options_.maxRows);
    }
    if (wake) wake_.notify_all();
}

// Batch rows are older than queued ones, so they go first: with 3 in the batch and 10 queued,
// dropping 5 takes 3 and 2. Not for use during a transaction, which reads batch_ without the lock.
void BatchWriter::dropOldestHeld(std::size_t n) {
    const std::size_t fromBatch = std::min(n, batch_.rows());
    batch_.dropOldest(fromBatch);
    queue_.dropOldest(n - fromBatch);
}

void BatchWriter::makeRoom() {
    // refused_ is otherwise set when a transaction fails, so without this the row bound would not
    // apply during a long wait for another process. The flag guards no other data, so a relaxed
    // load is enough.
    if (!refused_ && committing_ && heldByOthers_ != nullptr && heldByOthers_->load(std::memory_order_relaxed)) {
        // The transaction under way waits for another process: the rows are refused.
        refused_ = true;
        refusal_ = "another process holds the database";
        enforceBound();
    }
    if (refused_) {
        // The bound: the oldest held rows make room for the new one. Those of a transaction
        // under way are only marked; the writer drops them if it fails.
        if (batch_.rows() - provisional_ + queue_.rows() < options_.maxHeld) return;
        if (!committing_ && batch_.rows() > 0)
            batch_.dropOldest(1);
        else if (provisional_ < batch_.rows())
            ++provisional_;
        else if (queue_.rows() > 0)
            queue_.dropOldest(1);
        else
            return;
        ++dropped_;
        ++done_;
        return;
    }
    // The writer is merely behind: just a queued row may go, as the batch may be in use by a
    // transaction.
    if (batch_.bytes() + queue_.bytes() < options_.maxBehindBytes || queue_.rows() == 0) return;
    queue_.dropOldest(1);
    ++droppedBehind_;
    ++done_;
}

void BatchWriter::enforceBound() {
    // Marked rows are already given up, so they do not count as held. With maxHeld 50000, a batch
    // of 6000 in use and 54000 queued, 10000 are over: 6000 are marked and 4000 leave the queue.
    const std::size_t held = batch_.rows() - provisional_ + queue_.rows();
    if (held <= options_.maxHeld) return;
    const std::size_t over = held - options_.maxHeld;
    dropped_ += over;
    // Dropped rows count as done, or a flush waiting for them would never return.
    done_ += over;
    if (committing_) {
        // The batch is in use: its oldest rows are only marked, then the queue's.
        const std::size_t marked = std::min(over, batch_.rows() - provisional_);
        provisional_ += marked;
        queue_.dropOldest(over - marked);
    } else {
        dropOldestHeld(over);
    }
}

std::size_t BatchWriter::held() const {
    std::lock_guard lock(mutex_);
    return batch_.rows() - provisional_ + queue_.rows();
}

bool BatchWriter::flush() {
    std::unique_lock lock(mutex_);
    // Rows queued after this point do not hold up the flush, and with nothing outstanding it
    // returns at once. A change in refusals_ ends the wait too, so a database that stays busy
    // cannot block the caller for good.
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
            // The deadline is set by the first stop alone; a later call, such as the destructor's,
            // does not extend it. commit_ holds a reference to giveUpAt_, so a transaction already
            // under way can see the new value.
            giveUpAt_.store(std::chrono::steady_clock::now() + options_.stopWithin);
        }
    }
    wake_.notify_all();
    // A thread cannot join itself, so a stop called on the writer thread just sets the flag and
    // returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BatchWriter::writeBatch(std::unique_lock<std::mutex>& lock) {
    // From here new rows go to the emptied queue_, so the batch does not grow while it is written.
    batch_.append(std::move(queue_));
    while (batch_.rows() > 0) {
        // 45000 rows go as 20000, 20000 and 5000. If the second transaction fails, the first stays
        // written and has left the batch, so the next try does not write it twice.
        const std::size_t n = std::min(batch_.rows(), kTransactionRows);
        committing_ = true;
        // commit_ reads batch_ without the lock. That works because committing_ makes makeRoom and
        // enforceBound mark its rows instead of removing them.
        lock.unlock();
        const Status written = commit_(batch_, n, giveUpAt_);
        lock.lock();
        committing_ = false;
        if (!written.ok()) {
            // The marked rows go now; the bound holds from here on for every held row.
            batch_.dropOldest(provisional_);
            provisional_ = 0;
            const bool first = !refused_;
            refused_ = true;
            refusal_ = written.message();
            // If refused_ was set before, makeRoom has kept the bound row by row; at the first
            // refusal the backlog may be far above it and is cut at once.
            if (first) enforceBound();
            ++refusals_;
            return false;
        }
        // Rows marked for dropping were written after all (counted as done already): queued
        // ones go in their place, so that no more rows than the bound are kept.
        const std::size_t unmarked = std::min(provisional_, n);
        provisional_ -= unmarked;
        batch_.dropOldest(n);
        const std::size_t instead = std::min(unmarked, queue_.rows());
        queue_.dropOldest(instead);
        dropped_ -= unmarked - instead;
        done_ += n - unmarked + instead;
        refused_ = false;
        trimOwed_ = true;
    }
    return true;
}

void BatchWriter::run() {
    std::unique_lock lock(mutex_);
    // Lines, log trims and the memory hand-back happen with the lock released: adders never
    // wait on them.
    auto outside = [&](std::string line, bool giveMemoryBack) {
        if (line.empty() && !giveMemoryBack) return;
        lock.unlock();
        if (!line.empty()) log_.writeLog(line);
        if (giveMemoryBack) platform::returnFreedMemory();
        lock.lock();
    };
    // Must be called with the lock held, as it reads and resets the counters. It is not called
    // after a refusal, so a long outage ends in one line with the total.
    auto droppedLine = [&] {
        std::string line;
        if (dropped_ > 0)
            line = table_ + ": " + std::to_string(dropped_) + " rows dropped while the database refused them (" +
                   refusal_ + ")";
        if (droppedBehind_ > 0) {
            if (!line.empty()) line += "; ";
            line += table_ + ": " + std::to_string(droppedBehind_) + " rows dropped while more than " +
                    std::to_string(options_.maxBehindBytes >> 20) + " MiB of them waited for the disk";
        }
        dropped_ = droppedBehind_ = 0;
        return line;
    };
    auto lastTrim = std::chrono::steady_clock::now();
    auto trimWhenDue = [&] {
        if (!trimLog_ || !trimOwed_ || std::chrono::steady_clock::now() - lastTrim < kTrimEvery) return;
        lock.unlock();
        const bool trimmed = trimLog_();
        lock.lock();
        // The interval runs from the end of a trim, so a slow one is not followed at once by the
        // next. If it returned false, trimOwed_ stays set and it is tried again.
        lastTrim = std::chrono::steady_clock::now();
        if (trimmed) trimOwed_ = false;
    };
    for (;;) {
        writerWaits_ = true;
        // A refused batch is tried again at once: its pause is over.
        auto waiting = [&] { return stopping_ || queue_.rows() > 0 || batch_.rows() > 0; };
        // An owed trim needs a timed wait: with no new rows, nothing else would wake the writer to
        // do it.
        if (trimLog_ && trimOwed_)
            wake_.wait_for(lock, kTrimEvery, waiting);
        else
            wake_.wait(lock, waiting);
        if (stopping_) break;
        trimWhenDue();
        // Woken just for the trim; there is nothing to write.
        if (queue_.rows() == 0 && batch_.rows() == 0) continue;
        // Give the batch time to fill, unless it is full, flushed, tried again or the writer stops.
        const auto deadline = std::chrono::steady_clock::now() + options_.maxDelay;
        wake_.wait_until(lock, deadline, [&] {
            return stopping_ || flushWanted_ || batch_.rows() > 0 || queue_.rows() >= options_.maxRows;
        });
        writerWaits_ = false;
        if (stopping_) break;
        if (!writeBatch(lock)) {
            // The flush gets its answer, false, from refusals_. During the pause below only a stop
            // wakes the writer, so new rows do not cause early tries.
            flushWanted_ = false;
            drained_.notify_all();
            wake_.wait_for(lock, options_.retryPause, [&] { return stopping_; });
            continue;
        }
        // A flush may have come during the transaction for rows still queued; its wish then stays
        // set, and the next batch skips the delay.
        if (done_ >= queued_) flushWanted_ = false;
        drained_.notify_all();
        // A backlog that has gone leaves its blocks free in the arenas; they go back.
        const bool backlogGone = queue_.rows() == 0 && peakHeld_ >= 4 * options_.maxRows;
        if (backlogGone) peakHeld_ = 0;
        outside(droppedLine(), backlogGone);
        trimWhenDue();
    }
    writerWaits_ = false;
    // The stop: what is queued, within the time given.
    while (batch_.rows() + queue_.rows() > 0 && std::chrono::steady_clock::now() < giveUpAt_.load()) {
        // stopping_ keeps new rows out, so the number held can only fall. After a refusal the lock
        // is released for the pause, and the loop ends once the deadline has passed.
        if (writeBatch(lock)) continue;
        lock.unlock();
        std::this_thread::sleep_for(kStopRetry);
        lock.lock();
    }
    const std::size_t left = batch_.rows() + queue_.rows();
    std::string notWritten;
    if (left > 0) notWritten = table_ + ": " + std::to_string(left) + " rows not written at the stop";
    // The rows left behind count as done, so a flush still waiting is released instead of hanging
    // on a writer that has ended.
    done_ += left;
    batch_.clear();
    queue_.clear();
    drained_.notify_all();
    outside(droppedLine(), false);
    outside(notWritten, false);
}

}  // namespace orv::store
