/*
 * Provides the real wall clock as one shared object, created on the first call.
 */
#include "base/clock.h"

namespace orv {
namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace orv
