/*
 * Converts between integers and big-endian bytes and puts the length header before a payload.
 */
#include "relay/frame.h"

namespace orv::relay {

std::string IntToBytes(std::int64_t value, int width) {
    std::string out(static_cast<std::size_t>(width), '\0');
    auto u = static_cast<std::uint64_t>(value);
    // Fills from the last byte backwards; high bytes that do not fit the width are dropped.
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
        u >>= 8;
    }
    return out;
}

std::uint64_t bytesToIntU(std::string_view bytes) {
    std::uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    return v;
}

std::string buildMessage(std::string_view payload) {
    // A payload of 5 bytes gets the header 00 00 00 09.
    std::string frame = IntToBytes(static_cast<std::int64_t>(payload.size()) + 4, 4);
    frame.append(payload);
    return frame;
}

}  // namespace orv::relay
