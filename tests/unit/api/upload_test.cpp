/*
 * Drives the upload, resumable upload, thumbnail, file-check and folder-creation handlers with
 * fake requests, then compares the reply, the database rows and the files on disk. A helper builds
 * the request, call runs the handler to its end and parses the JSON body, and outcome cuts that
 * down to a code and a message. State lives in an ApiWorld built inside the test, so a refusal can
 * be checked by counting rows from zero. In the filebox rows, delflag 2 marks a resumable entry
 * that still waits for data, 0 a live one and 3 one replaced by a newer version.
 */
#include "api/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/common.h"
#include "api/folders_api.h"
#include "api/pathlocks.h"
#include "api/resumable.h"
#include "api/thumbnail.h"
#include "base/base64.h"
#include "base/md5.h"
#include "base/timetext.h"
#include "index/model.h"
#include "fixture.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiWorld;
using Fn = asio::awaitable<void> (*)(web::Context&, ApiEnv&);

constexpr const char* kB = "XyZbOuNdArY42";
const std::string kMultipart = std::string("multipart/form-data; boundary=") + kB;

// The result is a whole body, one part followed by the closing delimiter, so two results cannot be
// joined into one form. The line break before the last delimiter belongs to the delimiter, which
// is why the stored file must equal data without it.
std::string filePart(const std::string& data, const std::string& field = "file", const std::string& name = "a.jpg") {
    return std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kB + "--\r\n";
}
// With no filename attribute the part is a plain field. That gives a form without a file, even
// when the field itself is called "file".
std::string fieldPart(const std::string& name, const std::string& value) {
    return std::string("--") + kB + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n--" + kB + "--\r\n";
}

// A file that cannot be opened reads as empty text, so comparing with non-empty bytes also proves
// that the file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The awaitable runs to its end before the reply is read. A body that is not JSON makes parse
// throw, which fails the test.
nlohmann::json call(ApiWorld& w, Fn fn, web::FakeContext& ctx) {
    web::runHandler([&](web::Context& c) { return fn(c, *w.env); }, ctx);
    return nlohmann::json::parse(ctx.body());
}

// Code and message of a reply, for compact comparisons.
std::pair<std::string, std::string> outcome(const nlohmann::json& reply) {
    // Both values must be JSON strings: get throws on a number, so a code sent as 0 instead of "0"
    // fails the test.
    return {reply["errCode"].get<std::string>(), reply["errMessage"].get<std::string>()};
}

fs::path userDir(ApiWorld& w, const std::string& user = "alice") { return w.root() / md5Hex(user); }

// The condition goes in as SQL text with no bound values. Its default matches every row, folder
// entries included, so a count of 0 means that not even a folder was made.
std::size_t entries(ApiWorld& w, const std::string& where = "1=1") {
    return w.db->queryDBRows("filebox", {"id"}, 0, where, {}).value().size();
}

// ---- upload in one request ----

std::unique_ptr<web::FakeContext> oneShot(ApiWorld& w, const std::string& fileinfo, const std::string& body,
                                          const std::string& contentType = kMultipart) {
    // The metadata travels in the fileinfo header, apart from the file, which is in the multipart
    // body.
    auto c = w.request("POST", "/uploadfile", "alice", {{"fileinfo", fileinfo}, {"Content-Type", contentType}});
    c->setBody(body);
    return c;
}

std::string info(const std::string& parent, const std::string& ftype = "picture", const std::string& avatar = "x.png",
                 const std::string& extra = "") {
    // The title is encoded here but parent goes in as given, so a caller that wants an encoded
    // path encodes it first. The text in extra lands just before the closing brace and must start
    // with its own comma. On storing, the fraction of fsize is dropped (1234.9 becomes 1234), and
    // the key that matches no column must not make the insert fail.
    return R"({"title":")" + base64Encode("Beach") + R"(","parent":")" + parent + R"(","ftype":")" + ftype +
           R"(","avatar":")" + avatar + R"(","fsize":1234.9,"secret":2,"extname":".jpg","nosuchcolumn":1)" + extra +
           "}";
}

