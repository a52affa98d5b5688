#pragma once
// Request bodies as forms: URL-encoded and multipart/form-data. The multipart reader pulls
// the body through a reader function, so it works the same over a socket and in tests.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "web/context.h"
#include "web/url.h"

namespace orv::web {

// "type/subtype; k=v; k2="quoted"": type lower-cased, parameter names lower-cased.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};
std::optional<MediaType> parseMediaType(std::string_view text);

// Reduces a client-given file name to its last path element.
std::string baseName(std::string_view name);

struct FormLimits {
    std::size_t maxMemory = 32u << 20;         // file bytes held in memory, all parts together
    std::size_t maxValueBytes = 42u << 20;     // non-file values, all together
    std::size_t maxParts = 10000;
    std::size_t maxPartHeaderBytes = 64u << 10;
    std::size_t maxUrlEncodedBytes = 10u << 20;
    std::string tempDir;                       // "" for the system's temporary directory
};

// The parsed form of one request. Owns the temporary files of its parts and removes them
// when it goes away.
class FormData {
public:
    FormData() = default;
    FormData(const FormData&) = delete;
    FormData& operator=(const FormData&) = delete;
    FormData(FormData&& other) noexcept;
    FormData& operator=(FormData&& other) noexcept;
    ~FormData();

    QueryValues values;
    std::vector<UploadedFile> files;

    std::optional<std::string> value(std::string_view key) const { return findValue(values, key); }
    const UploadedFile* file(std::string_view field) const;

private:
    void removeTempFiles();
};

// Gives up to size bytes of the body, 0 at its end.
using BodyReader = std::function<asio::awaitable<Result<std::size_t>>(char*, std::size_t)>;

// Reads a multipart/form-data body with the given boundary into out. Fails on a malformed
// body, on a body that ends before the closing delimiter and when a limit is passed; what was
// read until then stays in out.
asio::awaitable<Status> readMultipartForm(const BodyReader& read, std::string boundary,
                                          const FormLimits& limits, FormData& out);

// Reads an application/x-www-form-urlencoded body into out.
asio::awaitable<Status> readUrlEncodedForm(const BodyReader& read, const FormLimits& limits,
                                           FormData& out);

}  // namespace orv::web
