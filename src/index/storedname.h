#pragma once
// Where the file of an entry lies. Every reader and remover of stored files goes through
// here, so that no stored name (some are chosen by the app) reaches a file outside the
// storage root.

#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace orv::index {

// A name that a request gives for a file inside a folder: no "/", neither "." nor "..", no
// NUL byte. The empty name passes; callers that need one test for it themselves.
bool isPlainName(std::string_view name);

// The path of a request's file name inside the user's folder, or inside the share directory
// when `inShareDir`; none when the name is not plain.
std::optional<std::string> requestFilePath(const std::string& storageRoot, std::string_view username,
                                           std::string_view name, bool inShareDir);

// The absolute path of a stored name (fname or avatar of an entry), or none ("not found"):
// - a bare name (no "/") lies in the owner's user folder, or in the share directory when
//   `inShareDir` (a share-space entry that copies nothing); "", "." and ".." name no file;
// - a full path must be absolute, hold no ".." part and, with the links of its existing
//   parts followed, lie strictly inside the owner's user folder, or inside the share
//   directory when `inShareDir`.
// The result is the path with links followed, so the file opened is the one checked.
// Nothing here tests that the file exists.
std::optional<std::string> resolveStoredName(std::string_view storedName, std::string_view owner,
                                             bool inShareDir, const std::string& storageRoot);

// The same for a column ("fname" or "avatar") of a filebox row, with its owner and whether it
// is stored in the share directory taken from the row.
std::optional<std::string> resolveEntryFile(const store::RowMap& row, const std::string& column,
                                            const std::string& storageRoot);

// True when `path`, with links of its existing parts followed, lies strictly inside `base`.
bool liesInside(const std::string& path, const std::string& base);

}  // namespace orv::index
