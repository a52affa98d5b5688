/*
 * Turns time points into UTC texts and numbers, issues unique time keys, and rewrites stored
 * date-time texts. The writers share one path: civil() splits the time point into calendar fields,
 * which dateText(), timeText() and fractionText() print. Reading goes through a Reader cursor that
 * steps over the text once, and any mismatch hands the input back as it came. TimeKeys alone keeps
 * state, the last issued time, under its mutex.
 */
#include "base/timetext.h"

#include <cstdio>
#include <optional>

#include "base/md5.h"

namespace orv {
namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day;
    long hour, minute, second;
    long millis;
};

// Floors instead of truncating, so times before 1970 still give fields of zero or more: 1 ms
// before the epoch is 1969-12-31 23:59:59.999.
Civil civil(Clock::TimePoint t) {
    const auto ms = floor<milliseconds>(t);
    const auto d = floor<days>(ms);
    const year_month_day ymd{d};
    const hh_mm_ss<milliseconds> hms{ms - d};
    return {int(ymd.year()),
            unsigned(ymd.month()),
            unsigned(ymd.day()),
            static_cast<long>(hms.hours().count()),
            static_cast<long>(hms.minutes().count()),
            static_cast<long>(hms.seconds().count()),
            static_cast<long>(hms.subseconds().count())};
}

std::string dateText(const Civil& c, char sep) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%c%02u%c%02u", c.year, sep, c.month, sep, c.day);
    return buf;
}

std::string timeText(const Civil& c) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

// Digits after the point of a fraction given in units of 10^-width seconds; "" for zero.
std::string fractionText(long value, int width) {
    // Zero leaves early, since stripping ".000" would leave a lone point. Otherwise the padding
    // keeps the place value: at width 3, 5 gives ".005" and 340 gives ".34".
    if (value == 0)
        return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%0*ld", width, value);
    std::string s(buf);
    while (s.back() == '0')
        s.pop_back();
    return s;
}

