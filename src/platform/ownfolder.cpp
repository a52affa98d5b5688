#include "platform/ownfolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orv::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGroupLock = ".lock";  // held while folders are made or removed
constexpr const char* kOwnerLock = ".owner";  // held by the owner for its whole life

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens (or creates) the file and takes its lock; -1 when the lock is another's (without
// waiting) or the file cannot be opened.
int lockFile(const std::string& path, bool create, bool wait) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The group folder: ours alone, made when missing.
Status groupFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Status::Error(lastError("cannot make " + path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Status::Error(lastError("cannot examine " + path));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Status::Error(path + " is not a folder of this user's own");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return Status::Error(lastError("cannot restrict " + path));
    return Status::Ok();
}

// Removes every entry of the group folder but `keep` whose owner is gone; gives how many.
std::size_t removeStale(const fs::path& group, const fs::path& keep) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(group, ec)) {
        const fs::path path = entry.path();
        if (path.filename() == kGroupLock || path == keep) continue;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            // Made and locked in one step under the group lock: a folder whose lock can be
            // taken, or that has none, has no owner.
            const int fd = lockFile((path / kOwnerLock).string(), false, false);
            if (fd < 0 && errno != ENOENT) continue;
            fs::remove_all(path, ec);
            if (fd >= 0) ::close(fd);
        } else {
            fs::remove(path, ec);
        }
        ++removed;
    }
    return removed;
}

}  // namespace

Result<std::unique_ptr<OwnFolder>> OwnFolder::make(const std::string& parent, const std::string& group) {
    const std::string groupPath = (fs::path(parent) / (group + "-" + std::to_string(::getuid()))).string();
    if (Status s = groupFolder(groupPath); !s.ok()) return s;
    // Making one's folder and removing others' happen one process at a time.
    const int groupLock = lockFile(groupPath + "/" + kGroupLock, true, true);
    if (groupLock < 0) return Status::Error(lastError("cannot lock " + groupPath));
    std::string path = groupPath + "/XXXXXX";
    int ownerLock = -1;
    std::size_t removed = 0;
    if (::mkdtemp(path.data()) == nullptr) {
        path = lastError("cannot make a folder in " + groupPath);
    } else {
        ownerLock = lockFile(path + "/" + kOwnerLock, true, false);
        if (ownerLock < 0) {
            const std::string error = lastError("cannot lock " + path);
            std::error_code ec;
            fs::remove_all(path, ec);
            path = error;
        } else {
            removed = removeStale(groupPath, path);
        }
    }
    ::close(groupLock);
    if (ownerLock < 0) return Status::Error(path);
    return std::unique_ptr<OwnFolder>(new OwnFolder(std::move(path), ownerLock, removed));
}

OwnFolder::~OwnFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    ::close(lockFd_);
}

}  // namespace orv::platform
