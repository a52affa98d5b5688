#pragma once
// The database of the process (one write connection, read-only connections beside it) and the
// small access layer through which every other module reads and writes. Values always travel
// as bound parameters; table names, column names and column expressions are the program's own
// constants.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::store {

class ZorvLogger;

// A row as column name to text; a NULL column is absent.
using RowMap = std::map<std::string, std::string>;

// A row of a streamed read: the same columns and texts as its RowMap, in the same (name)
// order, without copying them. Valid only while the callback that was given it runs.
class RowView {
public:
    struct Column {
        std::string_view name;
        std::string_view value;
    };
    explicit RowView(const std::vector<Column>& columns) : columns_(columns) {}

    const std::vector<Column>& columns() const { return columns_; }
    // The text of a column; none when it is NULL or not selected.
    std::optional<std::string_view> get(std::string_view name) const;
    RowMap toMap() const;

private:
    const std::vector<Column>& columns_;
};

// A value handed to the access layer. Only text and integers can be written; the other
// kinds exist so that values decoded from JSON (numbers arrive as floating numbers) fail the
// write loudly instead of being stored in a form nobody expects.
struct Unsupported {
    bool operator==(const Unsupported&) const = default;
};
using Value = std::variant<std::string, std::int64_t, double, bool, Unsupported>;
using Values = std::vector<Value>;
using ColumnMap = std::map<std::string, Value>;

// A JSON value as an access-layer value: strings stay text, integers stay integers,
// every other kind keeps its kind so that a write with it fails.
Value valueFromJson(const nlohmann::json& v);

class Connection;

// How long a write waits for a database that another process holds before it fails.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Writes of writeSoonDB kept while the database refuses them.
inline constexpr std::size_t kMaxLaterWrites = 10000;

// A time at which waits for a database that another process holds give up; its owner can
// bring it forward while a wait is under way.
using WaitCap = std::atomic<std::chrono::steady_clock::time_point>;

// Whether a write waits for the write lock and a database that another process holds (up to
// the busy time-out), or waits briefly for the write lock (other writes of this process are
// short) and not at all for another process, failing then with the busy error.
enum class Wait { upToTimeout, brief };

// How long a brief write waits for the write lock.
inline constexpr std::chrono::milliseconds kBriefWait{100};

class BatchWriter;

// The statements of one transaction on the write connection, lent to its body.
class WriteTx {
public:
    virtual ~WriteTx() = default;
    // The prepared statement of `sql`, reset and without bindings; kept on the connection for
    // later transactions. Null when it cannot be prepared, with `failed` saying why.
    virtual sqlite3_stmt* statement(const std::string& sql, Status& failed) = 0;
    virtual Status errorOf(int rc) const = 0;
};

// A failure of a statement that only its own values cause (a constraint, a value too big);
// any other failure ends the transaction.
bool rowOnlyFailure(int rc);

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) the file, switches it to WAL and creates missing tables.
    // Writes "Database loaded successfully" and failures to the log.
    static Result<std::unique_ptr<Database>> initDB(const std::string& dbname, ZorvLogger& log,
                                                    std::chrono::milliseconds busyTimeout = kBusyTimeout);

    // First row of `SELECT cols FROM tabname WHERE where`, or none when nothing matches. A
    // read that fails is an error, never "no row".
    Result<std::optional<RowMap>> queryDBSingle(const std::string& tabname, const std::vector<std::string>& cols,
                                                const std::string& where, const Values& whereArgs);
    // Every row (at most `number` when above 0), empty when nothing matches; an error when the
    // read fails, with no rows.
    Result<std::vector<RowMap>> queryDBRows(const std::string& tabname, const std::vector<std::string>& cols,
                                            int number, const std::string& where, const Values& whereArgs);

    // Hands each row of `SELECT cols FROM tabname WHERE where` to `each` as it is read, with
    // one connection held until the last one; for replies too large to hold as maps. An error
    // can come after some rows were handed over. `each` must not call the database.
    Status forEachRow(const std::string& tabname, const std::vector<std::string>& cols,
                      const std::string& where, const Values& whereArgs,
                      const std::function<void(const RowView&)>& each);

    Result<std::int64_t> updateDB(const std::string& tabname, const ColumnMap& cols,
                                  const std::string& where, const Values& whereArgs);
    Result<std::int64_t> insertDB(const std::string& tabname, const ColumnMap& cols);
    Result<std::int64_t> deleteDB(const std::string& tabname, const std::string& where,
                                  const Values& whereArgs);

    // A write statement of the program's own text with bound values, under the write lock;
    // gives the rows affected. For the few changes that must be one statement (counters).
    Result<std::int64_t> execDB(const std::string& sql, const Values& args);

    // Runs `body` as one transaction (BEGIN IMMEDIATE … COMMIT) under the write lock, rolled
    // back when the body or the commit fails. The database is waited for once, before the
    // body, as by insertManyDB, or only briefly (Wait::brief).
    Status transactDB(const std::function<Status(WriteTx&)>& body, const WaitCap* giveUpAt,
                      Wait wait = Wait::upToTimeout);

    // A write that a reply must never wait for (a read's counter, an operation-log row): tried
    // at once (Wait::brief); when the database refuses it, or writes of this kind wait already,
    // it waits in a queue of its own and is tried again every second until it is written, in
    // order, like traffic rows (at most kMaxLaterWrites; past that the oldest go, counted in
    // the log). An error only for values that cannot be written.
    Status writeSoonDB(const std::string& sql, const Values& args);
    Status insertSoonDB(const std::string& tabname, const ColumnMap& cols);

    // Copies the write-ahead log into the database and empties it, when no reader (of this
    // process or another) still needs it; never waits. True when the log was emptied.
    bool trimLog();

    // Inserts many rows of one table in a single transaction under the write lock. An error
    // means that none was written (the database was busy, or the transaction failed); a row
    // that is refused by itself (a value of an unsupported kind, a constraint) is left out
    // and the others are written. A busy database is waited for once, before any row, and at
    // most until `giveUpAt` when given.
    Status insertManyDB(const std::string& tabname, const std::vector<ColumnMap>& rows,
                        const WaitCap* giveUpAt = nullptr);

    // Whether the last write met a database that another process holds (it waits for it, or
    // failed for it) and none has succeeded since.
    const std::atomic<bool>& heldByOthers() const { return heldByOthers_; }

    // Whether reads run on read-only connections of their own beside the write connection;
    // false for a database that only one connection can see (in memory, temporary).
    bool readsSideBySide() const { return !path_.empty(); }

