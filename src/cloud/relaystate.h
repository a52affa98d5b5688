#pragma once
// The relay and cloud values that the relay session, the report job, the API and the window
// share. One mutex guards them all; it is held only while a value is copied in or out, never
// across a network call, a file operation or a wait.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace orv::cloud {

// A copy of every shared value, taken under the lock in one go.
struct RelaySnapshot {
    std::string connectStatus = "closed";  // "closed", "connecting" or "connected"
    std::string serverhost;                // relay node of the current or last session
    std::string serverport;
    std::string usertoken;                 // device token of the session; empty while unregistered
    std::string usertag;                   // device tag sent in the relay login
    std::int64_t starttime = 0;            // Unix seconds
    std::int64_t htrcvtime = 0;            // Unix seconds of the node's last acknowledgement
    std::string inerip;                    // local address of the control connection
    std::string devicename;                // device tag given by the cloud service
    std::int64_t spaceSize = 0;            // allotted storage, bytes
    std::int64_t totalfilelen = 0;         // used storage, bytes
    std::int64_t checkbnumber = 137;       // newest build number the cloud service announced
    std::string checkversion = "1.0.28";   // newest version the cloud service announced
};

class RelayState {
public:
    RelayState() = default;
    RelayState(const RelayState&) = delete;
    RelayState& operator=(const RelayState&) = delete;

    RelaySnapshot snapshot() const;

    std::string connectStatus() const;
    void setConnectStatus(std::string value);

    std::string serverhost() const;
    std::string serverport() const;
    // Host and port of the chosen node change together.
    void setNode(std::string host, std::string port);

    std::string usertoken() const;
    void setUsertoken(std::string value);

    std::string usertag() const;
    void setUsertag(std::string value);

    std::int64_t starttime() const;
    std::int64_t htrcvtime() const;
    void setHtrcvtime(std::int64_t value);
    // A session starts: its start and its last acknowledgement are the same moment.
    void startSession(std::int64_t now);

    std::string inerip() const;
    void setInerip(std::string value);

    std::string devicename() const;
    void setDevicename(std::string value);

    std::int64_t spaceSize() const;
    void setSpaceSize(std::int64_t value);

    std::int64_t totalfilelen() const;
    void setTotalfilelen(std::int64_t value);

    std::int64_t checkbnumber() const;
    void setCheckbnumber(std::int64_t value);

    std::string checkversion() const;
    void setCheckversion(std::string value);

private:
    template <typename T>
    T get(T RelaySnapshot::*field) const {
        std::lock_guard lock(mutex_);
        return state_.*field;
    }
    template <typename T>
    void set(T RelaySnapshot::*field, T value) {
        std::lock_guard lock(mutex_);
        state_.*field = std::move(value);
    }

    mutable std::mutex mutex_;
    RelaySnapshot state_;
};

}  // namespace orv::cloud
