#include "store/connection.h"

namespace orv::store {

namespace {
// Prepared statements kept per connection; the least recently used goes first.
constexpr std::size_t kMaxCachedStatements = 256;
}  // namespace

Status errorOf(sqlite3* db, int rc) {
    const std::string shortText = sqlite3_errstr(rc);
    const std::string detail = sqlite3_errmsg(db);
    std::string text = shortText;
    if (detail != shortText) text += ": " + detail;
    text += " (" + std::to_string(rc) + ")";
    if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
    return Status::Error(text);
}

Status Connection::prepare(const std::string& sql, Statement& out) {
    out.release();
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.lent) {
        age_.splice(age_.begin(), age_, it->second.age);
        lend(it->second, out);
        return Status::Ok();
    }
    const bool keep = it == cache_.end() && makeRoom();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Status failed = errorOf(rc);
        sqlite3_finalize(stmt);
        return failed;
    }
    if (!keep) {
        out.stmt_ = stmt;
        return Status::Ok();
    }
    age_.push_front(sql);
    // Elements of an unordered_map keep their address, so the lent mark can be pointed at.
    lend(cache_.emplace(sql, Entry{stmt, false, age_.begin()}).first->second, out);
    return Status::Ok();
}

bool Connection::makeRoom() {
    if (cache_.size() < kMaxCachedStatements) return true;
    for (auto a = age_.rbegin(); a != age_.rend(); ++a) {
        auto it = cache_.find(*a);
        if (it->second.lent) continue;
        sqlite3_finalize(it->second.stmt);
        age_.erase(std::next(a).base());
        cache_.erase(it);
        return true;
    }
    return false;
}

}  // namespace orv::store
