#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <list>
#include <thread>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "base/timetext.h"
#include "store/batchwriter.h"
#include "store/connection.h"
#include "store/schema.h"
#include "store/zorvlogger.h"

namespace orv::store {

namespace {

// Read-only connections are opened on demand up to this many; more concurrent reads wait.
constexpr std::size_t kMaxReaders = 8;

// What a write gives when the database stayed busy for its whole wait, whether SQLite or
// the write lock (taken by a write that waits for the database) kept it waiting.
Status busyError() {
    return Status::Error(std::string(sqlite3_errstr(SQLITE_BUSY)) + " (" + std::to_string(SQLITE_BUSY) +
                         ") (SQLITE_BUSY)");
}

// A write's wait for another process sleeps in steps that grow, as SQLite's own does.
constexpr int kBusySleepMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// How often a wait for the write lock looks at a cap that may have been brought forward.
constexpr std::chrono::milliseconds kCapLook{50};

}  // namespace


namespace {

std::string joinColumns(const std::vector<std::string>& cols) {
    if (cols.empty()) return "*";
    std::string out;
    for (const auto& c : cols) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

// Condition values of an unsupported kind bind as the empty text.
int bindCondition(sqlite3_stmt* s, int index, const Value& v) {
    if (const auto* t = std::get_if<std::string>(&v))
        return sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return sqlite3_bind_int64(s, index, *i);
    return sqlite3_bind_text(s, index, "", 0, SQLITE_STATIC);
}

bool isWritable(const Value& v) {
    return std::holds_alternative<std::string>(v) || std::holds_alternative<std::int64_t>(v);
}

std::string doubleText(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

bool isDatetimeColumn(sqlite3_stmt* s, int i) {
    const char* decl = sqlite3_column_decltype(s, i);
    return decl != nullptr && sqlite3_stricmp(decl, "datetime") == 0;
}

// The datetime text this program stores ("YYYY-MM-DD HH:MM:SS") in RFC 3339, without the
// general reader, which prints its result: listings read one per row. False for any other
// text, which then takes the general way (the two agree on every text this one takes).
bool storedTimeAsRfc3339(std::string_view s, std::string& out) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':')
        return false;
    auto number = [&](std::size_t at) {
        const char hi = s[at], lo = s[at + 1];
        if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return 100;
        return (hi - '0') * 10 + (lo - '0');
    };
    if (number(0) > 99 || number(2) > 99) return false;
    const int month = number(5), day = number(8), hour = number(11), minute = number(14), second = number(17);
    // Days up to 28 exist in every month, so no calendar is needed.
    if (month < 1 || month > 12 || day < 1 || day > 28 || hour > 23 || minute > 59 || second > 59) return false;
    out.assign(s);
    out[10] = 'T';
    out += 'Z';
    return true;
}

// Reads the rows of one statement as texts: NULL columns are left out, numbers are written
// in decimal, and datetime columns are given in RFC 3339. The columns come in name order, a
// name selected twice counting once with its last value, as in a RowMap. Text columns are
// handed on as SQLite holds them, valid until the next step.
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* s) : s_(s) {
        const int n = sqlite3_column_count(s);
        std::vector<std::pair<std::string, int>> named;
        for (int i = 0; i < n; ++i) named.emplace_back(sqlite3_column_name(s, i), i);
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < named.size(); ++i) {
            if (i + 1 < named.size() && named[i + 1].first == named[i].first) continue;
            order_.push_back({std::move(named[i].first), named[i].second, isDatetimeColumn(s, named[i].second)});
        }
        texts_.resize(order_.size());
        columns_.reserve(order_.size());
    }

    // The current row of the statement.
    RowView row() {
        columns_.clear();
        for (std::size_t k = 0; k < order_.size(); ++k) {
            std::string_view value;
            if (readColumn(order_[k], texts_[k], value)) columns_.push_back({order_[k].name, value});
        }
        return RowView(columns_);
    }

private:
    struct Source {
        std::string name;
        int index;
        bool datetime;
    };

    // The column's text in `out`, made in `buf` when it is not SQLite's own; false for NULL.
    bool readColumn(const Source& c, std::string& buf, std::string_view& out) const {
        const int i = c.index;
        switch (sqlite3_column_type(s_, i)) {
            case SQLITE_NULL:
                return false;
            case SQLITE_INTEGER: {
                char digits[24];
                auto r = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(s_, i));
                buf.assign(digits, r.ptr);
                out = buf;
                return true;
            }
            case SQLITE_FLOAT:
                buf = doubleText(sqlite3_column_double(s_, i));
                out = buf;
                return true;
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
                out = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
                return true;
            }
            default: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
                out = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
                if (c.datetime) {
                    if (!storedTimeAsRfc3339(out, buf)) buf = rfc3339FromDatetimeText(out);
                    out = buf;
                }
                return true;
            }
        }
    }

    sqlite3_stmt* s_;
    std::vector<Source> order_;
    std::vector<std::string> texts_;
    std::vector<RowView::Column> columns_;
};