TEST(FileUpload, SmallAndStreamedBodiesStoreTheFileAndOneLiveEntryWithItsFolderChain) {
    // The data of the second body alone is larger than kFormBodyLimit, so the same expectations
    // cover a small body and one that has to be streamed.
    for (const std::size_t size : {std::size_t{5}, std::size_t(kFormBodyLimit) + 1000}) {
        ApiWorld w;
        const std::string data(size, 'q');
        auto c = oneShot(w, info(base64Encode("Root/A/B")), filePart(data));
        const auto reply = call(w, &FileUpload, *c);
        ASSERT_EQ(outcome(reply), std::make_pair(std::string("0"), std::string("sucess"))) << c->body();
        const auto row = w.db->queryDBSingle("filebox", {}, "ftype = 'picture'", {}).value();
        ASSERT_TRUE(row);
        const std::string fname = row->at("fname");
        EXPECT_EQ(fname.size(), 32u + 3) << "time key and .mb";
        EXPECT_EQ(fname.substr(32), ".mb");
        // The name x.png is not one that a picture entry keeps, so the stored name's first 32
        // characters plus .tb take its place, and the reply tells the phone that name.
        EXPECT_EQ(row->at("avatar"), fname.substr(0, 32) + ".tb");
        EXPECT_EQ(reply["data"]["avatarname"], row->at("avatar"));
        EXPECT_EQ(row->at("title"), "Beach");
        EXPECT_EQ(row->at("parent"), "Root/A/B");
        EXPECT_EQ(row->at("fsize"), "1234");
        EXPECT_EQ(row->at("secret"), "2");
        EXPECT_EQ(row->at("delflag"), "0");
        EXPECT_EQ(row->at("livetime"), "-1");
        EXPECT_EQ(row->at("extname"), ".jpg");
        EXPECT_EQ(row->at("source"), "alice");
        // A column without a value is left out of the row map, so count and not a comparison shows
        // that a one-request upload records no device.
        EXPECT_FALSE(row->count("devid"));
        EXPECT_EQ(readFile(userDir(w) / fname), data);
        // The bytes pass through a .tmp file of the same key, which must be gone once the upload
        // has succeeded.
        EXPECT_FALSE(fs::exists(userDir(w) / (fname.substr(0, 32) + ".tmp")));
        // Root/A/B yields two folder entries, A in Root and B in Root/A. The folder takes over the
        // file's secret value of 2.
        EXPECT_EQ(entries(w, "ftype = 'dir' AND title = 'A' AND parent = 'Root' AND secret = 2"), 1u);
        EXPECT_EQ(entries(w, "ftype = 'dir' AND title = 'B' AND parent = 'Root/A'"), 1u);
    }
}

// An entry of type doc keeps a name that is no icon, while a picture keeps icon names only, though
// not just its own: video.png passes. The type is compared with case, so "Doc" does not get the
// doc treatment.
TEST(FileUpload, AvatarRule) {
    struct Case {
        const char* ftype;
        const char* avatar;
        bool kept;
    } cases[] = {{"video", "video.png", true}, {"picture", "img.png", true}, {"audio", "audio.png", true},
                 {"doc", "anything.pdf", true}, {"picture", "video.png", true}, {"picture", "mine.png", false},
                 {"Doc", "mine.png", false}};
    for (const auto& k : cases) EXPECT_EQ(keepsPhoneAvatar(k.ftype, k.avatar), k.kept) << k.ftype << k.avatar;
    EXPECT_EQ(thumbnailNameOf("x.mb"), "x.tb");
    // Only the part after the last dot is replaced, and a name without a dot gets the suffix
    // appended.
    EXPECT_EQ(thumbnailNameOf("a.b.jpg"), "a.b.tb");
    EXPECT_EQ(thumbnailNameOf("noext"), "noext.tb");
}

