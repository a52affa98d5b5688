/*
 * Runs the download handlers against real files and database rows and compares whole replies. A
 * test writes files into alice's folder, plants filebox rows that name them, and sends requests
 * with the row ids, either plainly as fid or inside a link value that joins a 16-byte proof and
 * the id. The cases cover offsets and ranges, the counting of shared copies, names that lead out
 * of the storage root, and links whose user comes from the query or from the headers. A row and
 * its file are planted separately, so a row without a file is easy to make.
 */
#include "api/download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "fixture.h"
#include "index/model.h"
#include "web/engine.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiWorld;
using Handler = asio::awaitable<void> (*)(web::Context&, ApiEnv&);

// Sixteen characters, exactly the length of the proof in a link value, so whatever follows them is
// the id text.
constexpr const char* kFiv = "0123456789abcdef";

// Creates the parent folders first, since an ofstream does not make them and would fail without a
// word.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Fills in the columns a test does not care about and returns the new row's id. emplace leaves a
// column that is already in the row alone, so a test can pass its own ftype, parent, delflag or
// secret.
std::int64_t plant(ApiWorld& w, store::ColumnMap row) {
    row.emplace("ftype", std::string("doc"));
    row.emplace("parent", std::string("Root"));
    row.emplace("delflag", std::int64_t{0});
    row.emplace("secret", std::int64_t{0});
    return w.db->insertDB("filebox", row).value();
}

// Drives the coroutine handler to its end, so the reply can be read from c as soon as this
// returns.
void run(ApiWorld& w, Handler h, web::FakeContext& c) {
    web::runHandler([&](web::Context& ctx) { return h(ctx, *w.env); }, c);
}

// The message is pasted in without escaping, so it has to be plain text without quotes or the
// characters <, > and &.
std::string envelopeOf(const char* code, const char* message) {
    return std::string(R"({"data":null,"errCode":")") + code + R"(","errMessage":")" + message + R"("})";
}

// Builds the value of f: proof and decimal id joined without a separator, then Base64. The reader
// can split them only because the proof has a fixed length.
std::string linkF(const std::string& proof, std::int64_t id) { return base64Encode(proof + std::to_string(id)); }

// Escapes just the three Base64 characters that a query would misread. A bare "+", for one, would
// arrive as a blank and change the decoded bytes.
std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out += c;
    }
    return out;
}

// Every test gets a new world, so row ids and counters start afresh and nothing carries over from
// one test to the next.
class DownloadTest : public ::testing::Test {
protected:
    fs::path aliceDir() { return fs::path(index::userFolder(w.root().string(), "alice")); }
    ApiWorld w;
};

TEST(LinkValues, ProofIdAndNumbers) {
    // This text has 15 bytes, one short of a proof, and is refused; the 16 bytes below pass with
    // an empty id text.
    EXPECT_FALSE(decodeLinkProof(base64Encode("fifteen bytes..")));
    auto exact = decodeLinkProof(base64Encode(kFiv));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->proof, kFiv);
    EXPECT_EQ(exact->idText, "");
    // Unpadded: the last incomplete group is lost, so "12" becomes "1".
    std::string unpadded = base64Encode(std::string(kFiv) + "123");
    // 16 + 3 = 19 bytes encode to 28 characters that end in "==". Without them 26 remain, of which
    // only 24 form whole groups; those give 18 bytes, the proof and "12".
    ASSERT_EQ(unpadded.back(), '=');
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(decodeLinkProof(unpadded)->idText, "12");

    // One leading sign is allowed and the whole text must be digits after it. No number at all, a
    // blank, a second sign or a value beyond 64 bits gives nullopt, which differs from a real 0.
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {{"12", 12}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"", std::nullopt}, {"1a", std::nullopt},
                 {" 1", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << c.text;
}