void printReadError(const std::string& text) {
    std::cerr << timeText(systemClock().now()) << " " << text << std::endl;
}

}  // namespace

Value valueFromJson(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>();
    return Unsupported{};
}

Database::Database(std::unique_ptr<Connection> writer, std::chrono::milliseconds busyTimeout)
    : busyTimeout_(busyTimeout), writer_(std::move(writer)) {}

Database::~Database() {
    if (later_) later_->stop();
    // Closing may still step; nothing of this object is waited on from then on.
    if (writer_) sqlite3_busy_handler(writer_->handle(), nullptr, nullptr);
}

int Database::onBusy(void* self, int count) {
    auto& db = *static_cast<Database*>(self);
    const BusyWait& wait = db.wait_;
    db.heldByOthers_.store(true, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    auto end = wait.end;
    if (wait.cap != nullptr) end = std::min(end, wait.cap->load());
    if (now >= end) {
        if (wait.whole && now >= wait.end) db.heldUntil_.store(now + db.busyTimeout_);
        return 0;
    }
    const int step = kBusySleepMs[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kBusySleepMs) - 1)];
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(step), end - now));
    return 1;
}

bool Database::lockWrites(std::unique_lock<std::timed_mutex>& lock, std::chrono::steady_clock::time_point end,
                          const WaitCap* cap, Wait wait) {
    if (wait == Wait::brief) return lock.try_lock_for(kBriefWait);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto until = end;
        if (cap != nullptr) until = std::min({until, cap->load(), now + kCapLook});
        if (lock.try_lock_until(until)) return true;
        const auto after = std::chrono::steady_clock::now();
        if (after >= end || (cap != nullptr && after >= cap->load())) return false;
    }
}

void Database::beginWait(std::chrono::steady_clock::time_point start, const WaitCap* cap, Wait wait) {
    const auto now = std::chrono::steady_clock::now();
    if (wait == Wait::brief || now < heldUntil_.load())
        wait_ = {now, false, cap};
    else
        wait_ = {start + busyTimeout_, true, cap};
}

namespace {

// Runs a statement of the program's own text on a connection, giving the first column of
// its first row (empty when none).
Result<std::string> execText(sqlite3* db, const char* sql) {
    std::string first;
    char* err = nullptr;
    const int rc = sqlite3_exec(
        db, sql,
        [](void* out, int n, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            if (n > 0 && values[0] != nullptr && text.empty()) text = values[0];
            return 0;
        },
        &first, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return Status::Error(text);
    }
    return first;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::initDB(const std::string& dbname, ZorvLogger& log,
                                                   std::chrono::milliseconds busyTimeout) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(dbname.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        log.writeLog(text);
        return Status::Error(text);
    }
    std::unique_ptr<Database> db(new Database(std::make_unique<Connection>(raw), busyTimeout));
    db->log_ = &log;
    log.writeLog("Database loaded successfully");

    // WAL keeps readers and the writer apart; NORMAL sync means a crash never corrupts the
    // file and a power cut can lose only the last commits.
    const auto mode = execText(raw, "PRAGMA journal_mode=WAL");
    if (!mode.ok()) {
        log.writeLog(mode.status().message());
        return mode.status();
    }
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A log that a long read of another program made grow is cut back to this size once it
    // has been copied into the database (trimLog empties it when it can).
    sqlite3_exec(raw, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr);
    // Another process holding the file makes statements wait a while before they fail.
    sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));

    for (const auto& table : kTables) {
        const std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (" +
                                std::string(table.columns) + ")";
        char* err = nullptr;
        if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::printf("%s\n", err ? err : "create table failed");
            std::fflush(stdout);
        }
        sqlite3_free(err);
    }
    for (const auto& index : kIndexes) {
        const std::string sql = "CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " +
                                std::string(index.definition);
        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Files made before filebox had `synced` lack it; add it so every write that sets it works.
    const auto synced = db->queryDBSingle("pragma_table_info('filebox')", {"name"}, "name = ?", {std::string("synced")});
    if (synced.ok() && !synced.value())
        sqlite3_exec(raw, "ALTER TABLE filebox ADD COLUMN synced int", nullptr, nullptr, nullptr);
    // Only a file in WAL mode can be read by other connections while the writer writes; an
    // in-memory or temporary database is seen by its own connection only.
    if (mode.value() == "wal") db->openReaders(dbname);
    // From here on each write's wait is its own: at most the busy time-out from its start,
    // the write lock's wait included.
    sqlite3_busy_handler(raw, &Database::onBusy, db.get());
    return db;
}