// Checks that every refusal leaves the user folder made but empty, no entry and one log row. A
// refusal that comes after the file was received therefore has to remove that file again.
TEST(FileUpload, RefusalsInTheirOrderAndWhatTheyLeave) {
    struct Case {
        const char* name;
        std::string fileinfo;
        std::string body;
        std::string contentType;
        bool chunked;
        std::string code;
        std::string message;
    };
    const std::string good = info("Root");
    // The last case gets furthest: its fileinfo holds all the required values, and only turning
    // the numeric fkey into a column value fails. Hence its code 1005, where the malformed
    // fileinfo cases before it give 1001.
    const Case cases[] = {
        {"no declared length", good, filePart("x"), kMultipart, true, "1006", "file length is error"},
        {"no blank before boundary", good, filePart("x"), std::string("multipart/form-data;boundary=") + kB, false,
         "1006", "Content-Type error, no boundary"},
        {"no file part", good, fieldPart("other", "v"), kMultipart, false, "1001",
         "multipart: no file in the form field \"file\""},
        {"fileinfo not json", "{bad", filePart("x"), kMultipart, false, "1001", "params is invalid"},
        {"avatar missing", R"({"title":"t","parent":"Root","ftype":"doc","fsize":1,"secret":0})", filePart("x"),
         kMultipart, false, "1001", "params is invalid"},
        {"fsize as text", R"({"title":"t","parent":"Root","ftype":"doc","avatar":"a","fsize":"1","secret":0})",
         filePart("x"), kMultipart, false, "1001", "params is invalid"},
        {"fkey as number", info("Root", "doc", "a", R"(,"fkey":5)"), filePart("x"), kMultipart, false, "1005",
         "unsupported value kind for column fkey"},
    };
    for (const auto& k : cases) {
        ApiWorld w;
        auto c = oneShot(w, k.fileinfo, k.body, k.contentType);
        // Setting the body again with true sends it without a declared length, which is refused
        // before the form is looked at.
        if (k.chunked) c->setBody(k.body, true);
        const auto reply = call(w, &FileUpload, *c);
        EXPECT_EQ(outcome(reply), std::make_pair(k.code, k.message)) << k.name;
        EXPECT_EQ(entries(w), 0u) << k.name;
        EXPECT_TRUE(fs::is_directory(userDir(w))) << k.name << ": the user folder is made first";
        EXPECT_TRUE(fs::is_empty(userDir(w))) << k.name << ": no stored file stays";
        // Refused requests are logged too, with one row for each request.
        EXPECT_EQ(w.db->queryDBRows("logger", {"id"}, 0, "action = 'FileUpload'", {}).value().size(), 1u) << k.name;
    }
    ApiWorld w;
    auto twoTypes = oneShot(w, good, filePart("x"));
    // This adds a second Content-Type to the one from oneShot. Both have the same valid value, so
    // it is the repetition that gets refused.
    twoTypes->setHeader("Content-Type", kMultipart);
    EXPECT_EQ(outcome(call(w, &FileUpload, *twoTypes)).second, "Content-Type is error");
    ApiWorld fresh;
    // The request also lacks fileinfo, content type and body, so code 1003 shows that the login is
    // checked ahead of them.
    auto badLogin = fresh.request("POST", "/uploadfile", "alice", {{"authkey", "nope"}});
    EXPECT_EQ(outcome(call(fresh, &FileUpload, *badLogin)).first, "1003");
    EXPECT_FALSE(fs::exists(userDir(fresh))) << "nothing is made before the login";
}

TEST(FileUpload, StreamedBodyWithoutClosingDelimiterFailsAndMakesNoEntry) {
    ApiWorld w;
    std::string body = filePart(std::string(kFormBodyLimit + 10, 'z'));
    // The closing delimiter is the 13 characters of the boundary plus 8 more: two line breaks and
    // twice two dashes. Taking off these 21 bytes leaves a body that ends with the last z, so the
    // data is complete and only its end mark is absent.
    body.resize(body.size() - std::strlen(kB) - 8);  // cut into the delimiter line
    auto c = oneShot(w, info("Root"), body);
    EXPECT_EQ(outcome(call(w, &FileUpload, *c)), std::make_pair(std::string("1007"), std::string("Recive file failed")));
    EXPECT_EQ(entries(w), 0u);
    // A partly received file may stay behind, but only under its .tmp name; a stored name here
    // would look like a finished upload. An empty folder passes as well.
    for (const auto& f : fs::directory_iterator(userDir(w))) EXPECT_EQ(f.path().extension(), ".tmp");
}

TEST(FileUpload, TwoUploadsInOneMillisecondGetTheirOwnStoredFiles) {
    ApiWorld w;  // its clock stands still
    for (const char* data : {"one", "two"}) {
        auto c = oneShot(w, info("Root"), filePart(data));
        ASSERT_EQ(outcome(call(w, &FileUpload, *c)).first, "0");
    }
    // The sort order rides along in the condition text. Without it, the rows could not be matched
    // to "one" and "two" by position.
    const auto rows = w.db->queryDBRows("filebox", {"fname"}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].at("fname"), rows[1].at("fname"));
    EXPECT_EQ(readFile(userDir(w) / rows[0].at("fname")), "one");
    EXPECT_EQ(readFile(userDir(w) / rows[1].at("fname")), "two");
}

