#include "api/workjob.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/timetext.h"
#include "index/commands.h"
#include "index/model.h"
#include "index/storedname.h"

namespace orv::api {

namespace {

namespace fs = std::filesystem;

// Avatars that name an icon of the app, not a stored thumbnail.
bool isIconName(std::string_view name) {
    for (std::string_view icon : {index::kFolderIcon, index::kShareFolderIcon, index::kAudioIcon,
                                  index::kVideoIcon, index::kImageIcon})
        if (name == icon) return true;
    return false;
}

bool isMissing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Status writeUserStatics(store::Database& db, const std::string& username, const std::string& contenttype,
                        std::int64_t tsize, std::int64_t tnumber, std::int64_t lasttime) {
    auto updated = db.execDB(
        "UPDATE userdata SET tsize = ?, tnumber = ?, lasttime = ? WHERE id = "
        "(SELECT id FROM userdata WHERE username = ? AND contenttype = ? ORDER BY id LIMIT 1)",
        {tsize, tnumber, lasttime, username, contenttype});
    if (!updated.ok()) return updated.status();
    if (updated.value() > 0) return Status::Ok();
    auto inserted = db.insertDB("userdata", {{"username", username},
                                             {"contenttype", contenttype},
                                             {"tsize", tsize},
                                             {"tnumber", tnumber},
                                             {"lasttime", lasttime}});
    return inserted.status();
}

// The position of a content type among the counted ones, so that rows are written in the
// same order on every pass.
std::size_t typeRank(std::string_view type) {
    std::size_t i = 0;
    for (std::string_view t : index::kCountedTypes) {
        if (t == type) return i;
        ++i;
    }
    return i;
}

}  // namespace

Status removeResolvedFile(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found || isMissing(ec)) return Status::Ok();
    if (ec) return Status::Error(ec.message());
    if (fs::is_directory(st)) return Status::Ok();
    if (!fs::remove(path, ec) && ec && !isMissing(ec)) return Status::Error(ec.message());
    return Status::Ok();
}

Status removeEntryFile(const store::RowMap& row, const std::string& column,
                       const std::string& storageRoot, const FileRemover& remover) {
    const std::string name = index::rowText(row, column);
    if (name.empty() || (column == "avatar" && isIconName(name))) return Status::Ok();
    const auto path = index::resolveEntryFile(row, column, storageRoot);
    if (!path) return Status::Ok();
    return remover(*path);
}

bool UpdateUserStatics(store::Database& db, const std::string& username, const std::string& contenttype,
                       std::int64_t tsize, std::int64_t tnumber, std::int64_t lasttime) {
    return writeUserStatics(db, username, contenttype, tsize, tnumber, lasttime).ok();
}

Status UserDataStatics(store::Database& db, const Clock& clock) {
    // One scan groups every counted type at once; the table has no index to make six cheap.
    std::string types;
    for (std::string_view t : index::kCountedTypes) {
        if (!types.empty()) types += ", ";
        types += "'" + std::string(t) + "'";
    }
    // SUM fails with "integer overflow" once the sizes a peer declared pass the 64-bit range,
    // and one such user would stop every user's figures. TOTAL adds as floating numbers, which
    // is exact below 2^53 bytes (8 PiB); the cast back to an integer stops at the 64-bit bounds.
    // A negative size, which the entry keeps as sent, counts as 0: it would lower the figures.
    auto read = db.queryDBRows(
        index::kFileTable,
        {"source", "ftype", "COUNT(*) AS tnumber", "CAST(TOTAL(MAX(CAST(fsize AS REAL), 0)) AS INTEGER) AS tsize"}, 0,
        "ftype IN (" + types + ") AND source != ? GROUP BY source, ftype",
        {std::string(index::kShareSource)});
    if (!read.ok()) return read.status();
    auto& groups = read.value();
    std::stable_sort(groups.begin(), groups.end(), [](const store::RowMap& a, const store::RowMap& b) {
        const auto ra = typeRank(index::rowText(a, "ftype")), rb = typeRank(index::rowText(b, "ftype"));
        return ra != rb ? ra < rb : index::rowText(a, "source") < index::rowText(b, "source");
    });
    // The first failed write ends the recount: on a locked database every further one would
    // wait out the busy time-out too, and the next pass rewrites every row anyway.
    for (const auto& g : groups) {
        Status s = writeUserStatics(db, index::rowText(g, "source"), index::rowText(g, "ftype"),
                                    index::rowInt(g, "tsize"), index::rowInt(g, "tnumber"),
                                    unixMillis(clock.now()));
        if (!s.ok()) return s;
    }
    return Status::Ok();
}

