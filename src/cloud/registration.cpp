#include "cloud/registration.h"

#include <iostream>

#include "base/json.h"
#include "base/logtext.h"
#include "base/md5.h"
#include "cloud/httpclient.h"

namespace orv::cloud {

namespace {
// The cloud service's replies can repeat a registration's line at every session.
constexpr std::string_view kCloudPeer = "cloud service";
}  // namespace

std::string registrationAukey(const Settings& settings) {
    return md5Hex(settings.registrationConstant);
}

bool acceptableUsertag(std::string_view tag) {
    // sn.ini keeps the tag and the machine identifier joined by ",", and it is read on every
    // request: a comma would move the identifier, a line end or NUL would end it in other
    // readers, and a long tag would be deciphered again and again.
    return !tag.empty() && tag.size() <= kMaxUsertagBytes &&
           tag.find_first_of(std::string_view(",\r\n\0", 4)) == std::string_view::npos;
}

std::optional<std::string> registeredTag(std::string_view body) {
    const nlohmann::json result = parseJsonObject(body);
    const auto code = result.find("errCode");
    const auto data = result.find("data");
    if (code == result.end() || !code->is_string() || code->get<std::string>() != "0" ||
        data == result.end() || !data->is_object())
        return std::nullopt;
    const auto tag = data->find("usertag");
    if (tag == data->end() || !tag->is_string() || !acceptableUsertag(tag->get_ref<const std::string&>()))
        return std::nullopt;
    return tag->get<std::string>();
}

Registration::Registration(const Settings& settings, Identity& identity, RelayState& relay,
                           store::ZorvLogger& log)
    : settings_(settings), identity_(identity), relay_(relay), log_(log) {}

std::string Registration::registerDev() {
    const std::string machineId = identity_.systemMachineID();
    const std::string sn = identity_.produceSN(machineId);
    const std::string token = md5Hex(machineId);
    const std::string tag = registerApi(token, sn, kOfferedBoxSpace);
    if (tag.empty()) return {};

    relay_.setDevicename(tag);
    if (const Status written = identity_.writeSnFile(tag, machineId); !written.ok())
        log_.writeLog(written.message());
    return token;
}

std::string Registration::registerApi(const std::string& usertoken, const std::string& sn,
                                      std::uint64_t boxspace) {
    const std::string form = formEncode({
        {"boxspace", std::to_string(boxspace)},
        {"bz", "darwin_amd64"},
        {"devtype", "person"},
        {"sn", sn},
        {"usertoken", usertoken},
    });
    // A client of its own, so a registration never rides on another call's connection.
    const HttpClient client(settings_, HttpClient::Reuse::no);
    const auto reply = client.post(settings_.centerService + "registerdev",
                                   {{"aukey", registrationAukey(settings_)},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                   form);
    if (!reply.ok()) {
        std::cout << logText(reply.status().message()) << std::endl;
        return {};
    }

    if (const auto tag = registeredTag(reply.value().body)) {
        log_.writeLog({"registration", kCloudPeer, store::LogPool::cloud}, "设备注册成功 " + logText(*tag));
        return *tag;
    }
    log_.writeLog({"registration refused", kCloudPeer, store::LogPool::cloud}, "设备注册失败");
    return {};
}

}  // namespace orv::cloud
