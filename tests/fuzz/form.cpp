// The form readers: a Content-Type line, a seed for the read sizes, then the body. Read as
// multipart with the boundary the type names, or as URL-encoded, with small limits so that
// spilling parts to temporary files and the limits themselves come into play.

#include <filesystem>

#include "chopped_context.h"
#include "web/form.h"
#include "web/testing.h"

// Outside the extern "C" function: g++ gives coroutine lambdas inside one clashing names.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    fuzz::Input in(data, size);
    const std::string_view contentType = in.line();
    const std::uint8_t seed = in.byte();
    const std::string_view body = in.rest();

    fuzz::TempDir dir("form");
    web::FormLimits limits;
    limits.maxMemory = 256;
    limits.maxValueBytes = 4096;
    limits.maxParts = 16;
    limits.maxPartHeaderBytes = 512;
    limits.maxUrlEncodedBytes = 4096;
    limits.tempDir = dir.path().string();

    const auto media = web::parseMediaType(contentType);
    fuzz::ChoppedContext ctx(body, seed);
    const web::BodyReader read = [&](char* buf, std::size_t n) { return ctx.readBody(buf, n); };
    const bool multipart = media && media->type == "multipart/form-data";
    // Most inputs keep their file parts, as an upload does; some drop them, as other routes do.
    const web::FileParts files = seed % 4 == 0 ? web::FileParts::Drop : web::FileParts::Keep;
    std::string boundary;
    if (multipart && media->params.count("boundary")) boundary = media->params.at("boundary");
    {
        web::FormData form;
        web::runAwaitable([&]() -> asio::awaitable<void> {
            if (multipart) {
                (void)co_await web::readMultipartForm(read, boundary, limits, files, form);
            } else {
                (void)co_await web::readUrlEncodedForm(read, limits, form);
            }
        });
        fuzz::check(form.files.size() <= limits.maxParts, "no more parts than the limit");
        fuzz::check(files == web::FileParts::Keep || form.files.empty(), "dropped file parts are not kept");
        for (const auto& f : form.files) {
            fuzz::check(f.fileName == "/" || f.fileName.find('/') == std::string::npos, "file names are reduced to their last element");
            fuzz::check(f.tempPath.empty() || std::filesystem::exists(f.tempPath), "a spilled part has its file");
            fuzz::check(f.tempPath.empty() || f.data.empty(), "a part is in memory or on disk, not both");
        }
        web::FormData moved = std::move(form);
        (void)moved.value("fileinfo");
        (void)web::baseName(body.substr(0, 300));
    }
    fuzz::check(std::filesystem::is_empty(dir.path()), "the form removes its temporary files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOne(data, size); }