Status removeOldFiles(const std::string& folder, std::size_t keep, std::ostream& out) {
    struct FileInfo {
        std::string Path;
        std::int64_t ModTime;
    };
    std::vector<FileInfo> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return Status::Error(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return Status::Error(ec.message());
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return Status::Error(ec.message());
        if (fs::is_directory(st)) continue;
        struct stat info;
        const std::string path = it->path().string();
        if (::lstat(path.c_str(), &info) != 0) return Status::Error(std::error_code(errno, std::generic_category()).message());
        files.push_back({path, static_cast<std::int64_t>(info.st_mtime)});
    }
    if (ec) return Status::Error(ec.message());
    if (files.size() <= keep) return Status::Ok();
    std::sort(files.begin(), files.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.ModTime > b.ModTime; });
    for (std::size_t i = keep; i < files.size(); ++i) {
        out << "Deleting file: " << files[i].Path << std::endl;
        if (!fs::remove(files[i].Path, ec) && ec) return Status::Error(ec.message());
    }
    return Status::Ok();
}

namespace {

bool isHexName(std::string_view name, std::size_t digits) {
    return name.size() == digits &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t removeStaleTransfers(const std::string& storageRoot, std::chrono::seconds age) {
    if (storageRoot.empty()) return 0;
    const std::string suffix = index::kTransferSuffix;
    const auto cutoff = fs::file_time_type::clock::now() - age;
    std::size_t removed = 0;
    std::error_code ec;
    // Only names this program makes: user folders are MD5 texts, transfer files time keys.
    for (fs::directory_iterator users(storageRoot, ec), end; !ec && users != end; users.increment(ec)) {
        if (!isHexName(users->path().filename().string(), 32) || !users->is_directory(ec) || users->is_symlink(ec))
            continue;
        std::error_code inner;
        for (fs::directory_iterator files(users->path(), inner); !inner && files != end; files.increment(inner)) {
            const std::string name = files->path().filename().string();
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
                !isHexName(std::string_view(name).substr(0, name.size() - suffix.size()), 32))
                continue;
            std::error_code fe;
            if (!files->is_regular_file(fe) || files->is_symlink(fe)) continue;
            const auto written = files->last_write_time(fe);
            if (fe || written > cutoff) continue;
            if (fs::remove(files->path(), fe)) ++removed;
        }
    }
    return removed;
}

WorkJob::WorkJob(store::Database& db, store::StorageRoot& storageRoot, const Clock& clock,
                 store::ZorvLogger& logger, WorkJobOptions options)
    : db_(db), storageRoot_(storageRoot), clock_(clock), logger_(logger), options_(std::move(options)) {
    if (!options_.remover) options_.remover = removeResolvedFile;
}

WorkJob::~WorkJob() { stop(); }

void WorkJob::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { workjob(stop); });
}

void WorkJob::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void WorkJob::workjob(std::stop_token stop) {
    stop_ = stop;
    while (!stop.stop_requested()) {
        // Nothing that goes wrong in one pass ends the loop; the next pass tries again.
        try {
            pass();
        } catch (const std::exception& e) {
            logger_.writeLog(std::string("maintenance pass failed: ") + e.what());
        }
        std::unique_lock lock(sleepMutex_);
        wake_.wait_for(lock, stop, options_.sleep, [] { return false; });
        if (stop.stop_requested()) break;
        ++passes_;
    }
}