// A cursor over the stored text for the datetime reading.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool eat(char c) {
        if (!peek(c))
            return false;
        ++pos_;
        return true;
    }
    bool digitAt(std::size_t k) const {
        return pos_ + k < s_.size() && s_[pos_ + k] >= '0' && s_[pos_ + k] <= '9';
    }
    // Exactly `width` digits.
    std::optional<long> fixed(int width) {
        // The cursor moves only after all digits have matched; on failure it stays where it was.
        long v = 0;
        for (int k = 0; k < width; ++k) {
            if (!digitAt(k))
                return std::nullopt;
            v = v * 10 + (s_[pos_ + k] - '0');
        }
        pos_ += width;
        return v;
    }
    // One or two digits.
    std::optional<long> upToTwo() { return digitAt(1) ? fixed(2) : fixed(1); }
    // Any number of digits; the first nine give nanoseconds, further ones are cut off.
    std::optional<long> nanos() {
        if (!digitAt(0))
            return std::nullopt;
        long v = 0;
        int n = 0;
        for (; digitAt(0); ++pos_, ++n) {
            if (n < 9)
                v = v * 10 + (s_[pos_] - '0');
        }
        // Short fractions are scaled up to nanoseconds: "25" is padded from 25 to 250000000.
        for (; n < 9; ++n)
            v *= 10;
        return v;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool leapYear(long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table, so it must already be known to lie in 1 to 12.
long daysIn(long month, long year) {
    static constexpr long kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string timeText(Clock::TimePoint t) {
    return timeText(civil(t));
}

std::string timeTextMs(Clock::TimePoint t) {
    const Civil c = civil(t);
    return timeText(c) + fractionText(c.millis, 3);
}

std::string logDate(Clock::TimePoint t) {
    return dateText(civil(t), '/');
}

std::string dayText(Clock::TimePoint t) {
    return dateText(civil(t), '-');
}

std::int64_t unixSeconds(Clock::TimePoint t) {
    return floor<seconds>(t).time_since_epoch().count();
}

std::int64_t unixMillis(Clock::TimePoint t) {
    return floor<milliseconds>(t).time_since_epoch().count();
}

Clock::TimePoint TimeKeys::next() {
    const Clock::TimePoint now = floor<milliseconds>(clock_.now());
    std::lock_guard<std::mutex> lock(mutex_);
    // A clock that stands still or steps back is handled alike: with .005 issued last, a reading
    // of .005 or .001 gives .006. The clock is read before the lock, so a thread that arrives late
    // with an older reading also moves on from last_.
    last_ = now > last_ ? now : last_ + milliseconds(1);
    return last_;
}

std::string TimeKeys::key() {
    // Keys differ because their texts do: each millisecond has its own text, even with trailing
    // zeros dropped.
    return md5Hex(timeTextMs(next()));
}

// The fields are checked and reprinted, never shifted to UTC; the offset stays with the local
// time. "2024-03-05 9:07:08.250+08:00" becomes "2024-03-05T09:07:08.25+08:00", and "2024-03-05"
// alone gets midnight and "Z".
std::string rfc3339FromDatetimeText(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.back() == 'Z')
        s.remove_suffix(1);
    // Copied from the whole input, so a text that fails to read keeps its trailing "Z".
    const std::string unchanged(text);

    Reader r(s);
    const auto y = r.fixed(4);
    if (!y || !r.eat('-'))
        return unchanged;
    const auto mo = r.fixed(2);
    if (!mo || !r.eat('-'))
        return unchanged;
    const auto d = r.fixed(2);
    // The month range is tested before daysIn() uses it. The day limit follows the year: 29
    // February passes in 2024 and not in 2023.
    if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > daysIn(*mo, *y))
        return unchanged;

    long hour = 0, minute = 0, second = 0, nanos = 0;
    std::optional<long> offsetMinutes;  // none: no zone given
    if (!r.done()) {
        if (!r.eat(' ') && !r.eat('T'))
            return unchanged;
        const auto h = r.upToTwo();
        if (!h || !r.eat(':'))
            return unchanged;
        const auto mi = r.fixed(2);
        if (!mi || *h > 23 || *mi > 59)
            return unchanged;
        hour = *h;
        minute = *mi;
        if (!r.done()) {
            // With seconds: the fraction and the zone offset may follow.
            if (!r.eat(':'))
                return unchanged;
            const auto sec = r.fixed(2);
            if (!sec || *sec > 59)
                return unchanged;
            second = *sec;
            // The digit is checked before the point is eaten, so nanos() is sure to give a value.
            // A point without digits stays unread and fails the done() test below.
            if (r.peek('.') && r.digitAt(1)) {
                r.eat('.');
                nanos = *r.nanos();
            }
            if (r.peek('+') || r.peek('-')) {
                const bool west = r.peek('-');
                r.eat(west ? '-' : '+');
                const auto oh = r.fixed(2);
                if (!oh || !r.eat(':'))
                    return unchanged;
                const auto om = r.fixed(2);
                // Offsets of 24 hours or 60 minutes are read, as some writers use them.
                if (!om || *oh > 24 || *om > 60)
                    return unchanged;
                // One signed count of minutes normalises odd offsets: "+01:60" is 120 and prints
                // as "+02:00".
                offsetMinutes = (west ? -1 : 1) * (*oh * 60 + *om);
            }
            if (!r.done())
                return unchanged;
        }
    }

    char buf[96];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", *y, *mo, *d, hour, minute,
                  second);
    std::string out = buf;
    out += fractionText(nanos, 9);
    if (!offsetMinutes || *offsetMinutes == 0) {
        out += 'Z';
    } else {
        // The sign is printed apart, because dividing a negative count would make both parts
        // negative: -330 gives 330, then "-05:30".
        const long m = *offsetMinutes < 0 ? -*offsetMinutes : *offsetMinutes;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", *offsetMinutes < 0 ? '-' : '+', m / 60,
                      m % 60);
        out += buf;
    }
    return out;
}

}  // namespace orv
