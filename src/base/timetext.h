#pragma once
// Time texts (always UTC), Unix times, time keys, and the RFC 3339 reading of stored
// date-time texts.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orv {

// "YYYY-MM-DD HH:MM:SS".
std::string timeText(Clock::TimePoint t);
// The time text, then "." and the milliseconds without trailing zeros; no point at 0 ms
// ("… 10:11:12.34", "… 10:11:12.005", "… 10:11:12").
std::string timeTextMs(Clock::TimePoint t);
// "YYYY/MM/DD", the date in front of each log line.
std::string logDate(Clock::TimePoint t);
// "YYYY-MM-DD".
std::string dayText(Clock::TimePoint t);
// Whole seconds and milliseconds since the Unix epoch, rounded down.
std::int64_t unixSeconds(Clock::TimePoint t);
std::int64_t unixMillis(Clock::TimePoint t);

// Issues millisecond times that never repeat: when the clock has not moved past the last
// issued millisecond, the next one is that millisecond plus one. Share one object wherever
// keys must not collide.
class TimeKeys {
  public:
    explicit TimeKeys(const Clock& clock) : clock_(clock) {}
    TimeKeys(const TimeKeys&) = delete;
    TimeKeys& operator=(const TimeKeys&) = delete;

    // The next unique millisecond.
    Clock::TimePoint next();
    // A time key: md5Hex of timeTextMs of next().
    std::string key();

  private:
    const Clock& clock_;
    std::mutex mutex_;
    Clock::TimePoint last_ = Clock::TimePoint::min();
};

// A text stored in a datetime column, as the row maps give it back. Less one trailing "Z", a
// text that reads as "date time[.fraction][±hh:mm]", "date hh:mm" or "date" (a blank or "T"
// between date and time) comes back as RFC 3339: "T", the fraction only when not zero and
// without trailing zeros, "Z" for no (or a zero) offset. Any other text comes back unchanged.
std::string rfc3339FromDatetimeText(std::string_view text);

}  // namespace orv