void WorkJob::pass() {
    failedThisPass_ = false;
    purge();
    if (Status s = UserDataStatics(db_, clock_); !s.ok()) noteFailure("statistics", s);
    const bool prune = passes_ > options_.pruneAfterPasses;
    if (prune || !transfersSwept_) {
        (void)removeStaleTransfers(storageRoot_.get(), options_.staleTransferAge);
        transfersSwept_ = true;
    }
    if (prune) {
        // A missing or unreadable log folder only means no pruning this time.
        (void)removeOldFiles(options_.logFolder, options_.keepLogs, options_.out ? *options_.out : std::cout);
        passes_ = 0;
    }
    if (!failedThisPass_) failing_ = false;
}

std::size_t WorkJob::purge() {
    const std::string root = storageRoot_.get();
    const auto rows = db_.queryDBRows(
        index::kFileTable, {"id", "ftype", "fname", "fsize", "avatar", "source", "owner", "sharecount"}, 0,
        "delflag = ?", {index::kPurgePending});
    if (!rows.ok()) {
        noteFailure("purge", rows.status());
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& row : rows.value()) {
        // A failing database or a stop ends the purge; the rows left are tried next pass.
        if (stop_.stop_requested() || failedThisPass_) break;
        if (purgeRow(row, root)) ++removed;
    }
    return removed;
}

bool WorkJob::purgeRow(const store::RowMap& row, const std::string& root) {
    const std::int64_t id = index::rowInt(row, "id");
    const std::string ftype = index::rowText(row, "ftype");
    const bool inShareSpace = index::rowText(row, "source") == index::kShareSource;
    const std::int64_t sharecount = index::rowInt(row, "sharecount");
    // A share copy has no stored file of its own: its names are its shared entry's.
    const bool shareCopy = inShareSpace && sharecount > 0;

    // The files go first: a row never disappears while its file stays behind, and a file
    // that cannot be removed keeps its row purge pending for the next pass.
    if (!shareCopy && ftype != index::kDirType && !index::rowText(row, "fname").empty()) {
        for (const char* column : {"fname", "avatar"})
            if (!removeEntryFile(row, column, root, options_.remover).ok()) return false;
    }

    auto deleted = db_.deleteDB(index::kFileTable, "id = ?", {id});
    if (!deleted.ok()) {
        noteFailure("purge", deleted.status());
        return false;
    }
    if (deleted.value() == 0) return false;  // removed meanwhile by someone else

    // Counters follow only a delete of this pass, so a retried row never counts twice.
    Result<std::int64_t> counted = std::int64_t{0};
    if (shareCopy) {
        counted = index::uncountCopy(db_, sharecount);
    } else if (!inShareSpace && ftype != index::kDirType) {
        counted = db_.execDB(
            // In floating numbers, like the recount, so that no size can make it overflow; a
            // negative size counted as 0 there and takes nothing off here.
            "UPDATE userdata SET tsize = MAX(CAST(COALESCE(tsize, 0) - CAST(? AS REAL) AS INTEGER), 0), "
            "tnumber = COALESCE(tnumber, 0) - 1, "
            "lasttime = ? WHERE id = (SELECT id FROM userdata WHERE username = ? AND contenttype = ? "
            "ORDER BY id LIMIT 1)",
            {std::max<std::int64_t>(index::rowInt(row, "fsize"), 0), unixMillis(clock_.now()),
             index::rowText(row, "owner"), ftype});
    }
    if (!counted.ok()) noteFailure("purge counters", counted.status());
    return true;
}

void WorkJob::noteFailure(const std::string& what, const Status& status) {
    failedThisPass_ = true;
    if (failing_) return;
    failing_ = true;
    logger_.writeLog("maintenance " + what + " failed: " + status.message());
}

}  // namespace orv::api