void Database::openReaders(const std::string& dbname) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(dbname.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    auto reader = std::make_unique<Connection>(raw);  // closes it on every way out
    if (rc != SQLITE_OK) return;
    sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout_.count()));
    // A connection that does not see the tables the writer made reads another database.
    const auto seen = execText(raw, "SELECT name FROM sqlite_master WHERE name = 'config'");
    if (!seen.ok() || seen.value() != "config") return;
    path_ = dbname;
    idleReaders_.push_back(reader.get());
    readers_.push_back(std::move(reader));
}

// The connection a read runs on: an idle read-only one (opening another while fewer than the
// bound exist, else waiting for one), or the write connection under its lock when there are
// no read-only connections.
class Database::ReadAccess {
public:
    explicit ReadAccess(Database& db) : db_(db) {
        if (db.path_.empty()) {
            shared_ = std::unique_lock(db.connLock_);
            db.beginWait(std::chrono::steady_clock::now(), nullptr);
            conn_ = db.writer_.get();
            return;
        }
        std::unique_lock lock(db.readersLock_);
        if (db.idleReaders_.empty() && db.readers_.size() < kMaxReaders) {
            lock.unlock();
            sqlite3* raw = nullptr;
            const int rc = sqlite3_open_v2(db.path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            auto opened = std::make_unique<Connection>(raw);
            lock.lock();
            if (rc == SQLITE_OK && db.readers_.size() < kMaxReaders) {
                sqlite3_busy_timeout(raw, static_cast<int>(db.busyTimeout_.count()));
                conn_ = opened.get();
                db.readers_.push_back(std::move(opened));
                return;
            }
        }
        db.readerFreed_.wait(lock, [&] { return !db.idleReaders_.empty(); });
        conn_ = db.idleReaders_.back();
        db.idleReaders_.pop_back();
    }
    ~ReadAccess() {
        if (shared_.owns_lock()) return;
        {
            std::lock_guard lock(db_.readersLock_);
            db_.idleReaders_.push_back(conn_);
        }
        db_.readerFreed_.notify_one();
    }
    ReadAccess(const ReadAccess&) = delete;
    ReadAccess& operator=(const ReadAccess&) = delete;

    Connection& conn() const { return *conn_; }

private:
    Database& db_;
    std::unique_lock<std::mutex> shared_;
    Connection* conn_ = nullptr;
};

std::optional<std::string_view> RowView::get(std::string_view name) const {
    for (const auto& c : columns_)
        if (c.name == name) return c.value;
    return std::nullopt;
}

RowMap RowView::toMap() const {
    RowMap row;
    for (const auto& c : columns_) row.emplace_hint(row.end(), std::string(c.name), std::string(c.value));
    return row;
}

Status Database::query(const std::string& sql, const Values& args,
                       const std::function<bool(const RowView&)>& each) {
    ReadAccess access(*this);
    Connection& conn = access.conn();
    Connection::Statement st;
    if (Status s = conn.prepare(sql, st); !s.ok()) {
        printReadError(s.message());
        return s;
    }
    for (std::size_t i = 0; i < args.size(); ++i) bindCondition(st.get(), static_cast<int>(i + 1), args[i]);
    RowReader reader(st.get());
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        if (!each(reader.row())) return Status::Ok();
    if (rc != SQLITE_DONE) {
        Status failed = conn.errorOf(rc);
        printReadError(failed.message());
        return failed;
    }
    return Status::Ok();
}

Result<std::vector<RowMap>> Database::query(const std::string& sql, const Values& args, bool firstOnly) {
    std::vector<RowMap> rows;
    const Status s = query(sql, args, [&](const RowView& row) {
        rows.push_back(row.toMap());
        return !firstOnly;
    });
    if (!s.ok()) return s;
    return rows;
}

Status Database::forEachRow(const std::string& tabname, const std::vector<std::string>& cols,
                            const std::string& where, const Values& whereArgs,
                            const std::function<void(const RowView&)>& each) {
    return query("SELECT " + joinColumns(cols) + " FROM " + tabname + " WHERE " + where, whereArgs,
                 [&](const RowView& row) {
                     each(row);
                     return true;
                 });
}

Result<std::optional<RowMap>> Database::queryDBSingle(const std::string& tabname, const std::vector<std::string>& cols,
                                                      const std::string& where, const Values& whereArgs) {
    auto rows = query("SELECT " + joinColumns(cols) + " FROM " + tabname + " WHERE " + where, whereArgs, true);
    if (!rows.ok()) return rows.status();
    if (rows.value().empty()) return std::optional<RowMap>();
    return std::optional<RowMap>(std::move(rows.value().front()));
}

Result<std::vector<RowMap>> Database::queryDBRows(const std::string& tabname, const std::vector<std::string>& cols,
                                                  int number, const std::string& where, const Values& whereArgs) {
    std::string sql = "SELECT " + joinColumns(cols) + " FROM " + tabname + " WHERE " + where;
    if (number > 0) sql += " LIMIT " + std::to_string(number);
    return query(sql, whereArgs, false);
}

Result<std::int64_t> Database::write(const std::string& sql, const Values& args, bool wantRowId, Wait wait) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock write(dbLock, std::defer_lock);
    if (!lockWrites(write, start + busyTimeout_, nullptr, wait)) return busyError();
    std::lock_guard lock(connLock_);
    beginWait(start, nullptr, wait);
    Connection& conn = *writer_;
    Connection::Statement st;
    if (Status s = conn.prepare(sql, st); !s.ok()) return s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const int rc = bindCondition(st.get(), static_cast<int>(i + 1), args[i]);
        if (rc != SQLITE_OK) return conn.errorOf(rc);
    }
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return conn.errorOf(rc);
    heldByOthers_.store(false, std::memory_order_relaxed);
    return wantRowId ? sqlite3_last_insert_rowid(conn.handle()) : sqlite3_changes64(conn.handle());
}

