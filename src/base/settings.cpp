#include "base/settings.h"

#include <cstdlib>

namespace orv {

namespace {
// A variable that is set but empty counts as unset, so a default cannot be blanked out.
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// A positive whole number of milliseconds, or the fallback.
std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
    const std::string text = env(name, "");
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    const long long ms = std::stoll(text);
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

// A positive whole number, or the fallback.
std::size_t envCount(const char* name, std::size_t fallback) {
    const auto n = envMillis(name, std::chrono::milliseconds(0));
    return n.count() > 0 ? static_cast<std::size_t>(n.count()) : fallback;
}
}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    s.centerService = env("ORVANELKT_CENTER_SERVICE", "https://center.halcyrion.com:8535/");
    s.caFile = env("ORVANELKT_CA_FILE", "");
    s.passphrase = env("ORVANELKT_PASSPHRASE", "kqm.4v");
    s.registrationConstant =
        env("ORVANELKT_REGISTRATION_CONSTANT", "c3a9e1f4-6b27-4d8e-9f05-2a7b1c6d8e30");
    s.serviceConstant = env("ORVANELKT_SERVICE_CONSTANT", "7f2d94b1c6e03a58d1b4e9f7206ac35e");
    s.certProvince = env("ORVANELKT_CERT_PROVINCE", "Guangdong");
    s.certLocality = env("ORVANELKT_CERT_LOCALITY", "Shenzhen");
    s.certStreet = env("ORVANELKT_CERT_STREET", "No. 8 Keyuan Road");
    s.certPostalCode = env("ORVANELKT_CERT_POSTAL_CODE", "518057");
    s.downloadSite = env("ORVANELKT_DOWNLOAD_SITE", "https://www.halcyrion.com/");
    s.productSite = env("ORVANELKT_PRODUCT_SITE", "https://orvanelkt.halcyrion.com/");
    s.chineseSite = env("ORVANELKT_CHINESE_SITE", "https://www.halcyrion.cn/");
    s.reportDate = env("ORVANELKT_REPORT_DATE", "2000-01-01");
    s.reportUuid = env("ORVANELKT_REPORT_UUID", "000000");
    s.reportUsername = env("ORVANELKT_REPORT_USERNAME", "nobody");
    s.reportInterval = envMillis("ORVANELKT_REPORT_INTERVAL_MS", s.reportInterval);
    s.trafficRowsHeld = envCount("ORVANELKT_TRAFFIC_ROWS_HELD", s.trafficRowsHeld);
    s.logRepeatWindow = envMillis("ORVANELKT_LOG_REPEAT_WINDOW_MS", s.logRepeatWindow);
    s.bodyTimeout = envMillis("ORVANELKT_BODY_TIMEOUT_MS", s.bodyTimeout);
    return s;
}

}  // namespace orv