private:
    class ReadAccess;

    // The wait of the statement under way on the write connection for a database that
    // another process holds.
    struct BusyWait {
        std::chrono::steady_clock::time_point end;
        // Running out at `end` shows that the database is held: the wait was a whole one.
        bool whole = false;
        const WaitCap* cap = nullptr;
    };

    Database(std::unique_ptr<Connection> writer, std::chrono::milliseconds busyTimeout);
    // SQLite's busy handler of the write connection.
    static int onBusy(void* self, int count);
    // Takes dbLock, waiting until `end` (or the cap) at the latest.
    bool lockWrites(std::unique_lock<std::timed_mutex>& lock, std::chrono::steady_clock::time_point end,
                    const WaitCap* cap, Wait wait = Wait::upToTimeout);
    // Sets the wait of the next statement on the write connection, for a write that began
    // at `start`; held under connLock_.
    void beginWait(std::chrono::steady_clock::time_point start, const WaitCap* cap, Wait wait = Wait::upToTimeout);
    // Opens the read-only connections when the file allows them; without them every read
    // shares the write connection.
    void openReaders(const std::string& dbname);
    // Steps through the rows of `sql`; `each` returns false to stop early.
    Status query(const std::string& sql, const Values& args, const std::function<bool(const RowView&)>& each);
    Result<std::vector<RowMap>> query(const std::string& sql, const Values& args, bool firstOnly);
    Result<std::int64_t> write(const std::string& sql, const Values& args, bool wantRowId, Wait wait);

    const std::chrono::milliseconds busyTimeout_;
    ZorvLogger* log_ = nullptr;
    // The queue of writeSoonDB, made at its first use; stopped before the connections close.
    std::mutex laterLock_;
    std::unique_ptr<BatchWriter> later_;
    // A database that another process held for a whole busy wait counts as held until then:
    // writes meanwhile try once without waiting, so that a request with several writes, or
    // one queued behind others, still fails within about one busy time-out.
    std::atomic<std::chrono::steady_clock::time_point> heldUntil_{};
    std::atomic<bool> heldByOthers_{false};
    BusyWait wait_;  // under connLock_

    // Writes never interleave: each holds dbLock for its whole statement. A write waits for
    // it no longer than the busy time-out, counted from the start of the write.
    std::timed_mutex dbLock;
    // The write connection runs one statement at a time: writes, and reads when there are no
    // read-only connections.
    std::mutex connLock_;
    std::unique_ptr<Connection> writer_;

    // Read-only connections on the same file (WAL lets them read while the writer writes),
    // opened on demand up to a bound; a reader takes an idle one or waits for one.
    std::string path_;  // empty: no read-only connections
    std::mutex readersLock_;
    std::condition_variable readerFreed_;
    std::vector<std::unique_ptr<Connection>> readers_;
    std::vector<Connection*> idleReaders_;
};

// The storage root: read by request handlers while the storage-path dialog may replace it,
// so it is read and replaced as one value.
class StorageRoot {
public:
    std::string get() const {
        std::lock_guard lock(mutex_);
        return path_;
    }
    void set(std::string path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }

private:
    mutable std::mutex mutex_;
    std::string path_;
};

// Loads "savepath" into root (the last such row with a value wins); when none, seeds it with
// exeDir and inserts that row.
void getConfig(Database& db, StorageRoot& root, const std::string& exeDir);

// Sets the value of every config row of that name; inserts nothing; failures are ignored.
void updateConfig(Database& db, const std::string& name, const std::string& value);

}  // namespace orv::store
