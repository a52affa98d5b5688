/*
 * Reduces a peer's address text to the key its connections or requests can be counted under,
 * cutting IPv6 to its upper 64 bits.
 */
#include "web/addressgroup.h"

#include <boost/asio/ip/address.hpp>

namespace orv::web {

std::string addressGroup(std::string_view ip) {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(std::string(ip), ec);
    if (ec) return std::string(ip);
    if (address.is_v4()) return address.to_string();
    boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace orv::web
