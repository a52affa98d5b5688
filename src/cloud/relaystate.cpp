/*
 * Keeps the relay connection's state in one RelaySnapshot. The single-field accessors name their
 * field by a member pointer and go through get and set. Where fields belong together, setNode and
 * startSession change both in one step under mutex_, and snapshot reads the whole state in one; a
 * caller that needs matching values takes a snapshot instead of calling several getters.
 */
#include "cloud/relaystate.h"

#include <utility>

namespace orv::cloud {

// Returns a copy made while the lock is held, so later changes do not reach it.
RelaySnapshot RelayState::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string RelayState::connectStatus() const { return get(&RelaySnapshot::connectStatus); }
void RelayState::setConnectStatus(std::string value) {
    set(&RelaySnapshot::connectStatus, std::move(value));
}

std::string RelayState::serverhost() const { return get(&RelaySnapshot::serverhost); }
std::string RelayState::serverport() const { return get(&RelaySnapshot::serverport); }
// A snapshot holds either the old host and port or the new ones. Calling serverhost and then
// serverport can still straddle a change and mix the two.
void RelayState::setNode(std::string host, std::string port) {
    std::lock_guard lock(mutex_);
    state_.serverhost = std::move(host);
    state_.serverport = std::move(port);
}

std::string RelayState::usertoken() const { return get(&RelaySnapshot::usertoken); }
void RelayState::setUsertoken(std::string value) {
    set(&RelaySnapshot::usertoken, std::move(value));
}

std::string RelayState::usertag() const { return get(&RelaySnapshot::usertag); }
void RelayState::setUsertag(std::string value) { set(&RelaySnapshot::usertag, std::move(value)); }

std::int64_t RelayState::starttime() const { return get(&RelaySnapshot::starttime); }
std::int64_t RelayState::htrcvtime() const { return get(&RelaySnapshot::htrcvtime); }
void RelayState::setHtrcvtime(std::int64_t value) { set(&RelaySnapshot::htrcvtime, value); }
// Both times start at now, so htrcvtime is never left over from an earlier session; setHtrcvtime
// then moves it alone.
void RelayState::startSession(std::int64_t now) {
    std::lock_guard lock(mutex_);
    state_.starttime = now;
    state_.htrcvtime = now;
}

std::string RelayState::inerip() const { return get(&RelaySnapshot::inerip); }
void RelayState::setInerip(std::string value) { set(&RelaySnapshot::inerip, std::move(value)); }

std::string RelayState::devicename() const { return get(&RelaySnapshot::devicename); }
void RelayState::setDevicename(std::string value) {
    set(&RelaySnapshot::devicename, std::move(value));
}

std::int64_t RelayState::spaceSize() const { return get(&RelaySnapshot::spaceSize); }
void RelayState::setSpaceSize(std::int64_t value) { set(&RelaySnapshot::spaceSize, value); }

std::int64_t RelayState::totalfilelen() const { return get(&RelaySnapshot::totalfilelen); }
void RelayState::setTotalfilelen(std::int64_t value) { set(&RelaySnapshot::totalfilelen, value); }

std::int64_t RelayState::checkbnumber() const { return get(&RelaySnapshot::checkbnumber); }
void RelayState::setCheckbnumber(std::int64_t value) { set(&RelaySnapshot::checkbnumber, value); }

std::string RelayState::checkversion() const { return get(&RelaySnapshot::checkversion); }
void RelayState::setCheckversion(std::string value) {
    set(&RelaySnapshot::checkversion, std::move(value));
}

}  // namespace orv::cloud
