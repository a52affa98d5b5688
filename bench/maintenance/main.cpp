// Times maintenance passes: one over an index of 100,000 entries of several users with
// nothing to purge, and one over 10,000 purge-pending entries with their files. The
// reference is one plain scan of the same table, so the ratio shows what the pass adds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/workjob.h"
#include "index/model.h"
#include "store/db.h"
#include "store/zorvlogger.h"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using Timer = std::chrono::steady_clock;

constexpr int kUsers = 8;
constexpr int kEntries = 100'000;
constexpr int kPurged = 10'000;
// insertEntries picks from this list with i % 8, so its length and that divisor must change
// together.
constexpr const char* kTypes[] = {"doc", "video", "audio", "picture", "note", "account", "dir", "other"};

double msSince(Timer::time_point start) {
    return std::chrono::duration<double, std::milli>(Timer::now() - start).count();
}

// Takes an entry number or a user number, since it wraps at kUsers: user(11) is "user3".
std::string user(int i) { return "user" + std::to_string(i % kUsers); }

// Works in two modes. Without files, the types rotate and delflag cycles through 0, 1 and 2,
// ignoring the argument. With files, each row is a video that carries the given delflag and has
// two small files on disk. A failed insert is reported and the run goes on.
void insertEntries(store::Database& db, int count, std::int64_t delflag, bool withFiles, const std::string& root) {
    std::vector<store::ColumnMap> rows;
    for (int i = 0; i < count; ++i) {
        const std::string owner = user(i);
        const std::string type = withFiles ? "video" : kTypes[i % 8];
        // The different prefixes keep the names of the two modes apart in the one table.
        const std::string stem = (withFiles ? "p" : "e") + std::to_string(i);
        if (withFiles) {
            // The folder must already exist, as opening a stream does not create it; main makes
            // one per user beforehand. The file names match fname and avatar in the row below.
            const std::string dir = index::userFolder(root, owner);
            std::ofstream(dir + "/" + stem + ".mb") << "data";
            std::ofstream(dir + "/" + stem + ".tb") << "t";
        }
        rows.push_back({{"ftype", type}, {"title", stem}, {"fname", type == "dir" ? "" : stem + ".mb"},
                        {"fsize", std::int64_t{1000 + i}}, {"avatar", stem + ".tb"}, {"source", owner},
                        {"owner", owner}, {"parent", "Root"}, {"delflag", withFiles ? delflag : i % 3},
                        {"livetime", std::int64_t{-1}}, {"secret", std::int64_t{0}}});
        // Rows go in by batches of 10,000. The call after the loop hands over the rest, which is
        // an empty list for both counts used in main.
        if (rows.size() == 10'000) {
            if (!db.insertManyDB("filebox", rows).ok()) std::fprintf(stderr, "insert failed\n");
            rows.clear();
        }
    }
    if (!db.insertManyDB("filebox", rows).ok()) std::fprintf(stderr, "insert failed\n");
}

}  // namespace

int main() {
    // The process id keeps runs at the same time apart; the removal below clears what an earlier
    // process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("orv_bench_maintenance_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string root = (dir / "storage").string();
    for (int u = 0; u < kUsers; ++u) fs::create_directories(index::userFolder(root, user(u)));
    auto logger = store::initLog("bench", dir.string(), systemClock());
    auto db = std::move(store::Database::initDB((dir / "bench.db").string(), *logger).value());
    store::StorageRoot storageRoot;
    storageRoot.set(root);
    api::WorkJobOptions options;
    options.logFolder = (dir / "logs").string();
    api::WorkJob job(*db, storageRoot, systemClock(), *logger, options);

    insertEntries(*db, kEntries, 0, false, root);
    job.pass();  // first pass writes the statistics rows; later ones rewrite them

    std::vector<double> passes, scans;
    // Passes and scans alternate so that both meet similar machine conditions. With 15 rounds,
    // element 7 after sorting is the true median.
    for (int i = 0; i < 15; ++i) {
        auto t = Timer::now();
        job.pass();
        passes.push_back(msSince(t));
        t = Timer::now();
        (void)db->queryDBRows("filebox", {"COUNT(*) AS n"}, 0, "fsize >= 0", {});
        scans.push_back(msSince(t));
    }
    std::sort(passes.begin(), passes.end());
    std::sort(scans.begin(), scans.end());
    const double pass = passes[passes.size() / 2], scan = scans[scans.size() / 2];
    // The loop cost sets the median against 5000 ms: a pass of 25 ms prints as 0.50 % of a core.
    std::printf("pass over %d entries of %d users, nothing to purge: median %.2f ms (min %.2f), "
                "one table scan %.2f ms, ratio %.2f, loop cost %.2f %% of a core\n",
                kEntries, kUsers, pass, passes.front(), scan, pass / scan, pass / 5000.0 * 100.0);

    // These rows come on top of the 100,000 already there, so the purge has to find its entries in
    // the larger table.
    insertEntries(*db, kPurged, index::kPurgePending, true, root);
    auto t = Timer::now();
    // Called directly rather than through pass(), so that the time is that of the purge alone.
    const std::size_t purged = job.purge();
    const double purgeMs = msSince(t);
    t = Timer::now();
    job.pass();
    const double after = msSince(t);
    std::size_t left = 0;
    // Counts each regular file left in the user folders; the comparison adds 1 or 0, and
    // directories add nothing.
    for (int u = 0; u < kUsers; ++u)
        for (const auto& e : fs::directory_iterator(index::userFolder(root, user(u)))) left += e.is_regular_file();
    std::printf("purge of %d purge-pending entries with %d files: %.1f ms (%.3f ms per entry), "
                "%zu rows removed, %zu files left; the next pass %.2f ms\n",
                kPurged, 2 * kPurged, purgeMs, purgeMs / kPurged, purged, left, after);
    fs::remove_all(dir);
    // The exit code reflects the result, not the speed: each pending row must be removed and no
    // file may remain.
    return purged == static_cast<std::size_t>(kPurged) && left == 0 ? 0 : 1;
}