TEST_F(DownloadTest, OffsetDownload) {
    write(aliceDir() / "k.mb", "0123456789");
    write(aliceDir() / "empty.mb", "");
    const auto id = plant(w, {{"source", std::string("alice")}, {"owner", std::string("alice")},
                              {"fname", std::string("k.mb")}});
    const auto empty = plant(w, {{"source", std::string("alice")}, {"owner", std::string("alice")},
                                 {"fname", std::string("empty.mb")}});
    const auto missing = plant(w, {{"source", std::string("alice")}, {"owner", std::string("alice")},
                                   {"fname", std::string("gone.mb")}});
    // An offset equal to the file size is still valid and gives an empty body, while one byte more
    // is refused: 10 passes for the ten-byte file and 11 does not. "%2B4" arrives as "+4" and
    // means 4. A null length marks the replies that are error envelopes, for which the length
    // headers are not checked.
    struct Case {
        std::int64_t id;
        const char* offset;
        std::string body;
        const char* length;
    } cases[] = {
        {id, "0", "0123456789", "10"},
        {id, "4", "456789", "6"},
        {id, "10", "", "0"},
        {empty, "0", "", "0"},
        {id, "9", "9", "1"},
        {id, "%2B4", "456789", "6"},
        {id, "+4", "0123456789", "10"},  // a query text "+" is a blank
        // A text that is no decimal number counts as 0.
        {id, "abc", "0123456789", "10"},
        {id, "-", "0123456789", "10"},
        {id, "1x", "0123456789", "10"},
        {id, "0x4", "0123456789", "10"},
        {id, "99999999999999999999", "0123456789", "10"},
        {id, "11", envelopeOf("1001", "params is invalid"), nullptr},
        {id, "-1", envelopeOf("1001", "params is invalid"), nullptr},
        {id, "9223372036854775807", envelopeOf("1001", "params is invalid"), nullptr},
        {id, "-9223372036854775808", envelopeOf("1001", "params is invalid"), nullptr},
        {missing, "0", envelopeOf("1002", "file not found"), nullptr},
    };
    for (const auto& c : cases) {
        auto ctx = w.request("GET", "/fdownload?fid=" + std::to_string(c.id) + "&offset=" + c.offset);
        run(w, &FileDownloadv3, *ctx);
        // Errors are told apart by the envelope alone: the status is 200 and the content type
        // stays the same for them too.
        EXPECT_EQ(ctx->status(), 200) << c.offset;
        EXPECT_EQ(ctx->body(), c.body) << c.offset;
        EXPECT_EQ(ctx->responseHeader("Content-Type"), "application/octet-stream") << c.offset;
        EXPECT_EQ(ctx->responseHeader("X-User-Header"), "alice:dev-1");
        if (c.length) {
            EXPECT_EQ(ctx->responseHeader("Content-Length"), c.length) << c.offset;
            // Content-Length is what remains after the offset, Total-Length the whole file. At
            // offset 4 they are 6 and 10.
            EXPECT_EQ(ctx->responseHeader("Total-Length"), c.id == empty ? "0" : "10") << c.offset;
        }
    }
    // A read failure before any byte went out is still answered.
    auto ctx = w.request("GET", "/fdownload?fid=" + std::to_string(id) + "&offset=0");
    // The file exists and opens here; only the first read fails, which gives another message than
    // a missing file.
    ctx->failReadsAfter(0);
    run(w, &FileDownloadv3, *ctx);
    EXPECT_EQ(ctx->body(), envelopeOf("1002", "read file error"));
}

