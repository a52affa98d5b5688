#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace orv {
namespace {

using nlohmann::json;

void writeText(const std::string& s, std::string& out) {
    // nlohmann writes the quotes and the JSON escapes; the three HTML characters can only
    // appear literally, so they are replaced afterwards.
    const std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    for (char c : quoted) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
}

bool writeFloat(double d, std::string& out) {
    if (!std::isfinite(d))
        return false;
    // The shortest digits that read back as the same number; fixed notation in to_chars
    // would instead give every digit of a large whole number (18446744073709551616 rather
    // than 18446744073709552000), so the layout is done here.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    std::string digits(s.substr(0, e));
    if (digits.size() > 1)
        digits.erase(1, 1);  // the point after the first digit
    int exp = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);

    const double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1)
            out.append(".").append(digits, 1);
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
        return true;
    }
    const int point = exp + 1;  // digits before the point
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (point >= n) {
        out.append(digits).append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, point).append(".").append(digits, point);
    }
    return true;
}

bool write(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out += ',';
                first = false;
                writeText(it.key(), out);
                out += ':';
                if (!write(it.value(), out))
                    return false;
            }
            out += '}';
            return true;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& e : v) {
                if (!first)
                    out += ',';
                first = false;
                if (!write(e, out))
                    return false;
            }
            out += ']';
            return true;
        }
        case json::value_t::string:
            writeText(v.get_ref<const std::string&>(), out);
            return true;
        case json::value_t::number_float:
            return writeFloat(v.get<double>(), out);
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            out += v.dump();
            return true;
        case json::value_t::binary:
        case json::value_t::discarded:
            return false;
    }
    return false;
}

// Builds the value from the parser's events, numbers as floating ones, and refuses the
// level beyond kMaxJsonDepth. The open arrays and objects are a stack of pointers: each is
// the last member of the one below it, which gets no new member while it is open, so the
// pointers stay valid.
class BoundedBuilder final : public nlohmann::json_sax<json> {
public:
    explicit BoundedBuilder(json& root) : root_(root) {}

    bool null() override { return put(nullptr) != nullptr; }
    bool boolean(bool b) override { return put(b) != nullptr; }
    bool number_integer(number_integer_t n) override { return put(static_cast<double>(n)) != nullptr; }
    bool number_unsigned(number_unsigned_t n) override { return put(static_cast<double>(n)) != nullptr; }
    bool number_float(number_float_t d, const string_t&) override {
        return std::isfinite(d) && put(d) != nullptr;
    }
    bool string(string_t& s) override { return put(std::move(s)) != nullptr; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // The place of a new value: the root, the end of the open array or the pending key of the
    // open object (a repeated key keeps its last value).
    json* put(json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& member = top[key_];
        member = std::move(v);
        return &member;
    }
    bool open(json empty) {
        if (open_.size() >= kMaxJsonDepth) return false;
        open_.push_back(put(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    string_t key_;
};

}  // namespace

std::string toJsonText(const json& value) {
    std::string out;
    if (!write(value, out))
        return {};
    return out;
}

json parseJsonObject(std::string_view text) {
    // Text that does not begin with "{" is no object: refused before the parser, which would
    // build an error message for it (a node or phone may send millions of such texts).
    const std::size_t start = text.find_first_not_of(" \t\n\r", text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    if (start == std::string_view::npos || text[start] != '{') return json::object();
    json v;
    BoundedBuilder builder(v);
    if (!json::sax_parse(text.begin(), text.end(), &builder) || !v.is_object())
        return json::object();
    return v;
}

namespace {
std::int64_t clampToInt64(double whole) {
    constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
    if (std::isnan(whole)) return 0;
    if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (whole < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(whole);
}
}  // namespace

std::int64_t truncateToInt64(double value) { return clampToInt64(std::trunc(value)); }

std::int64_t roundHalfEvenToInt64(double value) {
    double down = std::floor(value);
    const double diff = value - down;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(down, 2.0) != 0.0)) down += 1.0;
    return clampToInt64(down);
}

}  // namespace orv
