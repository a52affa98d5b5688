/*
 * Keeps header fields as an ordered list of pairs that is searched from the front, and copies an
 * uploaded form part to a file. Lookup, removal and replacement share one name comparison, so they
 * agree on which fields are the same.
 */
#include "web/context.h"

#include <cstdio>
#include <fstream>

namespace orv::web {
namespace {

// Folds only the ASCII letters A to Z, whatever the locale; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // The name is moved only after erase has used it. The new field goes to the end of the list,
    // not to the old one's place.
    erase(name);
    add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (sameName(n, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    for (const auto& f : fields_)
        if (sameName(f.first, name)) return true;
    return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields_)
        if (sameName(n, name)) out.push_back(v);
    return out;
}

// The target is truncated before the source is read, so a failed copy can leave an empty or
// partial file at path.
Status UploadedFile::saveTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Status::Error("cannot create " + path);
    if (tempPath.empty()) {
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    } else {
        std::ifstream in(tempPath, std::ios::binary);
        if (!in) return Status::Error("uploaded part is gone");
        std::string piece(64 * 1024, '\0');
        while (in) {
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            // The last, short read sets the stream's fail state but still delivers bytes, so
            // gcount decides the length: 100 KiB goes out as 65536 and then 36864 bytes.
            out.write(piece.data(), in.gcount());
        }
        if (in.bad()) return Status::Error("reading the uploaded part failed");
    }
    // Flushing first lets a late write error show up in the check below.
    out.flush();
    if (!out) return Status::Error("writing " + path + " failed");
    return Status::Ok();
}

}  // namespace orv::web
