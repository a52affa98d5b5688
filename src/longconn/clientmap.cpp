/*
 * Keeps one entry per device id for the connected phones, under one mutex that put, removeIfOwn
 * and snapshot each hold while they touch the map. Entries are shared pointers to const records,
 * so a snapshot stays readable after the lock is released, even when an entry has since been
 * removed.
 */
#include "longconn/clientmap.h"

namespace orv::longconn {

std::shared_ptr<const Client> NewClient(std::string devid, std::string model, std::string clientos,
                                        std::string osversion, std::string appver,
                                        std::string clientip) {
    return std::make_shared<const Client>(Client{std::move(devid), std::move(model), std::move(clientos),
                                                 std::move(osversion), std::move(appver),
                                                 std::move(clientip)});
}

void ClientMap::put(const std::shared_ptr<const Client>& client) {
    std::lock_guard lock(clientMapLock);
    clientMap[client->devid] = client;
}

void ClientMap::removeIfOwn(const std::shared_ptr<const Client>& client) {
    std::lock_guard lock(clientMapLock);
    auto it = clientMap.find(client->devid);
    // Compares pointers, not fields: if session B has replaced A under the same id, A's late
    // removal finds B's pointer and leaves it.
    if (it != clientMap.end() && it->second == client) clientMap.erase(it);
}

std::vector<std::shared_ptr<const Client>> ClientMap::snapshot() const {
    std::lock_guard lock(clientMapLock);
    std::vector<std::shared_ptr<const Client>> out;
    out.reserve(clientMap.size());
    for (const auto& [devid, client] : clientMap) out.push_back(client);
    return out;
}

}  // namespace orv::longconn