TEST(FileUpload, LinkAtTheStoredNameIsNeverWrittenThrough) {
    ApiWorld w;  // its clock stands still, so the first stored name is known beforehand
    // A second key source on the same standing clock yields the same first key as the handler's
    // own. This holds only while nothing in this world has asked for a key before the upload.
    const std::string stored = TimeKeys(w.clock).key() + index::kStoredFileSuffix;
    const fs::path outside = w.dir / "outside.txt";
    std::ofstream(outside) << "not the phone's";
    fs::create_directories(userDir(w));
    fs::create_symlink(outside, userDir(w) / stored);
    auto c = oneShot(w, info("Root"), filePart("phone bytes"));
    // The save must fail on the existing name. Following the link would overwrite a file outside
    // the user folder, and replacing it would destroy something that the upload did not create.
    EXPECT_EQ(outcome(call(w, &FileUpload, *c)), std::make_pair(std::string("1002"), std::string("write file failed")));
    EXPECT_EQ(readFile(outside), "not the phone's");
    EXPECT_TRUE(fs::is_symlink(userDir(w) / stored)) << "a refused save removes nothing of what was there";
    EXPECT_EQ(entries(w, "ftype <> 'dir'"), 0u);
}

// ---- resumable upload ----

std::string formEscape(const std::string& text) {
    // Escapes each byte that is not a letter or digit as % and two hex digits, high half first. A
    // quote is 0x22 and becomes %22; a brace { is 0x7B and becomes %7B. This keeps &, = and +
    // inside the JSON from being read as form syntax.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes above 127: a negative char would be outside what isalnum
    // accepts and would index kHex out of range.
    for (unsigned char ch : text) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

// The handler is called directly, so fn alone decides which form of the request runs; the path
// stays the same for both.
nlohmann::json uploadReq(ApiWorld& w, Fn fn, const std::string& fileinfo, const std::string& user = "alice") {
    auto c = w.request("POST", "/uploadreqv2", user, {{"Content-Type", "application/x-www-form-urlencoded"}});
    c->setBody("fileinfo=" + formEscape(fileinfo));
    return call(w, fn, *c);
}

// The stored name and the entry id go in headers, and the body carries just the next piece of the
// file.
nlohmann::json dataReq(ApiWorld& w, const std::string& fname, const std::string& fid, const std::string& data,
                       const std::string& user = "alice") {
    auto c = w.request("POST", "/uploadprocess", user, {{"fname", fname}, {"fid", fid}, {"Content-Type", kMultipart}});
    c->setBody(filePart(data));
    return call(w, &FileUploadProcess, *c);
}

TEST(ResumableUpload, PendingEntryGrowsByDataRequestsAndBecomesLive) {
    ApiWorld w;
    const std::string fi =
        R"({"dstfname":"","parent":"Root/Trips","ftype":"picture","avatar":"p.png","secret":1,"fsize":10,"synced":1,"title":"t","extname":".jpg","fid":9})";
    // An empty dstfname makes the server choose the name, a 32-character key plus .mb, which the
    // client has to send back with its data.
    const auto first = uploadReq(w, &FileUploadReqV2, fi);
    ASSERT_EQ(outcome(first).first, "0") << first;
    const std::string name = first["data"]["fname"];
    EXPECT_EQ(name.substr(32), ".mb");
    ASSERT_TRUE(first["data"]["fid"].is_number());
    EXPECT_EQ(first["data"]["uploadsize"], 0);
    const std::string fid = std::to_string(first["data"]["fid"].get<std::int64_t>());
    const auto row = w.db->queryDBSingle("filebox", {}, "id = ?", {fid}).value();
    EXPECT_EQ(row->at("delflag"), "2");
    // A pending entry expires 604,800 seconds after its creation, which is 7 times 86,400, or
    // seven days.
    EXPECT_EQ(row->at("livetime"), std::to_string(unixSeconds(w.clock.now()) + 604'800));
    EXPECT_EQ(row->at("devid"), "dev-1");
    EXPECT_EQ(row->at("synced"), "1");
    EXPECT_EQ(row->at("avatar"), name.substr(0, 32) + ".tb");
    EXPECT_EQ(entries(w, "ftype = 'dir' AND title = 'Trips' AND synced = 1 AND devid = 'dev-1'"), 1u);

    EXPECT_EQ(outcome(dataReq(w, name, fid, "hello ")).first, "0");
    // Asking again with the stored name reports the bytes on disk; the id comes as text.
    const auto again = uploadReq(w, &FileUploadReqV2, R"({"dstfname":")" + name +
                                                           R"(","parent":"Root/Trips","ftype":"picture","avatar":"p.png","secret":1})");
    EXPECT_EQ(again["data"]["fid"], fid);
    EXPECT_EQ(again["data"]["uploadsize"], 6);
    // The pieces are appended, so 6 and 5 bytes make 11. The declared fsize was 10, which shows
    // that completing the entry does not depend on the two agreeing.
    const auto done = dataReq(w, name, fid, "world");
    ASSERT_EQ(outcome(done).first, "0");
    EXPECT_EQ(done["data"]["avatarname"], name.substr(0, 32) + ".tb");
    EXPECT_EQ(done["data"]["createtime"], "2024-05-23 10:00:00");
    EXPECT_EQ(readFile(userDir(w) / name), "hello world");
    EXPECT_EQ(w.db->queryDBSingle("filebox", {"delflag", "livetime"}, "id = ?", {fid}).value()->at("delflag"), "0");
}

TEST(ResumableUpload, OlderFormStoresFullPathsAndFinishCompletesWithoutData) {
    ApiWorld w;
    const auto r = uploadReq(w, &FileUploadReq,
                             R"({"dstfname":"clip.mov","parent":"Root","ftype":"video","avatar":"v.png","secret":0,"fsize":3})");
    ASSERT_EQ(outcome(r).first, "0") << r;
    const auto row = w.db->queryDBSingle("filebox", {}, "1=1", {}).value();
    // This form stores absolute paths in fname and avatar, where FileUploadReqV2 stores bare
    // names. Code that reads the rows must cope with both.
    EXPECT_EQ(row->at("fname"), (userDir(w) / "clip.mov").string());
    EXPECT_EQ(row->at("avatar"), (userDir(w) / "clip.tb").string());
    EXPECT_FALSE(row->count("synced"));
    const auto again = uploadReq(w, &FileUploadReq,
                                 R"({"dstfname":"clip.mov","parent":"Root","ftype":"video","avatar":"v.png","secret":0})");
    // Asking again with the same name finds the existing entry instead of adding another, and its
    // id comes back as text.
    EXPECT_EQ(again["data"]["fid"], row->at("id"));

    auto finish = w.request("POST", "/uploadfinished", "alice", {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The id alone completes the entry. No data was sent for it, although its fsize says 3.
    finish->setBody("fid=" + row->at("id"));
    const auto done = call(w, &FileUploadFinished, *finish);
    EXPECT_EQ(outcome(done).first, "0");
    EXPECT_EQ(w.db->queryDBSingle("filebox", {"delflag"}, "1=1", {}).value()->at("delflag"), "0");
    // FileUploadReq does not take synced at all, not even as a number, whereas FileUploadReqV2
    // stores it.
    EXPECT_EQ(outcome(uploadReq(w, &FileUploadReq,
                                R"({"dstfname":"s.mov","parent":"Root","ftype":"video","avatar":"v","secret":0,"fsize":3,"synced":1})")),
              std::make_pair(std::string("1005"), std::string("unsupported value kind for column synced")));
}

TEST(ResumableUpload, RequestRefusals) {
    // The position of the rows matters: cases[5], with the folder Root/New and no fsize, is sent
    // once more after the loop. A new case belongs behind it. The last row shows that a null
    // synced is accepted, while true is not.
    struct Case {
        const char* fileinfo;
        const char* code;
        const char* message;
    } cases[] = {
        {R"({"dstfname":"../x","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1})", "1001", "params is invalid"},
        {R"({"dstfname":"a/b","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1})", "1001", "params is invalid"},
        {R"({"dstfname":"..","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1})", "1001", "params is invalid"},
        {R"({"dstfname":"x","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1,"synced":true})", "1001", "params is invalid"},
        {R"({"dstfname":"x","parent":"Root","ftype":"doc","avatar":"a","secret":"0","fsize":1})", "1001", "params is invalid"},
        {R"({"dstfname":"x","parent":"Root/New","ftype":"doc","avatar":"a","secret":0})", "1001", "params is invalid"},
        {R"({"dstfname":"x","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1,"synced":null})", "0", "sucess"},
    };
    for (const auto& k : cases) {
        ApiWorld w;
        EXPECT_EQ(outcome(uploadReq(w, &FileUploadReqV2, k.fileinfo)), std::make_pair(std::string(k.code), std::string(k.message)))
            << k.fileinfo;
    }
    ApiWorld w;
    EXPECT_EQ(entries(w), 0u);
    // Without fsize a new entry cannot be made, but the folder chain already stands.
    (void)uploadReq(w, &FileUploadReqV2, cases[5].fileinfo);
    // The folder chain is made before the absent fsize is noticed, and the refusal does not undo
    // it.
    EXPECT_EQ(entries(w, "ftype = 'dir' AND title = 'New'"), 1u);
    auto empty = w.request("POST", "/uploadreqv2");
    EXPECT_EQ(outcome(call(w, &FileUploadReqV2, *empty)).second, "params is invalid");
}

