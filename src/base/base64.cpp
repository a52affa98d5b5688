/*
 * Converts bytes to Base64 text and back, with one encoder and one decoder serving both alphabets.
 * The public functions pick the alphabet or its reverse table and say whether padding applies.
 * Decoding hands back the bytes together with a completeness flag, so the strict callers can
 * refuse a faulty text while the lenient one keeps what came before the fault.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace orv {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real values run from 0 to 63, so this marker cannot clash with one.
constexpr std::uint8_t kBad = 0xff;

using Table = std::array<std::uint8_t, 256>;

constexpr Table makeTable(std::string_view alphabet) {
    Table t{};
    // Without this fill, foreign characters would keep 0 and decode like 'A'.
    t.fill(kBad);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kUrlTable = makeTable(kUrl);

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
    };
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero: a lone "M" (0x4d) gives the values 19 and 16, so
        // "TQ", and "==" follows when padding.
        const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2)
            out += alphabet[v >> 6 & 63];
        if (pad)
            out.append(3 - rest, '=');
    }
    return out;
}

struct Decoded {
    std::string bytes;
    bool complete = false;  // the whole text was read without a fault
};

// Reads groups of four from the start until the first fault. With padding, a group may end
// in "=" or "==" and must then be the last; without it, only the final group may be short
// (two or three characters). Leftover bits of a short group are not checked.
Decoded decode(std::string_view in, const Table& table, bool padded) {
    Decoded d;
    d.bytes.reserve(in.size() / 4 * 3 + 2);
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t left = in.size() - i;
        std::uint32_t v[4] = {0, 0, 0, 0};
        std::size_t n = 0;  // characters of this group that carry data
        const std::size_t width = left < 4 ? left : 4;
        while (n < width && table[static_cast<unsigned char>(in[i + n])] != kBad) {
            v[n] = table[static_cast<unsigned char>(in[i + n])];
            ++n;
        }
        // One character carries six bits, too few for a byte.
        if (n < 2)
            return d;
        if (n < 4) {
            if (padded) {
                // "xx==" or "xxx=" only, and nothing after it.
                if (left < 4 ||
                    in.substr(i + n, 4 - n) != std::string_view("==").substr(0, 4 - n)) {
                    return d;
                }
            } else if (n != left) {
                // Stopping before the end of the text means a bad character, not a short last
                // group.
                return d;
            }
        }
        const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        d.bytes += static_cast<char>(bits >> 16 & 0xff);
        if (n >= 3)
            d.bytes += static_cast<char>(bits >> 8 & 0xff);
        if (n == 4)
            d.bytes += static_cast<char>(bits & 0xff);
        // A padded group also consumes its "=" signs. For "TQ==TQ==" i becomes 4 of 8, so the
        // result holds "M" but stays incomplete.
        i += padded ? 4 : n;
        if (n < 4) {
            d.complete = i == in.size();
            return d;
        }
    }
    d.complete = true;
    return d;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    return encode(bytes, kStd, true);
}

std::optional<std::string> base64Decode(std::string_view text) {
    Decoded d = decode(text, kStdTable, true);
    if (!d.complete)
        return std::nullopt;
    // A member is not moved implicitly on return, so without std::move the bytes would be copied.
    return std::move(d.bytes);
}

std::string base64UrlEncodeNoPad(std::string_view bytes) {
    return encode(bytes, kUrl, false);
}

std::optional<std::string> base64UrlDecodeNoPad(std::string_view text) {
    Decoded d = decode(text, kUrlTable, false);
    if (!d.complete)
        return std::nullopt;
    return std::move(d.bytes);
}

std::string base64DecodeLenient(std::string_view text) {
    return decode(text, kStdTable, true).bytes;
}

}  // namespace orv
