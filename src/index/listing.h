#pragma once
// The listings through which a phone reads the file index: one folder, the whole tree, every
// folder, everything below a folder, the trash and the share-space files added since a time.
// Each gives whole entries of the caller and of the share space, in one reply, without paging.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace orv::index {

enum class ListingKind {
    kNasFile,          // entries of a folder, or of the whole tree for "root", with every shared one
    kNasFileV2,        // one folder, stored names cut to their last element
    kNasDirs,          // every folder
    kFilesAndSubdirs,  // everything whose folder path begins with the given one
    kTrash,            // the caller's trash, latest trashed first
    kShareLast,        // share-space files created after a time
};

struct ListingRequest {
    std::string username;
    std::string parent;      // a folder path, compared as given
    std::int64_t level = 0;  // secret level: entries above it are left out
    std::string lasttime;    // compared with creatime as the database compares datetime values
};

// The condition (with its ordering) of a listing's one query on filebox and its values. The
// share space's source and the states are constants of the text; the request's values are
// always bound.
struct Selection {
    std::string where;
    store::Values args;
};
Selection listingSelection(ListingKind kind, const ListingRequest& request);

// The entries of a listing in its order; an error when the query fails.
Result<std::vector<store::RowMap>> listEntries(store::Database& db, ListingKind kind, const ListingRequest& request);

// The part after the last "/", trailing "/" removed first: "" gives "." and "/" stays "/".
std::string lastPathElement(std::string_view path);

// The rows as a JSON array of objects, written exactly as the program's JSON writer writes
// the same list, without building the whole list as a JSON value. Consumes the rows.
std::string rowsJson(std::vector<store::RowMap>&& rows);

// Appends the entries of a listing, in its order, to `out` as the JSON array that rowsJson
// would write for listEntries' rows, reading the rows as they come instead of holding them.
// The count of entries; none (and `out` as it was) when the query fails.
std::optional<std::size_t> appendEntriesJson(store::Database& db, ListingKind kind, const ListingRequest& request,
                                             std::string& out);

struct ListingReply {
    std::string code;
    std::string message;
    std::string files;  // the JSON array of the entries; "" when there is none
};
// A listing's reply: "0" with its entries, or "1002" "no file found".
ListingReply listing(store::Database& db, ListingKind kind, const ListingRequest& request);

}  // namespace orv::index