TEST(ResumableUpload, DataRequestRefusalsAndOwnership) {
    ApiWorld w;
    const auto mine = uploadReq(w, &FileUploadReqV2,
                                R"({"dstfname":"f.bin","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1})", "bob");
    const std::string bobsId = std::to_string(mine["data"]["fid"].get<std::int64_t>());
    // Alice has no user folder yet: the open error comes back.
    const auto noFolder = dataReq(w, "f.bin", bobsId, "x");
    // Here the message is the system's own text for the failed open, so the test looks for a part
    // of it only.
    EXPECT_EQ(noFolder["errCode"], "1007");
    EXPECT_NE(noFolder["errMessage"].get<std::string>().find("No such file or directory"), std::string::npos);
    fs::create_directories(userDir(w));
    // Another user's entry counts as none; the bytes stay in alice's own file.
    EXPECT_EQ(outcome(dataReq(w, "f.bin", bobsId, "abc")), std::make_pair(std::string("1004"), std::string(" no file record")));
    // The bytes are written before the entry is looked up, so a refusal with 1004 still leaves
    // them in the caller's folder. Bob's entry stays pending.
    EXPECT_EQ(readFile(userDir(w) / "f.bin"), "abc");
    EXPECT_EQ(w.db->queryDBSingle("filebox", {"delflag"}, "id = ?", {bobsId}).value()->at("delflag"), "2");
    for (const char* bad : {"../f.bin", "a/b", "..", "."}) {
        EXPECT_EQ(outcome(dataReq(w, bad, bobsId, "x")).first, "1001") << bad;
    }
    // From alice's folder, ../f.bin would land exactly here, in the storage root.
    EXPECT_FALSE(fs::exists(w.root() / "f.bin"));
    auto cut = w.request("POST", "/uploadprocess", "bob", {{"fname", "f.bin"}, {"fid", bobsId}, {"Content-Type", kMultipart}});
    // The delimiter line and the Content-Disposition line take 80 bytes with their line breaks, so
    // a cut at 90 falls inside "Content-Type" and the data never starts. The entry must not go
    // live from such a body.
    cut->setBody(filePart("data").substr(0, 90));
    EXPECT_EQ(outcome(call(w, &FileUploadProcess, *cut)), std::make_pair(std::string("1007"), std::string("Recive file failed")));
    EXPECT_EQ(w.db->queryDBSingle("filebox", {"delflag"}, "id = ?", {bobsId}).value()->at("delflag"), "2");
}

