#pragma once
// Helpers shared by the fuzz targets: a check that stops the run loudly, a splitter of the
// fuzzer's bytes into fields, and a private temporary folder per input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace orv::fuzz {

// A property of the code under test that must hold for every input.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Takes the input apart front to back: whole lines as fields, single bytes as choices,
// the rest as the body.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    // Up to the next '\n' (dropped), or everything left when there is none.
    std::string_view line() {
        const std::size_t end = text_.find('\n');
        const std::string_view out = text_.substr(0, end);
        text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
        return out;
    }
    std::uint8_t byte() {
        if (text_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(text_.front());
        text_.remove_prefix(1);
        return b;
    }
    // The next n bytes, or fewer when the input ends first.
    std::string_view take(std::size_t n) {
        const std::string_view out = text_.substr(0, n);
        text_.remove_prefix(out.size());
        return out;
    }
    bool empty() const { return text_.empty(); }
    std::string_view rest() {
        const std::string_view out = text_;
        text_ = {};
        return out;
    }

private:
    std::string_view text_;
};

// Read sizes that vary from one read to the next, from 1 byte up to `largest`, repeatable
// for one seed.
class ReadSizes {
public:
    ReadSizes(std::uint32_t seed, std::size_t largest) : state_(seed * 2654435761u + 1), largest_(largest) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // Mostly small pieces, now and then a large one.
        const std::size_t cap = (state_ & 7) == 0 ? largest_ : 64;
        return 1 + state_ % cap;
    }

private:
    std::uint32_t state_;
    std::size_t largest_;
};

// A fresh folder for one input, removed with the object. In memory when /dev/shm exists.
class TempDir {
public:
    explicit TempDir(std::string_view tag) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        path_ = base / ("orv_fuzz_" + std::string(tag) + "_" + std::to_string(::getpid()));
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orv::fuzz
