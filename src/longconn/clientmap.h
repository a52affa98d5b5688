#pragma once
// The phones on a long connection right now, by device id, for the window's list.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::longconn {

// One phone on a long connection; never changed once made.
struct Client {
    std::string devid;
    std::string model;
    std::string clientos;
    std::string osversion;
    std::string appver;
    std::string clientip;
};

std::shared_ptr<const Client> NewClient(std::string devid, std::string model, std::string clientos,
                                        std::string osversion, std::string appver,
                                        std::string clientip);

class ClientMap {
public:
    // The session admitted last for a device holds its entry.
    void put(const std::shared_ptr<const Client>& client);
    // Removes the device's entry only while it is still this session's own, so an older
    // session that ends does not take a newer one off the list.
    void removeIfOwn(const std::shared_ptr<const Client>& client);
    // A copy of the entries, ordered by device id.
    std::vector<std::shared_ptr<const Client>> snapshot() const;

private:
    mutable std::mutex clientMapLock;
    std::map<std::string, std::shared_ptr<const Client>> clientMap;
};

}  // namespace orv::longconn