// An older version is an entry of the same owner with equal title, extname and parent. One
// completion retires one of them, the first, so old1 goes to 3 while old2 keeps its 2. Bob's equal
// entry shows that the match stays within the user.
TEST(ResumableUpload, CompletingASyncedEntryRetiresTheFirstOlderVersionOnly) {
    ApiWorld w;
    auto add = [&](const std::string& fname, const std::string& owner, std::int64_t synced) {
        return w.db->insertDB("filebox", {{"ftype", "doc"}, {"title", "r"}, {"extname", ".txt"}, {"parent", "Root"},
                                          {"owner", owner}, {"source", owner}, {"fname", fname}, {"delflag", 2},
                                          {"synced", synced}}).value();
    };
    const auto old1 = add("old1", "alice", 0);
    const auto old2 = add("old2", "alice", 0);
    const auto bobs = add("bob1", "bob", 0);
    const auto fresh = add("new.bin", "alice", 1);
    fs::create_directories(userDir(w));
    ASSERT_EQ(outcome(dataReq(w, "new.bin", std::to_string(fresh), "v2")).first, "0");
    auto flag = [&](std::int64_t id) {
        return w.db->queryDBSingle("filebox", {"delflag"}, "id = ?", {id}).value()->at("delflag");
    };
    EXPECT_EQ(flag(old1), "3");
    EXPECT_EQ(flag(old2), "2");
    EXPECT_EQ(flag(bobs), "2");
    EXPECT_EQ(flag(fresh), "0");
}

