/*
 * Checks how UTC time points turn into text and numbers, how TimeKeys hands out times that do not
 * repeat, and how stored date texts are rewritten as RFC 3339. The time points come from at(), and
 * a ManualClock set by hand drives TimeKeys, so the results do not depend on the machine's clock.
 * TimeKeys remembers the last time it issued, and next() and key() both advance it, so the order
 * of the calls matters.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/md5.h"

namespace orv {
namespace {

using namespace std::chrono;

// Builds a UTC time point by adding the time of day to midnight of the date. No time zone enters,
// so the expected texts hold on every machine.
Clock::TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
           milliseconds{ms};
}

TEST(TimeText, Formats) {
    const auto t = at(2024, 5, 3, 7, 8, 9, 340);
    EXPECT_EQ(timeText(t), "2024-05-03 07:08:09");
    EXPECT_EQ(logDate(t), "2024/05/03");
    EXPECT_EQ(dayText(t), "2024-05-03");
    // 1.999 s after the epoch counts as 1: the fraction is dropped.
    EXPECT_EQ(unixSeconds(at(1970, 1, 1, 0, 0, 1, 999)), 1);
    EXPECT_EQ(unixMillis(at(2024, 5, 23, 10, 11, 12, 340)), 1716459072340);
}

TEST(TimeText, MillisecondsDropTrailingZeros) {
    // Only zeros at the end go: 340 ms gives .34 and 100 gives .1, while 5 keeps its leading zeros
    // as .005. At 0 the point goes too.
    const struct {
        int ms;
        const char* text;
    } cases[] = {{0, "2024-05-23 10:11:12"},       {340, "2024-05-23 10:11:12.34"},
                 {5, "2024-05-23 10:11:12.005"},   {100, "2024-05-23 10:11:12.1"},
                 {999, "2024-05-23 10:11:12.999"}, {50, "2024-05-23 10:11:12.05"}};
    for (const auto& c : cases)
        EXPECT_EQ(timeTextMs(at(2024, 5, 23, 10, 11, 12, c.ms)), c.text);
    // Sub-millisecond parts are cut off, not rounded.
    EXPECT_EQ(timeTextMs(at(2024, 5, 23, 10, 11, 12, 1) + microseconds(999)),
              "2024-05-23 10:11:12.001");
}

TEST(TimeText, BeforeTheEpochRoundsDown) {
    // One millisecond before the epoch lies in second -1. Division that cuts toward zero would
    // give second 0 and a wrong text.
    const auto t = at(1970, 1, 1, 0, 0, 0) - milliseconds(1);
    EXPECT_EQ(timeTextMs(t), "1969-12-31 23:59:59.999");
    EXPECT_EQ(unixSeconds(t), -1);
    EXPECT_EQ(unixMillis(t), -1);
}

TEST(TimeKeys, UniqueWhileTheClockStandsStill) {
    ManualClock clock(at(2024, 5, 23, 10, 11, 12, 998));
    TimeKeys keys(clock);
    // The clock stays at .998, so each later call has to add 1 ms to the last time issued: .998,
    // .999, then 13.000 with the carry into the seconds. key() takes the next one, 13.001, and
    // returns the MD5 of its text.
    EXPECT_EQ(keys.next(), at(2024, 5, 23, 10, 11, 12, 998));
    EXPECT_EQ(keys.next(), at(2024, 5, 23, 10, 11, 12, 999));
    EXPECT_EQ(keys.next(), at(2024, 5, 23, 10, 11, 13, 0));
    EXPECT_EQ(keys.key(), md5Hex("2024-05-23 10:11:13.001"));

    // A clock that moves ahead is followed again; one that goes back is not.
    clock.set(at(2024, 5, 23, 10, 12, 0, 500) + microseconds(700));
    EXPECT_EQ(keys.next(), at(2024, 5, 23, 10, 12, 0, 500));
    clock.set(at(2024, 5, 23, 10, 0, 0));
    // The clock is now two minutes behind, so the last issued time wins: .500 plus 1 ms.
    EXPECT_EQ(keys.next(), at(2024, 5, 23, 10, 12, 0, 501));
}

TEST(TimeKeys, UniqueAcrossThreads) {
    ManualClock clock(at(2024, 5, 23, 10, 11, 12));
    TimeKeys keys(clock);
    std::vector<std::vector<std::string>> issued(6);
    std::vector<std::thread> threads;
    // Each thread fills its own list. The outer vector has its full size beforehand, so the
    // captured references stay valid.
    for (auto& list : issued) {
        threads.emplace_back([&keys, &list] {
            for (int i = 0; i < 500; ++i)
                list.push_back(keys.key());
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& list : issued)
        all.insert(list.begin(), list.end());
    // The set drops duplicates, so a key issued twice would leave fewer than 3000.
    EXPECT_EQ(all.size(), 6u * 500u);
}

TEST(Rfc3339FromDatetimeText, Table) {
    // Accepted texts get a T and a zone: Z when none is given or the offset is zero, otherwise the
    // offset as written. Fractions lose trailing zeros and are cut after nine digits, so
    // .1234567891 becomes .123456789. Missing seconds or a missing time read as zero.
    const struct {
        const char* stored;
        const char* read;
    } cases[] = {
        {"2024-05-23 10:11:12", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11:12.340", "2024-05-23T10:11:12.34Z"},
        {"2024-05-23T10:11:12", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12Z", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11:12.000", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11:12.5", "2024-05-23T10:11:12.5Z"},
        {"2024-05-23 10:11:12.1234567891", "2024-05-23T10:11:12.123456789Z"},
        {"2024-05-23 10:11:12-07:00", "2024-05-23T10:11:12-07:00"},
        {"2024-05-23 10:11:12.25+05:30", "2024-05-23T10:11:12.25+05:30"},
        {"2024-05-23 10:11:12+00:00", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11:12-00:00", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11", "2024-05-23T10:11:00Z"},
        {"2024-05-23T10:11", "2024-05-23T10:11:00Z"},
        {"2024-05-23", "2024-05-23T00:00:00Z"},
        {"2024-05-23Z", "2024-05-23T00:00:00Z"},
        {"2024-05-23 9:11:12", "2024-05-23T09:11:12Z"},
        {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
        // Unchanged: not one of the layouts, or not a real date or time.
        {"", ""},
        {"Z", "Z"},
        {"hello", "hello"},
        {"1716459072", "1716459072"},
        {"2024-05-23 10:11:12ZZ", "2024-05-23 10:11:12ZZ"},
        {"2024-05-23 10:11:12z", "2024-05-23 10:11:12z"},
        {"2024-05-23 10:11:12.", "2024-05-23 10:11:12."},
        {"2024-05-23 10:11:12,5", "2024-05-23 10:11:12,5"},
        {"2024-05-23 10:11:12+0530", "2024-05-23 10:11:12+0530"},
        {"2024-05-23 10:11.5", "2024-05-23 10:11.5"},
        {"2024-05-23 10:11-07:00", "2024-05-23 10:11-07:00"},
        {"2024-05-23 10", "2024-05-23 10"},
        {"2024-05-23 ", "2024-05-23 "},
        {"2024-5-23", "2024-5-23"},
        {"2023-02-29", "2023-02-29"},
        {"2024-13-01", "2024-13-01"},
        {"2024-05-23 24:00:00", "2024-05-23 24:00:00"},
        {"2024-05-23 10:60:00", "2024-05-23 10:60:00"},
        {"2024-05-23 10:11:60", "2024-05-23 10:11:60"},
        {"2024-05-23 10:11:12+25:00", "2024-05-23 10:11:12+25:00"},
        {"2024-05-23 10:11:12 ", "2024-05-23 10:11:12 "},
    };
    // The stored text is printed on a mismatch to tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339FromDatetimeText(c.stored), c.read) << c.stored;
}

}  // namespace
}  // namespace orv
