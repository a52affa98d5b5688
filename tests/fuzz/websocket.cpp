// A long connection after its upgrade: the client sends the upgrade request of a logged-in
// phone, waits for the 101 and then sends frames made from the input, which go through the
// WebSocket stream into the session loop and the command handlers. Every text message the
// service sends must be a JSON object, and once the client has gone the phone is no longer
// listed as online.
//
// The input: a mode byte, then either (odd mode) the raw bytes the client sends, or (even
// mode) records that the harness turns into masked frames, as a phone sends them:
// [first byte of the frame: FIN, RSV, opcode][length: one byte, or 250 and two more bytes,
// big-endian][payload].

#include <nlohmann/json.hpp>

#include "service_world.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string upgradeRequest(const orv::fuzz::ServiceWorld& world) {
    return "GET /longconnect HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n"
           "User-Agent: orvapp;dev-1;2.3.0;android;14;Google;UGl4ZWwgOA==;en\r\n"
           "authuser: alice\r\nauthkey: " +
           world.proof("alice") +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string maskedFrames(orv::fuzz::Input& in) {
    std::string out;
    std::uint32_t key = 0x9e3779b9u;
    while (!in.empty()) {
        const std::uint8_t first = in.byte();
        std::size_t length = in.byte();
        if (length >= 250) length = (std::size_t{in.byte()} << 8) | in.byte();
        const std::string_view payload = in.take(length);
        out += static_cast<char>(first);
        const std::size_t n = payload.size();
        if (n < 126) {
            out += static_cast<char>(0x80 | n);
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(n >> 8);
            out += static_cast<char>(n & 0xff);
        }
        key = key * 1664525u + 1013904223u;
        const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                              static_cast<char>(key)};
        out.append(mask, 4);
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return out;
}

// The server's frames (never masked) after the 101: each whole text message must be a JSON
// object. A frame cut off by the close is left alone.
void checkServerFrames(std::string_view bytes) {
    std::string message;
    while (bytes.size() >= 2) {
        const auto b0 = static_cast<std::uint8_t>(bytes[0]);
        const auto b1 = static_cast<std::uint8_t>(bytes[1]);
        orv::fuzz::check((b1 & 0x80) == 0, "the service masks no frame");
        std::size_t at = 2;
        std::uint64_t n = b1 & 0x7f;
        if (n == 126) {
            if (bytes.size() < 4) return;
            n = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
            at = 4;
        } else if (n == 127) {
            if (bytes.size() < 10) return;
            n = 0;
            for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[i]);
            at = 10;
        }
        if (bytes.size() - at < n) return;
        const std::string_view payload = bytes.substr(at, n);
        const int opcode = b0 & 0x0f;
        if (opcode == 1 || opcode == 0) message.append(payload);
        if ((opcode == 1 || opcode == 0) && (b0 & 0x80)) {
            const auto parsed = nlohmann::json::parse(message, nullptr, false);
            orv::fuzz::check(parsed.is_object(), "every message of the service is a JSON object");
            message.clear();
        }
        bytes.remove_prefix(at + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orv::fuzz::ServiceWorld world("websocket");
    static const std::string upgrade = upgradeRequest(world);
    orv::fuzz::Input in(data, size);
    const bool raw = in.byte() & 1;
    const std::string frames = raw ? std::string(in.rest()) : maskedFrames(in);
    const std::string reply = world.connection(upgrade, kHeaderEnd, frames);
    if (std::getenv("ORV_FUZZ_SHOW")) std::cerr << reply << std::endl;
    orv::fuzz::check(reply.rfind("HTTP/1.1 101", 0) == 0, "a logged-in phone's upgrade is accepted");
    checkServerFrames(std::string_view(reply).substr(reply.find(kHeaderEnd) + kHeaderEnd.size()));
    world.checkWorld();
    return 0;
}