TEST(ResumableUpload, SupersedingRetiresOnlyTheCallersOwnEntries) {
    ApiWorld w;
    auto add = [&](const std::string& source, const std::string& owner, const std::string& title,
                   const std::string& fname, std::int64_t synced) {
        return w.db->insertDB("filebox", {{"ftype", "doc"}, {"title", title}, {"extname", ".pdf"},
                                          {"parent", "Root"}, {"owner", owner}, {"source", source},
                                          {"fname", fname}, {"delflag", 0}, {"synced", synced}}).value();
    };
    auto flag = [&](std::int64_t id) {
        return w.db->queryDBSingle("filebox", {"delflag"}, "id = ?", {id}).value()->at("delflag");
    };
    fs::create_directories(userDir(w));

    // A share copy of bob's, given the title and place of bob's private file and marked synced.
    const auto bobsSecret = add("bob", "bob", "secret", "s.mb", 0);
    const auto copy = add("share", "bob", "secret", "b.mb", 1);
    ASSERT_EQ(outcome(dataReq(w, "mine.bin", std::to_string(copy), "x")).first, "0");
    EXPECT_EQ(flag(bobsSecret), "0");
    EXPECT_EQ(flag(copy), "0");

    // Alice's own new version retires her older one, not the share copy that stands for it.
    const auto aliceCopy = add("share", "alice", "notes", "a0.mb", 0);
    const auto aliceOld = add("alice", "alice", "notes", "a1.mb", 0);
    const auto fresh = add("alice", "alice", "notes", "a2.mb", 1);
    ASSERT_EQ(outcome(dataReq(w, "a2.mb", std::to_string(fresh), "v2")).first, "0");
    EXPECT_EQ(flag(aliceCopy), "0");
    EXPECT_EQ(flag(aliceOld), "3");
}

