#pragma once
// The database file held by another connection, as another process holds it: every write of
// the program's connection meets a busy database until release().

#include <sqlite3.h>

#include <string>

namespace orv::store::testing {

class HeldFile {
public:
    explicit HeldFile(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &con_, SQLITE_OPEN_READWRITE, nullptr);
        ok_ = sqlite3_exec(con_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool ok() const { return ok_; }
    void release() {
        if (con_ == nullptr) return;
        sqlite3_exec(con_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(con_);
        con_ = nullptr;
    }

private:
    sqlite3* con_ = nullptr;
    bool ok_ = false;
};

}  // namespace orv::store::testing