TEST_F(DownloadTest, ShareCopiesAreCountedWhateverTheReply) {
    write(aliceDir() / "k.mb", "0123456789");
    // The source value "share" marks the row as a shared copy. Only the first of the two copies
    // has a file on disk.
    const auto copy = plant(w, {{"source", std::string("share")}, {"owner", std::string("alice")},
                                {"sharecount", std::int64_t{5}}, {"fname", std::string("k.mb")}});
    const auto lost = plant(w, {{"source", std::string("share")}, {"owner", std::string("alice")},
                                {"sharecount", std::int64_t{5}}, {"fname", std::string("lost.mb")}});
    // Both ends of a range are included, so 2-4 gives three bytes.
    auto ranged = w.request("GET", "/fdown?fid=" + std::to_string(copy), "bob", {{"Range", "bytes=2-4"}});
    run(w, &FileDownloadv2, *ranged);
    EXPECT_EQ(ranged->status(), 206);
    EXPECT_EQ(ranged->body(), "234");
    auto missing = w.request("GET", "/fdown?fid=" + std::to_string(lost), "bob");
    run(w, &FileDownloadv2, *missing);
    EXPECT_EQ(missing->status(), 404);
    EXPECT_EQ(missing->body(), "404 page not found");
    // The partial reply and the 404 must each have raised the counter to 1 and left one sharedown
    // row with the downloading user and device, not the owner.
    for (auto id : {copy, lost}) {
        auto row = w.db->queryDBSingle("filebox", {"download"}, "id = ?", {id});
        EXPECT_EQ(row->at("download"), "1");
        auto rec = w.db->queryDBRows("sharedown", {}, 0, "fid = ?", {id});
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].at("username"), "bob");
        EXPECT_EQ(rec[0].at("devid"), "dev-1");
    }
}

TEST_F(DownloadTest, NoRouteReadsOutsideTheStorageRoot) {
    write(w.dir / "outside.txt", "secret");
    // The folder has to exist before the link can be put into it, as this test writes no file
    // there.
    fs::create_directories(aliceDir());
    fs::create_symlink(w.dir / "outside.txt", aliceDir() / "link.mb");
    const std::string outside = (w.dir / "outside.txt").string();
    // The names try an absolute path, a climb out of the folder, a symbolic link, and a path that
    // starts with alice's own folder and climbs out afterwards. A mere comparison of the path's
    // beginning would let that last one through.
    for (const std::string& name : {outside, std::string("../../outside.txt"), std::string("link.mb"),
                                    aliceDir().string() + "/../../outside.txt", std::string("/etc/passwd")}) {
        // The name goes into avatar as well, so that the thumbnail route meets it too, and fiv
        // matches the link, so that the link routes are not stopped by a wrong proof.
        const auto id = plant(w, {{"source", std::string("alice")}, {"owner", std::string("alice")},
                                  {"fname", name}, {"avatar", name}, {"fiv", std::string(kFiv)}});
        const std::string f = escaped(linkF(kFiv, id));
        const std::string u = escaped(base64Encode(testing::kUserAgent));
        const std::string a = escaped(w.proof("alice"));
        struct Route {
            Handler h;
            std::string target;
        } routes[] = {
            {&FileDownloadv2, "/fdown?fid=" + std::to_string(id)},
            {&ThumbnailDownload, "/tdown?fid=" + std::to_string(id)},
            {&FileDownloadv3, "/fdownload?offset=0&fid=" + std::to_string(id)},
            {&FileDownloadv5, "/filev5?f=" + f},
            {&FileDownloadv4, "/file?u=" + u + "&f=" + f + "&a=" + a},
        };
        for (const auto& r : routes) {
            auto c = w.request("GET", r.target);
            run(w, r.h, *c);
            EXPECT_EQ(c->body(), envelopeOf("1002", "file not found")) << name << " " << r.target;
        }
    }
    // Here the name comes from the request itself, and anything but a plain file name is refused
    // as a parameter. link.mb below is a plain name and passes that check, so it has to be stopped
    // at the file.
    for (const char* fname : {"..", "a/b", "."}) {
        auto c = w.request("GET", std::string("/filedownload?ftype=doc&fname=") + fname);
        run(w, &FileDownload, *c);
        EXPECT_EQ(c->body(), envelopeOf("1001", "params is invalid")) << fname;
    }
    auto c = w.request("GET", "/filedownload?ftype=doc&fname=link.mb");
    run(w, &FileDownload, *c);
    EXPECT_EQ(c->body(), envelopeOf("1002", "file not found"));
}

