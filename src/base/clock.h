#pragma once
// The wall clock behind every time the program formats or stores. Tests replace it to move
// time (day changes of the log, expiry) without waiting.

#include <chrono>

namespace orv {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The real clock; stateless, so one shared instance is no mutable global.
const Clock& systemClock();

// A clock that stays where a test puts it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : now_(start) {}
    TimePoint now() const override { return now_; }
    void set(TimePoint t) { now_ = t; }
    void advance(std::chrono::milliseconds d) { now_ += d; }

private:
    TimePoint now_;
};

}  // namespace orv
