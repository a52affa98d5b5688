/*
 * Turns copies of the relay state and the client list into the texts, colours and bar widths of
 * the window. refreshView gathers one refresh from the smaller functions. The device list is then
 * updated in steps: diffDeviceList compares the rows shown with the new ones, and applyListEdit
 * runs each step on a row list. The functions keep no state between calls, so a result depends
 * only on the arguments and the constants. The update page's address and the check of an entered
 * storage size are here too.
 */
#include "shell/windowmodel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "shell/app.h"

namespace orv::shell {

namespace {
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kKiB = 1024;
// The widest used bar drawn; keeps absurd ratios within int.
constexpr float kMaxBarWidth = 1'000'000.0f;

// The pattern must take exactly one double. The longest text FormatBytes can ask for,
// "8589934592.00 GB", fits the buffer easily.
std::string format(const char* pattern, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}
}  // namespace

// The unit is chosen before rounding, so 1048575 gives "1024.00 KB" and not "1.00 MB". Negative
// counts fall through to the last line and print as plain bytes.
std::string FormatBytes(std::int64_t n) {
    if (n >= kGiB) return format("%.2f GB", static_cast<double>(n) / static_cast<double>(kGiB));
    if (n >= kMiB) return format("%.2f MB", static_cast<double>(n) / static_cast<double>(kMiB));
    if (n >= kKiB) return format("%.2f KB", static_cast<double>(n) / static_cast<double>(kKiB));
    return std::to_string(n) + " B";
}

// 3661 gives "01:01:01" and 360000 gives "100:00:00". A negative duration keeps its sign in the
// parts it reaches, so -5 gives "00:00:-5".
std::string serverRunTime(std::int64_t s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    return buf;
}

// More used than total gives a ratio above 1, for example 1.5 for 3 of 2.
float spaceRatio(std::int64_t used, std::int64_t total) {
    if (total == 0) return 0.0f;
    return static_cast<float>(used) / static_cast<float>(total);
}

// The width jumps at the limit: a canvas of 540 gives 500, one of 539 gives 460.
int chartWidth(int canvasWidth) {
    const int width = canvasWidth - 40;
    return width < 500 ? 460 : width;
}

int usedBarWidth(int width, float ratio) {
    const float w = static_cast<float>(width) * ratio;
    if (!(w > 0.0f)) return 0;  // negative, zero or not a number
    // The cap comes before the rounding because a huge float would not fit the integer types. A
    // ratio above 1 still gives a bar wider than the full width.
    return static_cast<int>(std::lround(std::min(w, kMaxBarWidth)));
}

std::string spaceInfoText(const UiTexts& texts, std::int64_t used, std::int64_t total) {
    return texts("useddata") + ": " + FormatBytes(used) + " / " + texts("totalspace") + ": " +
           FormatBytes(total);
}

StatusView stoppedStatus(const UiTexts& texts) { return {texts("servicestopped"), kStoppedColour}; }

StatusView statusView(const UiTexts& texts, const cloud::RelaySnapshot& relay) {
    // Only these two texts count as stopped; any other value, even an empty one, shows as started.
    if (relay.connectStatus == "closed" || relay.connectStatus == "connecting")
        return stoppedStatus(texts);
    // The run time is the difference of two times in the snapshot, not measured against the
    // present clock: 7265 seconds apart shows as "02:01:05".
    return {texts("servicestarted") + " " + serverRunTime(relay.htrcvtime - relay.starttime),
            kStartedColour};
}

std::optional<std::string> newVersionText(const UiTexts& texts, const cloud::RelaySnapshot& relay) {
    // The build number decides, and the version text is only displayed; an equal or older build
    // gives no text.
    if (relay.checkbnumber <= kBuildNumber) return std::nullopt;
    return texts("newversion") + relay.checkversion;
}

DeviceRow deviceRow(const UiTexts& texts, const longconn::Client& c) {
    // A phone that came through the relay tunnel reaches us from loopback.
    std::string address = c.clientip == "127.0.0.1" ? texts("trasparent") : c.clientip;
    return {c.model, c.clientos + " " + c.osversion, c.appver, std::move(address)};
}

std::vector<DeviceRow> deviceRows(const UiTexts& texts,
                                  const std::vector<std::shared_ptr<const longconn::Client>>& clients) {
    std::vector<DeviceRow> rows;
    rows.reserve(clients.size());
    for (const auto& c : clients) rows.push_back(deviceRow(texts, *c));
    return rows;
}

// The rows keep the order of clients and are not sorted here, so clients must already be in
// device-id order for diffDeviceList. The pointers are followed unchecked and must not be null.
std::vector<ListedDevice> listedDevices(const UiTexts& texts,
                                        const std::vector<std::shared_ptr<const longconn::Client>>& clients) {
    std::vector<ListedDevice> rows;
    rows.reserve(clients.size());
    for (const auto& c : clients) rows.push_back({c->devid, deviceRow(texts, *c)});
    return rows;
}

// Example: from a, b, d to b, c, d with b's row changed, the steps are remove 1 at 0, change 1 at
// 0, insert 1 at 1. The order by id is what pairs the rows; out of order, a device in both lists
// could be removed and inserted again.
std::vector<ListEdit> diffDeviceList(const std::vector<ListedDevice>& shown,
                                     const std::vector<ListedDevice>& next) {
    std::vector<ListEdit> edits;
    // Grows the last step when it is of the same kind and ends (or, for removals, starts)
    // at `at`; else starts a new one.
    const auto add = [&edits](ListEdit::Kind kind, std::size_t at, const ListedDevice* row) {
        if (!edits.empty()) {
            ListEdit& last = edits.back();
            // A removal leaves `at` where it is, so the next one adjoins at the same position;
            // inserts and changes move `at` on, so they adjoin at the end of the last step.
            const bool adjoins = kind == ListEdit::Kind::Remove ? last.first == at : last.first + last.count == at;
            if (last.kind == kind && adjoins) {
                ++last.count;
                if (row != nullptr) last.rows.push_back(*row);
                return;
            }
        }
        ListEdit edit{kind, at, 1, {}};
        if (row != nullptr) edit.rows.push_back(*row);
        edits.push_back(std::move(edit));
    };
    // One walk over both lists in device-id order; `at` is the position in the list as the
    // steps so far have left it.
    std::size_t i = 0, j = 0, at = 0;
    while (i < shown.size() || j < next.size()) {
        // The end checks come first, so neither list is read past its end; once one list runs out,
        // the rest of the other is removed or inserted.
        if (j == next.size() || (i < shown.size() && shown[i].devid < next[j].devid)) {
            add(ListEdit::Kind::Remove, at, nullptr);
            ++i;
        } else if (i == shown.size() || next[j].devid < shown[i].devid) {
            add(ListEdit::Kind::Insert, at++, &next[j++]);
        } else {
            // The ids are equal here, so only the row's texts are compared; an unchanged row gives
            // no step but still moves the position on.
            if (shown[i].row != next[j].row) add(ListEdit::Kind::Change, at, &next[j]);
            ++i, ++j, ++at;
        }
    }
    return edits;
}

// Positions are not checked: the steps must come from a diff against these very rows and run in
// order, since each counts on the rows its predecessors left.
void applyListEdit(std::vector<ListedDevice>& rows, const ListEdit& edit) {
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(edit.first);
    switch (edit.kind) {
        case ListEdit::Kind::Remove:
            rows.erase(first, first + static_cast<std::ptrdiff_t>(edit.count));
            break;
        case ListEdit::Kind::Insert:
            rows.insert(first, edit.rows.begin(), edit.rows.end());
            break;
        case ListEdit::Kind::Change:
            std::copy(edit.rows.begin(), edit.rows.end(), first);
            break;
    }
}

std::string softwareVersionText(const UiTexts& texts) {
    return texts("softwarever") + ": " + kVersion;
}

std::string deviceNameText(const UiTexts& texts, const std::string& devicename) {
    return texts("devname") + ": " + devicename;
}

std::string deviceSNText(const std::string& sn) { return "SN: " + sn; }

std::string storagePathText(const UiTexts& texts, const std::string& path, bool changed) {
    return texts("storagepath") + (changed ? ":  " : ": ") + path;
}

RefreshView refreshView(const UiTexts& texts, const cloud::RelaySnapshot& relay,
                        const std::vector<std::shared_ptr<const longconn::Client>>& clients) {
    RefreshView view;
    view.newVersion = newVersionText(texts, relay);
    view.rows = listedDevices(texts, clients);
    view.softwareVersion = softwareVersionText(texts);
    view.deviceName = deviceNameText(texts, relay.devicename);
    // The plain numbers come from the same snapshot as the text made of them below, so the two
    // agree.
    view.used = relay.totalfilelen;
    view.total = relay.spaceSize;
    view.spaceInfo = spaceInfoText(texts, relay.totalfilelen, relay.spaceSize);
    view.status = statusView(texts, relay);
    return view;
}

// The site's address has to end in a slash, as nothing is put between it and the language.
std::string updatePageUrl(const Settings& settings, const std::string& lang) {
    return settings.productSite + lang + "/" + "darwin" + "-" + "amd64" + "-update-" + lang + "/";
}

bool isDecimalInteger(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // Tested after the sign is taken off, so a lone "+" or "-" is refused like an empty text.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::int64_t> storageSizeBytes(std::string_view text) {
    const std::string quoted = "parsing \"" + std::string(text) + "\": ";
    if (!isDecimalInteger(text)) return Status::Error(quoted + "invalid syntax");
    std::string_view digits = text;
    // from_chars reads a minus sign but not a plus. front() is allowed because the check above
    // refused empty texts.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Comparing before multiplying avoids signed overflow: the limit is 8589934591, as one GiB
    // more would make 2^63 bytes.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kGiB;
    if (ec != std::errc() || end != digits.data() + digits.size() || n > limit ||
        n < std::numeric_limits<std::int64_t>::min() / kGiB)
        return Status::Error(quoted + "value out of range");
    // 10 gives 10737418240. Zero and negative numbers pass too, so a caller that needs a positive
    // size must check for it.
    return n * kGiB;
}

}  // namespace orv::shell
