#include "index/listing.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/replycodes.h"
#include "index/model.h"

namespace orv::index {
namespace {

// The smallest text above every text that begins with `prefix` (byte order); "" when there
// is none. Lets an index find the folder paths that begin with a prefix.
std::string prefixEnd(std::string prefix) {
    while (!prefix.empty()) {
        auto last = static_cast<unsigned char>(prefix.back());
        if (last < 0xff) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

// Bytes that the program's JSON writer writes as they are inside a text: printable ASCII
// other than the quote, the backslash and the three escaped HTML characters.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
    return plain;
}();

bool plainJsonText(std::string_view s) {
    for (char c : s)
        if (!kPlainByte[static_cast<unsigned char>(c)]) return false;
    return true;
}

void appendJsonText(std::string& out, std::string_view s) {
    if (plainJsonText(s)) {
        out += '"';
        out += s;
        out += '"';
    } else {
        out += toJsonText(nlohmann::json(s));
    }
}

// One entry as a JSON object of its columns, in the order given (the name order of a row).
// Listings write hundreds of thousands of these, so a member of plain texts is written in
// one step.
template <typename Columns, typename ValueOf>
void appendRowJson(std::string& out, const Columns& columns, ValueOf valueOf) {
    out += '{';
    bool first = true;
    for (const auto& column : columns) {
        const auto& [key, v] = column;
        const std::string_view name = key;
        const std::string_view value = valueOf(key, v);
        if (plainJsonText(name) && plainJsonText(value)) {
            const std::size_t at = out.size();
            out.resize(at + name.size() + value.size() + (first ? 5 : 6));
            char* p = out.data() + at;
            if (!first) *p++ = ',';
            *p++ = '"';
            p = std::copy(name.begin(), name.end(), p);
            *p++ = '"';
            *p++ = ':';
            *p++ = '"';
            p = std::copy(value.begin(), value.end(), p);
            *p = '"';
        } else {
            if (!first) out += ',';
            appendJsonText(out, name);
            out += ':';
            appendJsonText(out, value);
        }
        first = false;
    }
    out += '}';
}

// The one-folder listing gives files by the last element of their stored names.
bool cutsStoredNames(ListingKind kind, std::string_view ftype) {
    return kind == ListingKind::kNasFileV2 && ftype != kDirType;
}

bool isStoredNameColumn(std::string_view column) { return column == "fname" || column == "avatar"; }

// More than the text of an ordinary entry; below it the listing's text grows before a row.
constexpr std::size_t kRowRoom = 16 * 1024;

}  // namespace

Selection listingSelection(ListingKind kind, const ListingRequest& r) {
    // Own entries have the caller's source and shared ones "share"; the leading IN names both
    // for the index and leaves the selection itself as written after it.
    static constexpr const char* kOwnOrShared = "source IN (?1, 'share') AND ";
    switch (kind) {
        case ListingKind::kNasFile:
            // The whole tree is most of the index: its keys are found and ordered first, then
            // the entries read in that order, so that SQLite sorts keys rather than whole rows.
            if (r.parent == "root")
                return {"id IN (SELECT id FROM filebox WHERE " + std::string(kOwnOrShared) +
                            "((source = ?1 AND secret <= ?2) OR (source = 'share' AND delflag <> 3))) ORDER BY id",
                        {r.username, r.level}};
            return {std::string(kOwnOrShared) +
                        "((source = ?1 AND parent = ?3 AND secret <= ?2) OR (source = 'share' AND delflag <> 3)) "
                        "ORDER BY id",
                    {r.username, r.level, r.parent}};
        case ListingKind::kNasFileV2:
            return {std::string(kOwnOrShared) +
                        "parent = ?3 AND ((source = ?1 AND secret <= ?2 AND delflag <> 3) OR "
                        "(source = 'share' AND delflag <> 3)) ORDER BY id",
                    {r.username, r.level, r.parent}};
        case ListingKind::kNasDirs:
            return {std::string(kOwnOrShared) + "ftype = 'dir' AND secret <= ?2 AND delflag <> 3 ORDER BY id",
                    {r.username, r.level}};
        case ListingKind::kFilesAndSubdirs: {
            // The range only narrows the search; the prefix test decides.
            std::string range = "parent >= ?3 AND ";
            store::Values args{r.username, r.level, r.parent};
            if (std::string end = prefixEnd(r.parent); !end.empty()) {
                range += "parent < ?4 AND ";
                args.emplace_back(std::move(end));
            }
            return {std::string(kOwnOrShared) + range +
                        "substr(parent, 1, length(?3)) = ?3 AND secret <= ?2 AND delflag <> 3 ORDER BY id",
                    std::move(args)};
        }
        case ListingKind::kTrash:
            return {"source = ?1 AND delflag = 1 AND secret <= ?2 ORDER BY livetime DESC", {r.username, r.level}};
        case ListingKind::kShareLast:
            return {"source = 'share' AND creatime > ?1 AND ftype <> 'dir' ORDER BY id", {r.lasttime}};
    }
    return {"0", {}};
}

Result<std::vector<store::RowMap>> listEntries(store::Database& db, ListingKind kind, const ListingRequest& request) {
    const Selection s = listingSelection(kind, request);
    auto rows = db.queryDBRows(kFileTable, {}, 0, s.where, s.args);
    for (auto& row : rows.value()) {
        if (!cutsStoredNames(kind, rowText(row, "ftype"))) continue;
        for (const char* column : {"fname", "avatar"}) {
            auto it = row.find(column);
            if (it != row.end()) it->second = lastPathElement(it->second);
        }
    }
    return rows;
}

std::optional<std::size_t> appendEntriesJson(store::Database& db, ListingKind kind, const ListingRequest& request,
                                             std::string& out) {
    const Selection s = listingSelection(kind, request);
    const std::size_t start = out.size();
    std::size_t count = 0;
    std::string cut;
    out += '[';
    const Status read = db.forEachRow(kFileTable, {}, s.where, s.args, [&](const store::RowView& row) {
        // A long listing grows its text fourfold rather than twofold: each step copies the
        // text into fresh pages, and room not yet written costs no memory.
        if (out.capacity() - out.size() < kRowRoom) out.reserve(std::max(out.capacity(), kRowRoom) * 4);
        if (count++ > 0) out += ',';
        const bool cutNames = cutsStoredNames(kind, row.get("ftype").value_or(""));
        appendRowJson(out, row.columns(), [&](std::string_view key, std::string_view value) -> std::string_view {
            if (!cutNames || !isStoredNameColumn(key)) return value;
            cut = lastPathElement(value);
            return cut;
        });
    });
    if (!read.ok()) {
        out.resize(start);
        return std::nullopt;
    }
    out += ']';
    return count;
}

std::string lastPathElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == kPathSeparator) path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind(kPathSeparator);
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string rowsJson(std::vector<store::RowMap>&& rows) {
    std::string out = "[";
    bool firstRow = true;
    for (auto& row : rows) {
        if (!firstRow) out += ',';
        firstRow = false;
        appendRowJson(out, row, [](const std::string&, const std::string& value) -> const std::string& { return value; });
        store::RowMap().swap(row);  // gives its memory back as the text grows
    }
    out += ']';
    return out;
}

ListingReply listing(store::Database& db, ListingKind kind, const ListingRequest& request) {
    std::string files;
    // A failed query is answered as no entries, the listings' one failure reply; the access
    // layer has printed its error.
    const auto count = appendEntriesJson(db, kind, request, files);
    if (!count || *count == 0) return {code::kNotFound, msg::kNoFileFound, ""};
    return {code::kSuccess, msg::kSuccess, std::move(files)};
}

}  // namespace orv::index
