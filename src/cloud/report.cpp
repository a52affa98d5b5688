#include "cloud/report.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "base/timetext.h"
#include "base/wholesum.h"

namespace orv::cloud {

namespace {

// The client address of requests that came through a relay tunnel.
constexpr const char* kTunnelAddress = "127.0.0.1";

// A column missing from the row reads as empty text instead of throwing; a row without clientip
// therefore counts as direct traffic.
std::string column(const store::RowMap& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? std::string() : it->second;
}

struct Tally {
    std::int64_t conns = 0;
    std::int64_t rcvd = 0;
    std::int64_t sent = 0;
};

nlohmann::json record(const store::RowMap& group, int hour, const Tally& t, const char* network,
                      const std::string& node) {
    // An absent username becomes JSON null, whereas an absent logdate or uuid becomes an empty
    // string.
    const auto username = group.find("username");
    return {{"statdate", column(group, "logdate")},
            {"uuid", column(group, "uuid")},
            {"username", username == group.end() ? nlohmann::json(nullptr)
                                                 : nlohmann::json(username->second)},
            {"hour", hour},
            {"conns", t.conns},
            {"rcvd", t.rcvd},
            {"sent", t.sent},
            {"network", network},
            {"node", node}};
}

}  // namespace

int hourOfDay(Clock::TimePoint t) {
    // Flooring to days gives midnight UTC, so 13:45 leaves 13 h 45 min, which the next floor cuts
    // to 13. Because floor rounds down, times before 1970 also give 0 to 23.
    const auto sinceMidnight = t - std::chrono::floor<std::chrono::days>(t);
    return static_cast<int>(std::chrono::floor<std::chrono::hours>(sinceMidnight).count());
}

ReportJob::ReportJob(store::Database& db, const Clock& clock, const Settings& settings,
                     RelayState& relay, const CloudApi& api)
    : db_(db), clock_(clock), settings_(settings), relay_(relay), api_(api) {}

ReportJob::~ReportJob() { stop(); }

void ReportJob::start() {
    // A second start while the loop runs changes nothing. After stop the joined thread is no
    // longer joinable, so the job can be started again.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { reportjob(stop); });
}

void ReportJob::stop() {
    if (!thread_.joinable()) return;
    // The token also wakes the wait in reportjob, so the join lasts no longer than the pass under
    // way.
    thread_.request_stop();
    thread_.join();
}

void ReportJob::reportjob(std::stop_token stop) {
    int lastHour = 0;
    while (!stop.stop_requested()) {
        // No pass can end the job; the next one simply tries again.
        try {
            // Assigned only when pass returns: after an exception the next round asks for the same
            // hour again.
            lastHour = pass(lastHour);
        } catch (const std::exception& e) {
            std::cout << "report pass failed: " << e.what() << std::endl;
        }
        std::unique_lock lock(sleepMutex_);
        // The constant false predicate keeps a spurious wakeup from cutting the wait short; it
        // ends on the interval or a stop request. The mutex guards no data and is there because
        // the wait needs a lock.
        wake_.wait_for(lock, stop, settings_.reportInterval, [] { return false; });
    }
}

int ReportJob::pass(int lastHour) {
    // Read before the queries, so if the hour turns during this pass, the next one still covers
    // the hour that was ending.
    const int currHour = hourOfDay(clock_.now());
    // A failed read sends nothing and keeps the total it had: the next pass tries again.
    auto records = getHourData(lastHour);
    if (records.ok() && records.value() && relay_.connectStatus() != "closed")
        api_.sendReport({{"hourtj", std::move(*records.value())}});
    if (const auto total = getFileTotal(); total.ok()) relay_.setTotalfilelen(total.value());
    return currHour;
}

Result<std::optional<nlohmann::json>> ReportJob::getHourData(int hour) {
    char hh[8];
    // SQLite's %H yields two digits, so hour 7 must be bound as "07" to match.
    std::snprintf(hh, sizeof hh, "%02d", hour);
    const std::string today = dayText(clock_.now());
    const std::string node = relay_.serverhost();

    // Groups come from request rows alone. A phone with only responses in this hour has received
    // nothing and would fail the test for a record below anyway.
    const auto groups = db_.queryDBRows(
        "flowtj", {"uuid", "username", "date(atime) AS logdate"}, 0,
        "action = ? AND date(atime) = ? AND strftime('%H', atime) = ? GROUP BY uuid",
        {std::string("request"), today, std::string(hh)});
    if (!groups.ok()) return groups.status();

    nlohmann::json records = nlohmann::json::array();
    for (const auto& group : groups.value()) {
        const auto rows = db_.queryDBRows(
            "flowtj", {"contentlen", "action", "clientip"}, 0,
            "uuid = ? AND strftime('%H', atime) = ? AND date(atime) = ?",
            {column(group, "uuid"), std::string(hh), column(group, "logdate")});
        // A phone's figures are all or nothing: a partial record would be a wrong one.
        if (!rows.ok()) return rows.status();
        Tally proxy, direct;
        for (const auto& row : rows.value()) {
            const std::string action = column(row, "action");
            Tally& net = column(row, "clientip") == kTunnelAddress ? proxy : direct;
            // A length that does not parse adds 0 bytes, yet its request still counts as a
            // connection.
            const std::int64_t length = parseDecimal(column(row, "contentlen")).value_or(0);
            if (action == "request") {
                net.rcvd = addSaturating(net.rcvd, length);
                ++net.conns;
            } else if (action == "response") {
                net.sent = addSaturating(net.sent, length);
            }
        }
        // One tunnel request of 500 bytes answered with 2000 gives conns 1, rcvd 500, sent 2000;
        // without response bytes there is no proxy record.
        if (proxy.rcvd > 0 && proxy.sent > 0)
            records.push_back(record(group, hour, proxy, "proxy", node));
        if (direct.rcvd > 0 && direct.sent > 0)
            records.push_back(record(group, hour, direct, "direct", node));
    }
    if (!records.empty()) return std::optional<nlohmann::json>(std::move(records));

    // A report with no traffic still goes out while the storage size is unknown, because its
    // reply is what carries the size.
    if (relay_.spaceSize() != 0) return std::optional<nlohmann::json>();
    const store::RowMap placeholder{{"logdate", settings_.reportDate},
                                    {"uuid", settings_.reportUuid},
                                    {"username", settings_.reportUsername}};
    records.push_back(record(placeholder, hour, Tally{}, "none", node));
    return std::optional<nlohmann::json>(std::move(records));
}

Result<std::int64_t> ReportJob::getFileTotal() {
    // SUM fails with "integer overflow" once the figures pass the 64-bit range; TOTAL cannot.
    // An empty table gives 0.0, which reads back as "0". A negative figure counts as 0.
    const auto row = db_.queryDBSingle("userdata", {"TOTAL(MAX(tsize, 0)) AS total"}, "1 = 1", {});
    if (!row.ok()) return row.status();
    if (!row.value()) return std::int64_t{0};
    return wholeFromTotal(column(*row.value(), "total")).value_or(0);
}

}  // namespace orv::cloud
