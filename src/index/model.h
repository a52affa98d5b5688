#pragma once
// The file index: what the columns of a filebox entry hold, the folder tree spelled out in
// path texts, the share space, and where stored files lie on disk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/db.h"

namespace orv::index {

inline constexpr const char* kFileTable = "filebox";

// Kinds: a folder has this ftype; files carry the app's content type.
inline constexpr const char* kDirType = "dir";
inline constexpr const char* kDirExtname = ".dir";
// The content types that the per-user statistics count.
inline constexpr std::string_view kCountedTypes[] = {"doc", "video", "audio", "picture", "note", "account"};
// The type whose client-chosen avatar is always kept.
inline constexpr const char* kDocType = "doc";

// Icon names that stand in an avatar in place of a stored thumbnail.
inline constexpr const char* kFolderIcon = "folder.png";
inline constexpr const char* kShareFolderIcon = "sharefolder.png";
inline constexpr const char* kAudioIcon = "audio.png";
inline constexpr const char* kVideoIcon = "video.png";
inline constexpr const char* kImageIcon = "img.png";

// The version text of folders made without one from the app.
inline constexpr const char* kDefaultSfver = "1.0";

// Entry states, the values of delflag.
inline constexpr std::int64_t kLive = 0;
inline constexpr std::int64_t kInTrash = 1;
inline constexpr std::int64_t kUploadPending = 2;
inline constexpr std::int64_t kPurgePending = 3;

// Folder tree. Paths are parts joined by "/"; the first part is the top, which has no entry.
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kRootPart = "Root";

// The share space: source of its entries, the share root and the path below which it lies.
inline constexpr const char* kShareSource = "share";
inline constexpr const char* kShareRootTitle = "Share";
inline constexpr const char* kSharePath = "Root/Share";
// The spellings of the share space's path that folder creation accepts besides kSharePath.
inline constexpr std::string_view kShareSpacePrefixes[] = {"Root/Share", "根目录/公共空间", "根目錄/公共空間"};

// Expiry (livetime): Unix seconds, or kNoExpiry.
inline constexpr std::int64_t kNoExpiry = -1;
inline constexpr std::int64_t kUploadPendingSeconds = 604'800;  // seven days
inline constexpr std::int64_t kTrashSeconds = 2'592'000;        // thirty days
inline constexpr std::int64_t kDaySeconds = 86'400;

// Storage root layout: one flat folder per user, named by the MD5 text of the user name, and
// the share directory for files stored directly in the share space.
inline constexpr const char* kShareDirName = "share";
// Suffixes of generated stored names, each after a time key.
inline constexpr const char* kStoredFileSuffix = ".mb";
inline constexpr const char* kThumbnailSuffix = ".tb";
inline constexpr const char* kTransferSuffix = ".tmp";

// Splits at every "/", keeping empty parts: "a//b/" gives {"a", "", "b", ""}; "" gives {""}.
std::vector<std::string> splitPath(std::string_view path);
// The largest folder path a request may give ("parent" of uploads, folder creation, sharing
// and moves). A folder chain makes one entry per part and each entry stores its whole parent
// text, so work and database growth rise with the square of the path; these keep one request
// small while leaving room for any tree a phone shows.
inline constexpr std::size_t kMaxFolderPathParts = 64;
inline constexpr std::size_t kMaxFolderPathBytes = 4096;
// True when the path has at most kMaxFolderPathParts parts and kMaxFolderPathBytes bytes.
bool boundedFolderPath(std::string_view path);
// Joins the first `count` parts with "/".
std::string joinPath(const std::vector<std::string>& parts, std::size_t count);
// The folder path of a folder entry: its parent, "/" and its title.
std::string folderPath(std::string_view parent, std::string_view title);
// True when folder creation puts a folder with this parent into the share space: the first
// two parts (or the whole text when it has no "/") read as one of kShareSpacePrefixes.
bool isShareSpaceParent(std::string_view parent);

// A secret level from a request: an optional sign and decimal digits that fit 64 bits; any
// other text gives 0.
std::int64_t parseLevel(std::string_view text);
// A number column as text read as a decimal integer; anything else (absent, empty) gives 0.
std::int64_t rowInt(const store::RowMap& row, const std::string& column);
// The column's text, or "" when it is NULL.
std::string rowText(const store::RowMap& row, const std::string& column);

// Entries addressed by id on a caller's behalf count only when they are the caller's own or
// lie in the share space; another user's entry is treated as missing.
bool passesOwnership(const store::RowMap& row, std::string_view username);
// A share-space row whose stored names lie in the share directory rather than in a user
// folder: sharecount 0 (or less) means it copies no entry of a user's tree.
bool storedInShareDir(const store::RowMap& row);

// The expiry of entries moved to the trash, and of share copies kept for `days` days (a
// count of 0 or less is stored as it is).
std::int64_t trashExpiry(const Clock& clock);
std::int64_t uploadPendingExpiry(const Clock& clock);
std::int64_t shareExpiry(const Clock& clock, std::int64_t days);

// The user folder's name and its path below the storage root; the share directory's path.
std::string userFolderName(std::string_view username);
std::string userFolder(const std::string& storageRoot, std::string_view username);
std::string shareDir(const std::string& storageRoot);

}  // namespace orv::index
