#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/timetext.h"
#include "store/schema.h"
#include "store/zorvlogger.h"

namespace orv::store {

namespace {

// Closes a statement on every way out.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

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

// Reads the rows of one statement as texts: NULL columns are left out, numbers are written
// in decimal, and datetime columns are given in RFC 3339. The columns come in name order, a
// name selected twice counting once with its last value, as in a RowMap.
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
        for (std::size_t k = 0; k < order_.size(); ++k)
            if (readColumn(order_[k], texts_[k])) columns_.push_back({order_[k].name, texts_[k]});
        return RowView(columns_);
    }

private:
    struct Source {
        std::string name;
        int index;
        bool datetime;
    };

    bool readColumn(const Source& c, std::string& out) const {
        const int i = c.index;
        switch (sqlite3_column_type(s_, i)) {
            case SQLITE_NULL:
                return false;
            case SQLITE_INTEGER: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(s_, i));
                out.assign(buf, r.ptr);
                return true;
            }
            case SQLITE_FLOAT:
                out = doubleText(sqlite3_column_double(s_, i));
                return true;
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
                out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
                return true;
            }
            default: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
                out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
                if (c.datetime) out = rfc3339FromDatetimeText(out);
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

Database::~Database() { sqlite3_close_v2(db_); }

Status Database::errorOf(int rc) const {
    const std::string shortText = sqlite3_errstr(rc);
    const std::string detail = sqlite3_errmsg(db_);
    std::string text = shortText;
    if (detail != shortText) text += ": " + detail;
    text += " (" + std::to_string(rc) + ")";
    if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
    return Status::Error(text);
}

Result<std::unique_ptr<Database>> Database::initDB(const std::string& dbname, ZorvLogger& log) {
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
    std::unique_ptr<Database> db(new Database(raw));
    log.writeLog("Database loaded successfully");

    // WAL keeps readers and the writer apart; NORMAL sync means a crash never corrupts the
    // file and a power cut can lose only the last commits.
    char* err = nullptr;
    rc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        log.writeLog(text);
        return Status::Error(text);
    }
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Another process holding the file makes statements wait a while before they fail.
    sqlite3_busy_timeout(raw, 5000);

    for (const auto& table : kTables) {
        const std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (" +
                                std::string(table.columns) + ")";
        err = nullptr;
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
    bool hasSynced = false;
    for (const auto& col : db->queryDBRows("pragma_table_info('filebox')", {"name"}, 0, "1=1", {}))
        if (col.count("name") && col.at("name") == "synced") hasSynced = true;
    if (!hasSynced) sqlite3_exec(raw, "ALTER TABLE filebox ADD COLUMN synced int", nullptr, nullptr, nullptr);
    return db;
}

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
    std::lock_guard conn(connLock_);
    Stmt st;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr);
    if (rc != SQLITE_OK) {
        Status failed = errorOf(rc);
        printReadError(failed.message());
        return failed;
    }
    for (std::size_t i = 0; i < args.size(); ++i) bindCondition(st.s, static_cast<int>(i + 1), args[i]);
    RowReader reader(st.s);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
        if (!each(reader.row())) return Status::Ok();
    if (rc != SQLITE_DONE) {
        Status failed = errorOf(rc);
        printReadError(failed.message());
        return failed;
    }
    return Status::Ok();
}

std::vector<RowMap> Database::query(const std::string& sql, const Values& args, bool firstOnly) {
    std::vector<RowMap> rows;
    const Status s = query(sql, args, [&](const RowView& row) {
        rows.push_back(row.toMap());
        return !firstOnly;
    });
    if (!s.ok()) return {};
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

std::optional<RowMap> Database::queryDBSingle(const std::string& tabname,
                                              const std::vector<std::string>& cols,
                                              const std::string& where, const Values& whereArgs) {
    auto rows = query("SELECT " + joinColumns(cols) + " FROM " + tabname + " WHERE " + where,
                      whereArgs, true);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<RowMap> Database::queryDBRows(const std::string& tabname,
                                          const std::vector<std::string>& cols, int number,
                                          const std::string& where, const Values& whereArgs) {
    std::string sql = "SELECT " + joinColumns(cols) + " FROM " + tabname + " WHERE " + where;
    if (number > 0) sql += " LIMIT " + std::to_string(number);
    return query(sql, whereArgs, false);
}

Result<std::int64_t> Database::write(const std::string& sql, const Values& args, bool wantRowId) {
    std::lock_guard write(dbLock);
    std::lock_guard conn(connLock_);
    Stmt st;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr);
    if (rc != SQLITE_OK) return errorOf(rc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        rc = bindCondition(st.s, static_cast<int>(i + 1), args[i]);
        if (rc != SQLITE_OK) return errorOf(rc);
    }
    rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return errorOf(rc);
    return wantRowId ? sqlite3_last_insert_rowid(db_) : sqlite3_changes64(db_);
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
    return write("UPDATE " + tabname + " SET " + sets + " WHERE " + where, args, false);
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
    return write(insertStatement(tabname, cols), args, true);
}

Result<std::int64_t> Database::deleteDB(const std::string& tabname, const std::string& where,
                                        const Values& whereArgs) {
    return write("DELETE FROM " + tabname + " WHERE " + where, whereArgs, false);
}

Result<std::int64_t> Database::execDB(const std::string& sql, const Values& args) {
    return write(sql, args, false);
}

Status Database::insertManyDB(const std::string& tabname, const std::vector<ColumnMap>& rows) {
    if (rows.empty()) return Status::Ok();
    std::lock_guard write(dbLock);
    std::lock_guard conn(connLock_);
    if (int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return errorOf(rc);
    Status result;
    // Rows of one batch mostly share their columns: the statement is prepared once per
    // column set and reset between rows, which keeps a large batch quick to commit.
    std::string sql;
    Stmt st;
    for (const auto& row : rows) {
        Values args;
        if (Status s = collectWritable(row, args); !s.ok()) {
            result = s;
            continue;  // one bad row does not cost the others
        }
        std::string rowSql = insertStatement(tabname, row);
        int rc = SQLITE_OK;
        if (st.s == nullptr || rowSql != sql) {
            sqlite3_finalize(st.s);
            st.s = nullptr;
            sql = std::move(rowSql);
            rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr);
        } else {
            sqlite3_reset(st.s);
            sqlite3_clear_bindings(st.s);
        }
        for (std::size_t i = 0; rc == SQLITE_OK && i < args.size(); ++i)
            rc = bindCondition(st.s, static_cast<int>(i + 1), args[i]);
        if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
        if (rc != SQLITE_DONE) {
            result = errorOf(rc);
            sqlite3_finalize(st.s);  // a failed statement is prepared afresh for the next row
            st.s = nullptr;
        }
    }
    sqlite3_finalize(st.s);
    st.s = nullptr;
    if (int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        result = errorOf(rc);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}

void getConfig(Database& db, StorageRoot& root, const std::string& exeDir) {
    std::string path;
    for (const auto& row : db.queryDBRows("config", {}, 0, "1=1", {})) {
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
