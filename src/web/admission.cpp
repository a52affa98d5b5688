#include "web/admission.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <tuple>

namespace orv::web {
namespace {

// Lower makes room first.
enum Class { kRefused, kStalled, kSilent, kProgressing, kRequesting };

Class classOf(const Standing& s, AdmissionClock::time_point now) {
    switch (s.progress) {
    case Progress::Refused:
        return kRefused;
    case Progress::Waiting:
        return kProgressing;
    case Progress::Requesting:
        return kRequesting;
    case Progress::Connected:
    case Progress::Handshaking:
    case Progress::Idle:
        break;
    }
    if (now - s.since > kProgressGrace) return kStalled;
    if (s.progress == Progress::Connected && now - s.since > kFirstByteGrace) return kSilent;
    return kProgressing;
}

}  // namespace

std::string addressKey(const std::string& ip) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(ip, ec);
    if (ec || !address.is_v6()) return ip;
    std::array<unsigned char, 16> bytes = address.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool yieldsBefore(const Standing& a, const Standing& b, AdmissionClock::time_point now) {
    const Class ca = classOf(a, now), cb = classOf(b, now);
    // Of one class: the address with the most places, then the longest without a step.
    return std::make_tuple(static_cast<int>(ca), b.share, a.since) <
           std::make_tuple(static_cast<int>(cb), a.share, b.since);
}

bool yieldsTo(const Standing& victim, const Standing& newcomer, AdmissionClock::time_point now) {
    const Class cv = classOf(victim, now);
    if (cv < kSilent) return true;
    // A swap that leaves the two addresses more even.
    if (victim.share > newcomer.share) return true;
    // Of two that sent nothing yet, the older goes unless its address holds fewer places; one
    // that sent its first bytes with its connect outranks both.
    const bool spoke = newcomer.progress != Progress::Connected;
    return cv == kSilent && (spoke || victim.share == newcomer.share);
}

}  // namespace orv::web
