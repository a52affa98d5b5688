#pragma once
// The usage report: once a minute the traffic of the hour in progress (or of the hour just
// ended) goes to the cloud service, one record per phone and network, and the used-storage
// total is refreshed for the window, the status record and the API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/settings.h"
#include "cloud/cloudapi.h"
#include "cloud/relaystate.h"
#include "store/db.h"

namespace orv::cloud {

// The hour of the day (0 to 23) of a time, in UTC.
int hourOfDay(Clock::TimePoint t);

class ReportJob {
public:
    // The wait between passes is settings.reportInterval; the hour and date come from clock.
    ReportJob(store::Database& db, const Clock& clock, const Settings& settings, RelayState& relay,
              const CloudApi& api);
    ~ReportJob();
    ReportJob(const ReportJob&) = delete;
    ReportJob& operator=(const ReportJob&) = delete;

    // Starts the loop on its own thread: a pass at once, then one after every wait.
    void start();
    // Ends the loop and waits for it (a report under way finishes first); safe to repeat.
    void stop();

    // One pass: reports the traffic of lastHour unless the relay session is closed, refreshes
    // totalfilelen, and gives the hour of now, which is the next pass's lastHour.
    int pass(int lastHour);

    // The report records of an hour of today: per phone a "proxy" then a "direct" record,
    // each only when it both received and sent bytes. With no record, the placeholder alone
    // while spaceSize is 0, else nothing. An error when a read fails.
    Result<std::optional<nlohmann::json>> getHourData(int hour);

    // Used storage in bytes: the tsize sum of the per-user statistics, 0 when there is none,
    // stopped at the 64-bit bounds; an error when the read fails.
    Result<std::int64_t> getFileTotal();

private:
    void reportjob(std::stop_token stop);

    store::Database& db_;
    const Clock& clock_;
    const Settings& settings_;
    RelayState& relay_;
    const CloudApi& api_;
    std::mutex sleepMutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace orv::cloud
