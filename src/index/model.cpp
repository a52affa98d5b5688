/*
 * Turns path texts, row texts and clock readings into the values that the listings, folder
 * creation and sharing work with. Nothing here queries the database or keeps state. Paths are
 * plain text cut at "/" and never normalised, so empty parts survive splitting and joining.
 * Numbers, from requests or rows, go through one lenient parser that answers 0 for what it cannot
 * read.
 */
#include "index/model.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/md5.h"
#include "base/timetext.h"

namespace orv::index {

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find(kPathSeparator, start);
        if (slash == std::string_view::npos) {
            // The tail is added even when empty, so the result has one part more than the path has
            // separators and is never empty.
            parts.emplace_back(path.substr(start));
            return parts;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool boundedFolderPath(std::string_view path) {
    if (path.size() > kMaxFolderPathBytes) return false;
    const auto separators = static_cast<std::size_t>(std::count(path.begin(), path.end(), kPathSeparator));
    // Strictly less, because parts outnumber separators by one: 63 separators make 64 parts and
    // pass, 64 are refused.
    return separators < kMaxFolderPathParts;
}

std::string joinPath(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) out += kPathSeparator;
        out += parts[i];
    }
    return out;
}

std::string folderPath(std::string_view parent, std::string_view title) {
    std::string out(parent);
    out += kPathSeparator;
    out += title;
    return out;
}

bool isShareSpaceParent(std::string_view parent) {
    const auto parts = splitPath(parent);
    // Whole parts are compared, so "Root/Share/Trips" matches through "Root/Share" while
    // "Root/Shared" does not.
    const std::string prefix = parts.size() >= 2 ? joinPath(parts, 2) : std::string(parent);
    return std::find(std::begin(kShareSpacePrefixes), std::end(kShareSpacePrefixes), prefix) !=
           std::end(kShareSpacePrefixes);
}

std::int64_t parseLevel(std::string_view text) {
    // from_chars takes "-" but not "+"; a leading "+" is allowed too.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars succeeds on "12a" but stops at the "a", so the end must be checked too; overflow
    // is reported in ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

std::int64_t rowInt(const store::RowMap& row, const std::string& column) {
    const auto it = row.find(column);
    if (it == row.end()) return 0;
    return parseLevel(it->second);
}

std::string rowText(const store::RowMap& row, const std::string& column) {
    const auto it = row.find(column);
    return it == row.end() ? std::string() : it->second;
}

bool passesOwnership(const store::RowMap& row, std::string_view username) {
    const auto it = row.find("source");
    // An entry without a source belongs to nobody, even for an empty user name.
    if (it == row.end()) return false;
    return it->second == username || it->second == kShareSource;
}

bool storedInShareDir(const store::RowMap& row) {
    // A NULL sharecount reads as 0 and so counts as stored in the share directory.
    return rowText(row, "source") == kShareSource && rowInt(row, "sharecount") <= 0;
}

std::int64_t trashExpiry(const Clock& clock) { return unixSeconds(clock.now()) + kTrashSeconds; }

std::int64_t uploadPendingExpiry(const Clock& clock) {
    return unixSeconds(clock.now()) + kUploadPendingSeconds;
}

std::int64_t shareExpiry(const Clock& clock, std::int64_t days) {
    if (days <= 0) return days;
    const std::int64_t now = unixSeconds(clock.now());
    // A day count too large to add stays at the largest instant instead of overflowing.
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // Dividing keeps the test itself from overflowing. With now at 1,700,000,000, 30 days give
    // 1,702,592,000.
    if (days > (most - now) / kDaySeconds) return most;
    return now + days * kDaySeconds;
}

std::string userFolderName(std::string_view username) { return md5Hex(username); }

std::string userFolder(const std::string& storageRoot, std::string_view username) {
    return storageRoot + kPathSeparator + userFolderName(username);
}

std::string shareDir(const std::string& storageRoot) {
    return storageRoot + kPathSeparator + kShareDirName;
}

}  // namespace orv::index