namespace {
// Checks that every column-map value can be written; fills the statement's value list.
Status collectWritable(const ColumnMap& cols, Values& out) {
    if (cols.empty()) return Status::Error("no columns to write");
    for (const auto& [name, v] : cols) {
        if (!isWritable(v)) return Status::Error("unsupported value kind for column " + name);
        out.push_back(v);
    }
    return Status::Ok();
}
}  // namespace

Result<std::int64_t> Database::updateDB(const std::string& tabname, const ColumnMap& cols,
                                        const std::string& where, const Values& whereArgs) {
    Values args;
    if (Status s = collectWritable(cols, args); !s.ok()) return s;
    std::string sets;
    for (const auto& [name, v] : cols) {
        if (!sets.empty()) sets += ", ";
        sets += name + " = ?";
    }
    args.insert(args.end(), whereArgs.begin(), whereArgs.end());
    return write("UPDATE " + tabname + " SET " + sets + " WHERE " + where, args, false, Wait::upToTimeout);
}

namespace {
std::string insertStatement(const std::string& tabname, const ColumnMap& cols) {
    std::string names, marks;
    for (const auto& [name, v] : cols) {
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += name;
        marks += "?";
    }
    return "INSERT INTO " + tabname + " (" + names + ") VALUES (" + marks + ")";
}
}  // namespace

Result<std::int64_t> Database::insertDB(const std::string& tabname, const ColumnMap& cols) {
    Values args;
    if (Status s = collectWritable(cols, args); !s.ok()) return s;
    return write(insertStatement(tabname, cols), args, true, Wait::upToTimeout);
}

Result<std::int64_t> Database::deleteDB(const std::string& tabname, const std::string& where,
                                        const Values& whereArgs) {
    return write("DELETE FROM " + tabname + " WHERE " + where, whereArgs, false, Wait::upToTimeout);
}

Result<std::int64_t> Database::execDB(const std::string& sql, const Values& args) {
    return write(sql, args, false, Wait::upToTimeout);
}

bool rowOnlyFailure(int rc) {
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
    }
}

namespace {

// The statements of a transaction, lent from the connection's cache and given back at its end.
class ConnectionTx final : public WriteTx {
public:
    explicit ConnectionTx(Connection& conn) : conn_(conn) {}

    sqlite3_stmt* statement(const std::string& sql, Status& failed) override {
        auto& held = lent_[sql];
        if (held) {
            held->reset();
            return held->get();
        }
        held = std::make_unique<Connection::Statement>();
        if (Status s = conn_.prepare(sql, *held); !s.ok()) {
            failed = s;
            lent_.erase(sql);
            return nullptr;
        }
        return held->get();
    }
    Status errorOf(int rc) const override { return conn_.errorOf(rc); }

private:
    Connection& conn_;
    std::unordered_map<std::string, std::unique_ptr<Connection::Statement>> lent_;
};

}  // namespace

