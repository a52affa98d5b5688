#pragma once
// What the main window shows, computed from copies of the shared state, without widgets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "base/status.h"
#include "cloud/relaystate.h"
#include "longconn/clientmap.h"
#include "shell/uitexts.h"

namespace orv::shell {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kStoppedColour{255, 0, 0, 255};
inline constexpr Rgba kStartedColour{34, 139, 34, 255};
inline constexpr Rgba kSectionColour{60, 60, 60, 255};
inline constexpr Rgba kTotalBarColour{211, 211, 211, 255};
inline constexpr Rgba kUsedBarColour{30, 144, 255, 255};
inline constexpr Rgba kFooterColour{128, 128, 128, 255};

// Byte counts as "1.50 GB", "3.00 MB", "1.00 KB" or "512 B".
std::string FormatBytes(std::int64_t n);

// A duration in seconds as "HH:MM:SS"; hours grow past two digits when needed.
std::string serverRunTime(std::int64_t s);

// used / total in single precision, 0 when total is 0; not limited to 0..1.
float spaceRatio(std::int64_t used, std::int64_t total);

// The bars' full width for a canvas width: 40 less, or 460 when that is below 500.
int chartWidth(int canvasWidth);
// The used bar's width on a full width; never negative.
int usedBarWidth(int width, float ratio);

// "Used: 1.50 GB / Cloud Storage: 10.00 GB".
std::string spaceInfoText(const UiTexts& texts, std::int64_t used, std::int64_t total);

struct StatusView {
    std::string text;
    Rgba colour;
    bool operator==(const StatusView&) const = default;
};
// The status before the first refresh, and while the relay session is not connected.
StatusView stoppedStatus(const UiTexts& texts);
StatusView statusView(const UiTexts& texts, const cloud::RelaySnapshot& relay);

// The new-version link's text when the cloud service announced a newer build.
std::optional<std::string> newVersionText(const UiTexts& texts, const cloud::RelaySnapshot& relay);

// Model, "os version", app version and address of one online phone.
using DeviceRow = std::array<std::string, 4>;
DeviceRow deviceRow(const UiTexts& texts, const longconn::Client& client);
std::vector<DeviceRow> deviceRows(const UiTexts& texts,
                                  const std::vector<std::shared_ptr<const longconn::Client>>& clients);

// One row of the online-device list and the device it stands for. The list keeps the order
// of the map's copy, by device id, so a refresh moves no row.
struct ListedDevice {
    std::string devid;
    DeviceRow row;
    bool operator==(const ListedDevice&) const = default;
};
std::vector<ListedDevice> listedDevices(const UiTexts& texts,
                                        const std::vector<std::shared_ptr<const longconn::Client>>& clients);

// One step from the rows shown towards the new ones: `count` rows from position `first` go,
// come (`rows`) or are replaced by `rows`. Positions count the rows as they stand when the
// step runs, so the steps run in the order given.
struct ListEdit {
    enum class Kind { Remove, Insert, Change };
    Kind kind = Kind::Change;
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<ListedDevice> rows;  // empty for Remove
    bool operator==(const ListEdit&) const = default;
};
// The steps that turn `shown` into `next`, both in device-id order, neighbouring rows of a
// kind in one step; none when the two are equal.
std::vector<ListEdit> diffDeviceList(const std::vector<ListedDevice>& shown,
                                     const std::vector<ListedDevice>& next);
// Runs one step on the rows.
void applyListEdit(std::vector<ListedDevice>& rows, const ListEdit& edit);

std::string softwareVersionText(const UiTexts& texts);
std::string deviceNameText(const UiTexts& texts, const std::string& devicename);
std::string deviceSNText(const std::string& sn);
// The storage-path label; start-up puts one blank after the colon, a change two.
std::string storagePathText(const UiTexts& texts, const std::string& path, bool changed);

// Everything that one refresh changes, from one copy of the relay state and one of the map.
struct RefreshView {
    std::optional<std::string> newVersion;
    std::vector<ListedDevice> rows;
    std::string softwareVersion;
    std::string deviceName;
    std::int64_t used = 0;
    std::int64_t total = 0;
    std::string spaceInfo;
    StatusView status;
};
RefreshView refreshView(const UiTexts& texts, const cloud::RelaySnapshot& relay,
                        const std::vector<std::shared_ptr<const longconn::Client>>& clients);

// The update page: <product site><lang>/darwin-amd64-update-<lang>/.
std::string updatePageUrl(const Settings& settings, const std::string& lang);

// An optional "+" or "-" and decimal digits, nothing else.
bool isDecimalInteger(std::string_view text);
// The entered number of GiB as bytes; an error for anything but a decimal integer and for
// a byte count that does not fit 64 bits.
Result<std::int64_t> storageSizeBytes(std::string_view text);

}  // namespace orv::shell