TEST(PathLocksTest, SecondHolderWaitsForTheFirst) {
    PathLocks locks;
    std::vector<std::string> order;
    asio::io_context ioc;
    // The strings are taken by value because the coroutine goes on after the co_spawn statement
    // has ended; references to its temporaries would dangle. The lambda itself must also live
    // until run returns.
    auto holder = [&](std::string who, std::string key) -> asio::awaitable<void> {
        // The lock is held through turn until the coroutine ends, so it is released only after the
        // "-" step has been recorded.
        auto turn = co_await locks.lock(key);
        order.push_back(who + "+");
        // Waiting on a timer gives the single thread back to the others, so c can start while a
        // still holds its file.
        asio::steady_timer t(ioc, std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        order.push_back(who + "-");
    };
    asio::co_spawn(ioc, holder("a", "/f"), asio::detached);
    asio::co_spawn(ioc, holder("b", "/f"), asio::detached);
    asio::co_spawn(ioc, holder("c", "/other"), asio::detached);
    ioc.run();
    // A step that is absent gives the size of the list as its position. The check for six steps
    // comes first so that such a value cannot pass as a late step.
    auto at = [&](const char* step) { return std::find(order.begin(), order.end(), step) - order.begin(); };
    ASSERT_EQ(order.size(), 6u);
    EXPECT_LT(at("a-"), at("b+")) << "the same file waits for its holder";
    EXPECT_LT(at("c+"), at("a-")) << "another file does not wait";
    EXPECT_FALSE(locks.held("/f"));
}

// ---- thumbnails, file check, folder creation ----

nlohmann::json thumb(ApiWorld& w, const std::string& body, const std::string& user = "alice",
                     const std::map<std::string, std::string>& headers = {}) {
    auto h = headers;
    // emplace leaves an existing key alone, so a Content-Type given by the test wins over this
    // default.
    h.emplace("Content-Type", kMultipart);
    auto c = w.request("POST", "/uploadthumnail", user, h);
    c->setBody(body);
    return call(w, &ThumbnailUpload, *c);
}

TEST(Thumbnail, StoredUnderItsLastNameElementAndNeverReplaced) {
    ApiWorld w;
    EXPECT_EQ(outcome(thumb(w, fieldPart("file", "no file"))).first, "1001");
    EXPECT_FALSE(fs::exists(userDir(w))) << "no folder for a refused upload";
    // The body has no file here either, so 1003 instead of 1001 shows that the login is checked
    // first.
    EXPECT_EQ(outcome(thumb(w, fieldPart("x", "y"), "alice", {{"authkey", "bad"}})).first, "1003");

    // Only the last element of the sent name counts: ../../etc/t.tb is stored as t.tb in the user
    // folder. A name that ends in a dot element has no usable last element and gets 1004.
    EXPECT_EQ(outcome(thumb(w, filePart("T1", "file", "../../etc/t.tb"))).first, "0");
    EXPECT_EQ(readFile(userDir(w) / "t.tb"), "T1");
    EXPECT_EQ(outcome(thumb(w, filePart("T2", "file", "t.tb"))), std::make_pair(std::string("1004"), std::string("file is existed")));
    EXPECT_EQ(readFile(userDir(w) / "t.tb"), "T1");
    for (const char* name : {"..", "a/..", "."})
        EXPECT_EQ(outcome(thumb(w, filePart("T3", "file", name))).first, "1004") << name;
    // The storage root holds alice's folder and nothing else, so none of the names reached outside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.root()), fs::directory_iterator()), 1);
}

TEST(Thumbnail, FileCheckOrderAndAnswers) {
    ApiWorld w;
    auto check = [&](const std::string& body, const std::map<std::string, std::string>& h = {}) {
        auto hh = h;
        hh.emplace("Content-Type", "application/x-www-form-urlencoded");
        auto c = w.request("POST", "/checkfile", "alice", hh);
        c->setBody(body);
        return outcome(call(w, &CheckFile, *c));
    };
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(check("filename=x"), P("0", "nonexistent"));
    EXPECT_FALSE(fs::exists(userDir(w)));
    // The bad login goes unnoticed because the name is checked first. The escape %2F is decoded
    // before that check, so a/b is refused.
    EXPECT_EQ(check("filename=a%2Fb", {{"authkey", "bad"}}), P("1001", "params is invalid"));
    EXPECT_EQ(check("", {{"authkey", "bad"}}), P("1001", "params is invalid"));
    EXPECT_EQ(check("filename=..", {}), P("1001", "params is invalid"));
    EXPECT_EQ(check("filename=x", {{"authkey", "bad"}}), P("1003", "auth failed"));
    fs::create_directories(userDir(w) / "sub");
    std::ofstream(userDir(w) / "x") << "1";
    EXPECT_EQ(check("filename=x"), P("0", "exist"));
    // A folder of that name also counts as existing.
    EXPECT_EQ(check("filename=sub"), P("0", "exist"));
}

TEST(CreateDirRoute, ValuesBeforeLoginThenTheFolder) {
    ApiWorld w;
    auto mk = [&](const std::string& body, const std::map<std::string, std::string>& h = {}) {
        auto hh = h;
        hh.emplace("Content-Type", "application/x-www-form-urlencoded");
        auto c = w.request("POST", "/createdir", "alice", hh);
        c->setBody(body);
        return call(w, &CreateDir, *c);
    };
    EXPECT_EQ(outcome(mk("parent=Root&dirname=X", {{"authkey", "bad"}})).first, "1001");
    EXPECT_EQ(outcome(mk("parent=Root&dirname=X&secret=0", {{"authkey", "bad"}})).first, "1003");
    // Optional values are mended, not refused: a secret that is no number is stored as 0 and an
    // empty sfver as 1.0. Under Root/Share the source becomes "share" and the user is recorded as
    // owner.
    const auto made = mk("parent=Root%2FShare&dirname=Fam&secret=abc&authusers=bob&sfver=");
    ASSERT_EQ(outcome(made).first, "0") << made;
    const auto row = w.db->queryDBSingle("filebox", {}, "id = ?", {made["data"]["lastid"].get<std::int64_t>()}).value();
    EXPECT_EQ(row->at("source"), "share");
    EXPECT_EQ(row->at("owner"), "alice");
    EXPECT_EQ(row->at("devid"), "dev-1");
    EXPECT_EQ(row->at("authusers"), "bob");
    EXPECT_EQ(row->at("sfver"), "1.0");
    EXPECT_EQ(row->at("secret"), "0");
    EXPECT_EQ(outcome(mk("parent=Root%2FShare&dirname=Fam&secret=1")), std::make_pair(std::string("1004"), std::string("dir is existed")));
    const auto rows = w.db->queryDBRows("logger", {"username"}, 0, "action = 'CreateDir' ORDER BY id", {}).value();
    // Four requests leave three log rows, and the oldest of them has no user name because no login
    // had succeeded by then.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("username"), "");
}

// A "fileinfo" nested beyond the JSON limit is malformed like any other invalid JSON (it once
// overflowed the stack).
TEST(ResumableUpload, DeeplyNestedFileinfoIsInvalid) {
    ApiWorld w;
    // The brackets balance, so depth is the only thing wrong with this text. Each bracket grows to
    // three characters when escaped, giving a body of more than 630,000 bytes.
    const std::size_t deep = 105000;
    const std::string fileinfo = R"({"dstfname":"x","parent":"Root","ftype":"doc","avatar":"a","secret":0,"fsize":1,"n":)" +
                                 std::string(deep, '[') + std::string(deep, ']') + "}";
    EXPECT_EQ(outcome(uploadReq(w, &FileUploadReqV2, fileinfo)),
              std::make_pair(std::string("1001"), std::string("params is invalid")));
    EXPECT_EQ(entries(w), 0u);
}

}  // namespace
}  // namespace orv::api
