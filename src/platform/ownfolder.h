#pragma once
// A folder of this process's own for files that must not outlive it (the spill files of
// request bodies). All such folders of one user lie together in one folder under a parent
// (the temporary folder). Each owner holds a lock on a file in its folder for as long as it
// lives, which the system lets go however the process ends; the next process to make a folder
// there removes, with their content, the folders whose lock it can take, and only those, so a
// second instance never removes the files of a running one.

#include <cstddef>
#include <memory>
#include <string>

#include "base/status.h"

namespace orv::platform {

class OwnFolder {
public:
    // Makes a folder of its own in `<parent>/<group>-<user id>` (that folder made with access
    // for its owner alone, and refused when it is another user's or no plain folder), after
    // removing the folders there whose owners are gone.
    static Result<std::unique_ptr<OwnFolder>> make(const std::string& parent, const std::string& group);
    // Removes the folder with its content.
    ~OwnFolder();
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    const std::string& path() const { return path_; }
    // Folders of gone owners that were removed when this one was made.
    std::size_t removedStale() const { return removedStale_; }

private:
    OwnFolder(std::string path, int lockFd, std::size_t removedStale)
        : path_(std::move(path)), lockFd_(lockFd), removedStale_(removedStale) {}
    std::string path_;
    int lockFd_;
    std::size_t removedStale_;
};

}  // namespace orv::platform
