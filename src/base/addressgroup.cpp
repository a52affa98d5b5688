#include "base/addressgroup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace orv {

std::string addressGroup(std::string_view ip) {
    const std::string text(ip);
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
    const std::uint8_t* b = a.s6_addr;
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    char buf[INET6_ADDRSTRLEN];
    if (mapped) return ::inet_ntop(AF_INET, b + 12, buf, sizeof buf) ? std::string(buf) : text;
    for (int i = 8; i < 16; ++i) a.s6_addr[i] = 0;
    if (!::inet_ntop(AF_INET6, &a, buf, sizeof buf)) return text;
    return std::string(buf) + "/64";
}

}  // namespace orv
