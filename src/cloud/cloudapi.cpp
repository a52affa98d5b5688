#include "cloud/cloudapi.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "base/json.h"
#include "base/logtext.h"
#include "base/md5.h"

namespace orv::cloud {

namespace {

// A member that is a JSON text equal to "0"; the number 0 does not count.
bool codeIsZero(const nlohmann::json& reply, const char* member) {
    const auto it = reply.find(member);
    return it != reply.end() && it->is_string() && it->get<std::string>() == "0";
}

// Halves go away from zero; values beyond the 64-bit range stop at its ends.
std::int64_t roundHalfAway(double value) {
    const double r = std::round(value);
    // As a double this literal is 2^63, the first value too large to cast, hence ">=".
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

std::string serviceAukey(const Settings& settings, const std::string& devicename) {
    return md5Hex(devicename + settings.serviceConstant);
}

// Takes an optional sign and then digits only; an empty text, a lone sign, a blank or a value
// outside 64 bits gives none.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range is the larger one.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, so the step below cannot overflow. With value at
        // -922337203685477580, digit 8 passes and lands exactly on kMin, while 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // kMin has no positive counterpart, so 9223372036854775808 is out of range without its minus
    // sign.
    if (value == kMin) return std::nullopt;
    return -value;
}

CloudApi::CloudApi(const Settings& settings, RelayState& relay, const HttpClient& centerclient)
    : settings_(settings), relay_(relay), centerclient_(centerclient) {}

std::string CloudApi::centerurl() const { return settings_.centerService + "uploadvelmstatus"; }

std::vector<HttpHeader> CloudApi::requestHeaders() const {
    // Read once, so that "usertag" and the digest in "aukey" are built from the same name.
    const std::string tag = relay_.devicename();
    return {{"Content-Type", "application/json"},
            {"usertag", tag},
            {"aukey", serviceAukey(settings_, tag)}};
}

std::optional<std::string> CloudApi::call(const HttpClient& client, const std::string& url,
                                          const nlohmann::json& body) const {
    const std::string text = toJsonText(body);
    if (text.empty()) return std::nullopt;
    auto reply = client.post(url, requestHeaders(), text);
    if (!reply.ok()) {
        std::cout << logText(reply.status().message()) << std::endl;
        return std::nullopt;
    }
    return std::move(reply.value().body);
}

// Each member is optional: one that is absent or of another type leaves the relay's value alone. A
// "buildnumber" text that is no decimal number does overwrite it, with 0.
void applyReportReply(RelayState& relay, std::string_view body) {
    const nlohmann::json reply = parseJsonObject(body);
    if (!codeIsZero(reply, "errcode")) return;

    if (const auto it = reply.find("buildnumber"); it != reply.end() && it->is_string())
        relay.setCheckbnumber(parseDecimal(it->get<std::string>()).value_or(0));
    if (const auto it = reply.find("version"); it != reply.end() && it->is_string())
        relay.setCheckversion(it->get<std::string>());
    if (const auto it = reply.find("boxspace"); it != reply.end() && it->is_number())
        relay.setSpaceSize(roundHalfAway(it->get<double>()));
}

nlohmann::json proxyNodes(std::string_view body) {
    nlohmann::json nodes = nlohmann::json::array();
    const nlohmann::json reply = parseJsonObject(body);
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return nodes;
    const auto proxys = data->find("proxys");
    if (proxys == data->end() || !proxys->is_array()) return nodes;
    // Entries that are not objects are dropped, so callers may look up members in each node.
    for (const auto& node : *proxys)
        if (node.is_object()) nodes.push_back(node);
    return nodes;
}

// The lookup is case-sensitive: this reply is read by "errCode", the report reply by "errcode".
bool spaceAccepted(std::string_view body) { return codeIsZero(parseJsonObject(body), "errCode"); }

void CloudApi::sendReport(const nlohmann::json& report) const {
    if (const auto body = call(centerclient_, centerurl(), report)) applyReportReply(relay_, *body);
}

nlohmann::json CloudApi::getProxy() const {
    // Every session asks on a connection of its own.
    const HttpClient client(settings_, HttpClient::Reuse::no);
    const auto body = call(client, settings_.centerService + "getproxy", {{"usertag", relay_.devicename()}});
    // A failed call and a reply without nodes both come back as an empty array.
    return body ? proxyNodes(*body) : nlohmann::json::array();
}

bool CloudApi::setSpace(std::int64_t bytes) const {
    const auto body = call(centerclient_, settings_.centerService + "setspacesize",
                           {{"spacesize", bytes}, {"usertoken", relay_.usertoken()}});
    // True needs both an answer and its code "0"; a failed call counts as a refusal.
    return body && spaceAccepted(*body);
}

}  // namespace orv::cloud