Status Database::transactDB(const std::function<Status(WriteTx&)>& body, const WaitCap* giveUpAt, Wait wait) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock write(dbLock, std::defer_lock);
    if (!lockWrites(write, start + busyTimeout_, giveUpAt, wait)) return busyError();
    std::lock_guard lock(connLock_);
    beginWait(start, giveUpAt, wait);
    Connection& conn = *writer_;
    // The database's write lock comes first, in one wait: once it is taken no statement
    // waits, so a busy database fails the transaction as a whole and dbLock is not held
    // across statement waits.
    if (int rc = sqlite3_exec(conn.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return conn.errorOf(rc);
    Status failed = Status::Ok();
    {
        ConnectionTx tx(conn);
        failed = body(tx);
    }
    if (failed.ok()) {
        if (int rc = sqlite3_exec(conn.handle(), "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK)
            failed = conn.errorOf(rc);
    }
    if (!failed.ok())
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    else
        heldByOthers_.store(false, std::memory_order_relaxed);
    return failed;
}

Status Database::insertManyDB(const std::string& tabname, const std::vector<ColumnMap>& rows,
                              const WaitCap* giveUpAt) {
    if (rows.empty()) return Status::Ok();
    return transactDB(
        [&](WriteTx& tx) {
            for (const auto& row : rows) {
                Values args;
                if (!collectWritable(row, args).ok()) continue;  // one bad row does not cost the others
                Status unprepared;
                sqlite3_stmt* st = tx.statement(insertStatement(tabname, row), unprepared);
                if (st == nullptr) continue;  // a column that the table lacks
                int rc = SQLITE_OK;
                for (std::size_t i = 0; rc == SQLITE_OK && i < args.size(); ++i)
                    rc = bindCondition(st, static_cast<int>(i + 1), args[i]);
                if (rc == SQLITE_OK) rc = sqlite3_step(st);
                if (rc != SQLITE_DONE && !rowOnlyFailure(rc)) return tx.errorOf(rc);
            }
            return Status::Ok();
        },
        giveUpAt);
}

Status Database::writeSoonDB(const std::string& sql, const Values& args) {
    std::vector<Field> row{{"sql", std::string_view(sql)}};
    for (const auto& v : args) {
        if (const auto* t = std::get_if<std::string>(&v))
            row.push_back({"", std::string_view(*t)});
        else if (const auto* i = std::get_if<std::int64_t>(&v))
            row.push_back({"", *i});
        else
            return Status::Error("unsupported value kind");
    }
    BatchWriter* later;
    {
        std::lock_guard lock(laterLock_);
        if (!later_)
            later_ = std::make_unique<BatchWriter>(*this, BatchWriter::Statements{}, *log_,
                                                   BatchWriterOptions{.maxHeld = kMaxLaterWrites,
                                                                      .stopWithin = std::chrono::milliseconds(1000)});
        later = later_.get();
    }
    // Behind writes that wait already it waits too, so that they reach the table in order.
    if (later->held() == 0 && write(sql, args, false, Wait::brief).ok()) return Status::Ok();
    later->add(row);
    return Status::Ok();
}

Status Database::insertSoonDB(const std::string& tabname, const ColumnMap& cols) {
    Values args;
    if (Status s = collectWritable(cols, args); !s.ok()) return s;
    return writeSoonDB(insertStatement(tabname, cols), args);
}

bool Database::trimLog() {
    if (path_.empty()) return false;
    std::unique_lock write(dbLock, std::try_to_lock);
    if (!write.owns_lock()) return false;
    std::lock_guard lock(connLock_);
    beginWait(std::chrono::steady_clock::now(), nullptr, Wait::brief);
    int logFrames = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(writer_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
    return rc == SQLITE_OK;
}

void getConfig(Database& db, StorageRoot& root, const std::string& exeDir) {
    const auto rows = db.queryDBRows("config", {}, 0, "1=1", {});
    if (!rows.ok()) {
        // The program needs a root to go on; the stored one is not replaced, so it is back
        // at the next start. The read has printed its error.
        root.set(exeDir);
        return;
    }
    std::string path;
    for (const auto& row : rows.value()) {
        auto name = row.find("name");
        auto value = row.find("value");
        if (name != row.end() && name->second == "savepath" && value != row.end())
            path = value->second;
    }
    if (path.empty()) {
        path = exeDir;
        auto r = db.insertDB("config", {{"name", std::string("savepath")}, {"value", path}});
        if (!r.ok()) {
            std::printf("%s\n", r.status().message().c_str());
            std::fflush(stdout);
        }
    }
    root.set(path);
}

void updateConfig(Database& db, const std::string& name, const std::string& value) {
    (void)db.updateDB("config", {{"value", value}}, "name = ?", {name});
}

}  // namespace orv::store
