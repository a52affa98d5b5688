#pragma once
// The pairing QR code that the phone app scans.

#include <string>

namespace orv::shell {

inline constexpr int kQrImageSize = 200;

// Writes the QR code (level L) of content as a 200 x 200 PNG "snqr.png" in exeDir and gives
// its path; an existing file is reused unchanged. "" when encoding or creating the file fails.
std::string getQRCode(const std::string& content, const std::string& exeDir);

}  // namespace orv::shell
