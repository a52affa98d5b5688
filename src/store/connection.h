#pragma once
// A connection of the database with its cache of prepared statements; used by the access
// layer only.

#include <sqlite3.h>

#include <list>
#include <string>
#include <unordered_map>

#include "base/status.h"

namespace orv::store {

// The error of a failed call on a connection: SQLite's text, its detail and its code.
Status errorOf(sqlite3* db, int rc);

// One SQLite connection with its prepared statements, kept by their SQL text: the program's
// statements are a small fixed set, so each is prepared once and reused. Used by one thread
// at a time (its owner holds the lock or the pool lease that gives it out).
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection() {
        for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }

    // A statement lent out by prepare(): given back reset and without bindings, so that it
    // holds no read transaction open and no values. One prepared outside the cache is
    // finalized instead.
    class Statement {
    public:
        Statement() = default;
        ~Statement() { release(); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        sqlite3_stmt* get() const { return stmt_; }
        void reset() {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        void release() {
            if (stmt_ == nullptr) return;
            if (lent_ == nullptr) {
                sqlite3_finalize(stmt_);
            } else {
                reset();
                *lent_ = false;
            }
            stmt_ = nullptr;
            lent_ = nullptr;
        }

    private:
        friend class Connection;
        sqlite3_stmt* stmt_ = nullptr;
        bool* lent_ = nullptr;  // the cache entry's mark; none for a statement of its own
    };

    // Lends out the statement of `sql`, from the cache or prepared now (and kept). A
    // statement already lent out is not shared: a second user of the same text gets one of
    // its own.
    Status prepare(const std::string& sql, Statement& out);

    Status errorOf(int rc) const { return store::errorOf(db_, rc); }

private:
    struct Entry {
        sqlite3_stmt* stmt;
        bool lent;
        std::list<std::string>::iterator age;
    };

    static void lend(Entry& entry, Statement& out) {
        entry.lent = true;
        out.stmt_ = entry.stmt;
        out.lent_ = &entry.lent;
    }

    // Drops the least recently used statement not lent out when the cache is full; false
    // when none can go.
    bool makeRoom();

    sqlite3* db_;
    std::unordered_map<std::string, Entry> cache_;
    std::list<std::string> age_;  // cached texts, most recently used first
};

}  // namespace orv::store