TEST_F(DownloadTest, LinkDownloads) {
    write(aliceDir() / "k.mb", "data");
    // Eleven filler rows give the real row id 12, the number that survives in the unpadded link
    // below.
    for (int i = 0; i < 11; ++i) plant(w, {{"source", std::string("bob")}});
    const auto id = plant(w, {{"source", std::string("alice")}, {"owner", std::string("alice")},
                              {"fname", std::string("k.mb")}, {"fiv", std::string(kFiv)},
                              {"title", std::string("holiday")}, {"extname", std::string(".jpg")}});
    const std::string u = escaped(base64Encode(testing::kUserAgent));
    // carol does not own the file; the proof in the link is what admits her.
    const std::string a = escaped(w.proof("carol"));
    // Unpadded, the torn last group (its "3") is lost and the id text 12 stays.
    ASSERT_EQ(id, 12);
    std::string unpadded = base64Encode(std::string(kFiv) + "123");
    while (unpadded.back() == '=') unpadded.pop_back();
    // The link cases fail alike with "file not found", whether one letter of the proof differs in
    // case, the id is missing or the value is too short. A missing a, or a u with seven fields,
    // gives "1000" instead, and the user is checked before the link: with the bad u, f=x is not
    // what gets reported.
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/file?u=" + u + "&a=" + a + "&f=" + escaped(linkF(kFiv, id)), "data"},
        {"/file?u=" + u + "&a=" + a + "&f=" + escaped(unpadded), "data"},
        {"/file?u=" + u + "&a=" + a + "&f=" + escaped(linkF("0123456789abcdeF", id)), envelopeOf("1002", "file not found")},
        {"/file?u=" + u + "&a=" + a + "&f=" + escaped(base64Encode(kFiv)), envelopeOf("1002", "file not found")},
        {"/file?u=" + u + "&a=" + a + "&f=" + escaped(base64Encode("short")), envelopeOf("1002", "file not found")},
        {"/file?u=" + u + "&f=" + escaped(linkF(kFiv, id)), envelopeOf("1000", "user is invalid")},
        {"/file?u=" + escaped(base64Encode("a;b;c;d;e;f;g")) + "&a=" + a + "&f=x", envelopeOf("1000", "user is invalid")},
        {"/file?u=" + u + "&a=" + a, envelopeOf("1001", "params is invalid")},
    };
    for (const auto& c : cases) {
        auto ctx = w.request("GET", c.target);
        run(w, &FileDownloadv4, *ctx);
        EXPECT_EQ(ctx->body(), c.body) << c.target;
        if (c.body == "data") {
            EXPECT_EQ(ctx->responseHeader("Content-Disposition"), "attachment; filename=holiday.jpg");
            // The request's own headers name alice, yet the reply names carol: this route takes
            // the user from the query and recovers the name from the proof in a.
            EXPECT_EQ(ctx->responseHeader("X-User-Header"), "carol:dev-1");
        }
    }
    // The proof admits the link with headers too; a wrong login is "1000", not "1003".
    auto v5 = w.request("GET", "/filev5?f=" + escaped(linkF(kFiv, id)), "bob");
    run(w, &FileDownloadv5, *v5);
    EXPECT_EQ(v5->body(), "data");
    auto badLogin = w.request("GET", "/filev5?f=" + escaped(linkF(kFiv, id)), "bob", {{"authkey", "x"}});
    run(w, &FileDownloadv5, *badLogin);
    EXPECT_EQ(badLogin->body(), envelopeOf("1000", "user is invalid"));

    // The proof in `a` never reaches the request log or the traffic rows.
    web::Engine engine;
    // No handler runs here; only the text that would be logged is looked at.
    web::FakeContext logged("GET", "/file?u=" + u + "&f=x&a=" + a);
    const std::string shown = engine.loggedTarget(logged);
    EXPECT_EQ(shown.find(a), std::string::npos) << shown;
    EXPECT_NE(shown.find("a=***"), std::string::npos) << shown;
}

}  // namespace
}  // namespace orv::api
