#pragma once
// The JSON calls of the cloud service: the usage report, the relay-node list and the storage
// size. Each POSTs one JSON object (members in ascending key order) with the headers
// "Content-Type", "usertag" and "aukey"; the reply's HTTP status is never looked at. Transport
// failures print their text on standard output and change nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "cloud/httpclient.h"
#include "cloud/relaystate.h"

namespace orv::cloud {

// The "aukey" of the JSON calls: MD5 text of the device tag followed by the service constant.
std::string serviceAukey(const Settings& settings, const std::string& devicename);

// The value of a decimal text with an optional sign, when it is one and fits 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// What each call makes of the reply body, apart from the transport. A body that is not a
// JSON object counts as an empty object.
// The usage report's reply: when "errcode" is the text "0", checkbnumber, checkversion and
// spaceSize take the members it has.
void applyReportReply(RelayState& relay, std::string_view body);
// The objects of "data"."proxys", in order; an empty array when there are none.
nlohmann::json proxyNodes(std::string_view body);
// Whether the storage size was accepted ("errCode" is the text "0").
bool spaceAccepted(std::string_view body);

class CloudApi {
public:
    // centerclient is the shared, connection-reusing client; it must outlive this object.
    CloudApi(const Settings& settings, RelayState& relay, const HttpClient& centerclient);

    // The address of the usage report.
    std::string centerurl() const;

    // The three headers of every JSON call, with the device tag read now.
    std::vector<HttpHeader> requestHeaders() const;

    // Sends {"hourtj": [...]} to the usage report. A reply whose "errcode" is the text "0"
    // updates checkbnumber, checkversion and spaceSize from the members it has.
    void sendReport(const nlohmann::json& report) const;

    // The relay nodes the cloud service offers: the objects of "data"."proxys", in order; an
    // empty array on any failure. Uses a client of its own that keeps no connection.
    nlohmann::json getProxy() const;

    // Hands the allotted storage size to the cloud service; true only when it accepted it.
    bool setSpace(std::int64_t bytes) const;

private:
    // POSTs the object as JSON; the reply body, or nothing when the request was not made or
    // the transport failed.
    std::optional<std::string> call(const HttpClient& client, const std::string& url,
                                       const nlohmann::json& body) const;

    const Settings& settings_;
    RelayState& relay_;
    const HttpClient& centerclient_;
};

}  // namespace orv::cloud
