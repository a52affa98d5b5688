/*
 * Derives the device's identifier, token and SN, and keeps the identifier and the device tag
 * enciphered in the file at snfname_. GetMachineID takes the identifier from that file when it
 * exists and from the system source otherwise; GetToken digests it, and rc4_encryption and
 * rc4_decryption use the token as their key. Each GetMachineID call looks at the file again and so
 * picks up a rewritten one, while three one-entry memos under cacheLock_ spare repeated parsing,
 * digests and login ciphers. writeSnFile produces the format that parseSnFile reads.
 */
#include "cloud/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/md5.h"
#include "base/rc4.h"
#include "platform/platform.h"

namespace orv::cloud {

namespace {

std::string systemError(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::error_code(err, std::generic_category()).message();
}

// The whole file as raw bytes; false when it cannot be opened or read.
bool readAll(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

Identity::MachineIdSource defaultMachineIdSource() {
#if defined(__APPLE__)
    return &platform::systemMachineId;
#else
    // The identifier is asked for at every login check; the reader keeps it while its file
    // stays the same.
    return platform::MachineIdReader{};
#endif
}

}  // namespace

Identity::Identity(std::string snfname, const Settings& settings, RelayState& relay,
                   MachineIdSource machineId)
    : snfname_(std::move(snfname)),
      settings_(settings),
      relay_(relay),
      machineId_(machineId ? std::move(machineId) : defaultMachineIdSource()) {}

std::string Identity::identityKey() const { return md5Hex(settings_.passphrase); }

std::string Identity::rc4_hrpc_encryption(std::string_view text) const {
    return rc4(identityKey(), text);
}

std::string Identity::rc4_hrpc_decryption(std::string_view bytes) const {
    return rc4(identityKey(), bytes);
}

std::string Identity::produceSN(std::string_view machineId) const {
    return md5Hex(rc4_hrpc_encryption(machineId));
}

std::string Identity::GetSN() const { return produceSN(GetMachineID()); }

// Failures other than a missing file, such as a denied directory, count as present. GetMachineID
// then tries the file and, when it cannot read it, gives an empty identifier rather than the
// system's.
bool Identity::checkSN() const {
    struct stat st {};
    return ::stat(snfname_.c_str(), &st) == 0 || errno != ENOENT;
}

std::string Identity::systemMachineID() const { return machineId_(); }

Identity::StoredId Identity::parseSnFile(const std::string& bytes) const {
    {
        // The memo is matched on the pass phrase too, as the same bytes decipher differently under
        // another one. The lock is not held while deciphering, so two threads may at worst do the
        // same work twice.
        std::lock_guard lock(cacheLock_);
        if (lastFile_ && lastFile_->bytes == bytes && lastFile_->passphrase == settings_.passphrase)
            return lastFile_->parsed;
    }
    StoredId parsed;
    const std::string text = rc4_hrpc_decryption(bytes);
    const std::size_t first = text.find(',');
    if (first != std::string::npos) {
        // Only the second field is the identifier, as if the text were split at every comma.
        const std::size_t second = text.find(',', first + 1);
        parsed.valid = true;
        parsed.devicetag = text.substr(0, first);
        // For the plain text "tag7,abc,x", first is 4 and second is 8, so 3 characters from
        // position 5 give "abc". Without a second comma the identifier runs to the end.
        parsed.machineId = text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                              : second - first - 1);
    }
    std::lock_guard lock(cacheLock_);
    lastFile_ = SnFileMemo{bytes, settings_.passphrase, parsed};
    return parsed;
}

std::string Identity::GetMachineID() const {
    if (!checkSN()) return systemMachineID();
    std::string bytes;
    if (!readAll(snfname_, bytes)) return {};
    const StoredId stored = parseSnFile(bytes);
    if (!stored.valid) return {};
    // A successful read of the file also updates the relay state, so GetToken and GetSN refresh
    // devicename as a side effect.
    relay_.setDevicename(stored.devicetag);
    return stored.machineId;
}

std::string Identity::GetToken() const {
    std::string machineId = GetMachineID();
    {
        std::lock_guard lock(cacheLock_);
        if (lastToken_ && lastToken_->first == machineId) return lastToken_->second;
    }
    std::string token = md5Hex(machineId);
    std::lock_guard lock(cacheLock_);
    lastToken_.emplace(std::move(machineId), token);
    return token;
}

std::string Identity::rc4_encryption(std::string_view text) const {
    if (text.empty()) return {};
    // Called before cacheLock_ is taken, since GetToken locks the same non-recursive mutex. The
    // token is part of the memo's key, so a changed identifier never yields a cipher made under
    // the old one.
    std::string token = GetToken();
    {
        std::lock_guard lock(cacheLock_);
        if (lastLogin_ && lastLogin_->token == token && lastLogin_->text == text)
            return lastLogin_->cipher;
    }
    std::string cipher = base64Encode(rc4(token, text));
    std::lock_guard lock(cacheLock_);
    lastLogin_ = LoginMemo{std::move(token), std::string(text), cipher};
    return cipher;
}

std::string Identity::rc4_decryption(std::string_view bytes) const {
    return rc4(GetToken(), bytes);
}

Status Identity::writeSnFile(std::string_view devicetag, std::string_view machineId) const {
    std::string plain;
    plain.reserve(devicetag.size() + 1 + machineId.size());
    plain.append(devicetag).append(",").append(machineId);
    const std::string bytes = rc4_hrpc_encryption(plain);

    const int fd = ::open(snfname_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Status::Error(systemError("open", snfname_, errno));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO is reported for it. errno is saved before close,
        // which may overwrite it.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return Status::Error(systemError("write", snfname_, err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Status::Error(systemError("close", snfname_, errno));
    return Status::Ok();
}

}  // namespace orv::cloud
