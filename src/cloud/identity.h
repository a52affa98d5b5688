#pragma once
// The device's identity: machine identifier, device token, device SN, the identity file
// sn.ini and the two RC4 ciphers built on them.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/settings.h"
#include "base/status.h"
#include "cloud/relaystate.h"

namespace orv::cloud {

class Identity {
public:
    using MachineIdSource = std::function<std::string()>;

    // snfname: path of sn.ini. The device tag read from the file goes to relay.devicename.
    // machineId gives the system's machine identifier; the platform's by default.
    Identity(std::string snfname, const Settings& settings, RelayState& relay,
             MachineIdSource machineId = {});

    const std::string& snfname() const { return snfname_; }

    // The identity cipher: RC4 keyed with the MD5 text of the pass phrase, a fresh key stream
    // each call; enciphering and deciphering are the same, the output as long as the input.
    std::string rc4_hrpc_encryption(std::string_view text) const;
    std::string rc4_hrpc_decryption(std::string_view bytes) const;

    // The device SN of a machine identifier: MD5 text of the identity cipher over it.
    std::string produceSN(std::string_view machineId) const;
    // produceSN of GetMachineID().
    std::string GetSN() const;

    // True unless the file system reports that nothing exists at snfname.
    bool checkSN() const;

    // The identifier stored in sn.ini when the file exists (its device tag goes to
    // devicename), "" when it cannot be read or holds fewer than two fields; the system's
    // identifier when the file does not exist. Reads the file at every call.
    std::string GetMachineID() const;
    // The device token: MD5 text of GetMachineID().
    std::string GetToken() const;

    // The system's machine identifier, never the stored copy.
    std::string systemMachineID() const;

    // The login cipher, keyed with the device token: Base64 of RC4 over the text ("" for "").
    std::string rc4_encryption(std::string_view text) const;
    // Raw RC4 under the same key, no Base64 on either side.
    std::string rc4_decryption(std::string_view bytes) const;

    // Creates or truncates sn.ini (mode 0666) and writes the identity cipher of
    // "<devicetag>,<machineId>". The error names the failing step and the system's reason.
    Status writeSnFile(std::string_view devicetag, std::string_view machineId) const;

private:
    // What the file's bytes say under the pass phrase: tag and identifier when it has two fields.
    struct StoredId {
        bool valid = false;
        std::string devicetag;
        std::string machineId;
    };
    // The last bytes deciphered, so that a file read again unchanged is not deciphered again.
    struct SnFileMemo {
        std::string bytes;
        std::string passphrase;
        StoredId parsed;
    };

    // The last text enciphered for a login and its cipher, under that token.
    struct LoginMemo {
        std::string token;
        std::string text;
        std::string cipher;
    };

    std::string identityKey() const;
    StoredId parseSnFile(const std::string& bytes) const;

    std::string snfname_;
    const Settings& settings_;
    RelayState& relay_;
    MachineIdSource machineId_;
    // The login check asks for the token at every request: the file is read every time, but
    // the ciphers and the digest run again only when the file's bytes, the identifier or the
    // user name change.
    mutable std::mutex cacheLock_;
    mutable std::optional<SnFileMemo> lastFile_;
    mutable std::optional<std::pair<std::string, std::string>> lastToken_;  // identifier, token
    mutable std::optional<LoginMemo> lastLogin_;
};

}  // namespace orv::cloud
