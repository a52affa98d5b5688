/*
 * Checks how request bodies are parsed into form values and uploaded files, and how the memory and
 * disk they use are limited and given back. Small helpers build multipart text, a FakeContext
 * serves it in pieces of a chosen size, and parse() runs parseForm on it. Limits, and any budget
 * they point to, are set on the context before parsing. A budget is shared by several requests, so
 * the tests compare what is in use before, during and after a context's life; the budget has to
 * outlive the contexts that draw on it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/form.h"
#include "web/testing.h"

namespace orv::web {
namespace {

const std::string kBoundary = "----orvBoundary7MA4YWxk";

// The closing CRLF belongs to the delimiter that follows, so the value is complete only once
// another part or closing() is appended. Names go in unescaped and must hold no quote.
std::string valuePart(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

std::string filePart(const std::string& name, const std::string& fileName, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
           fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

std::string closing() { return "--" + kBoundary + "--\r\n"; }

FakeContext multipartRequest(std::string body) {
    FakeContext c("POST", "/uploadfile");
    c.setHeader("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    c.setBody(std::move(body));
    return c;
}

// Runs parseForm to its end before returning. Calling it again on the same context gives the first
// outcome, which lets a failed assertion ask for the message with a second call.
Status parse(Context& c, FileParts files = FileParts::Keep) {
    Status result;
    runAwaitable([&]() -> asio::awaitable<void> { result = co_await c.parseForm(files); });
    return result;
}

// A file that cannot be opened gives an empty string, so comparing with non-empty content also
// catches a missing file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Values come from the body alone: the query's "fromquery" is not found and its "sid=q" does not
// shadow the body. Of two equal names the first wins, so sid is 42 and not 43. An empty value is
// "", which differs from nullopt for a name that was not sent.
TEST(FormTest, UrlEncodedBodyValuesOnly) {
    FakeContext c("POST", "/getnasfile?fromquery=1&sid=q");
    c.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    c.setBody("sid=42&name=a+b%26c&empty=&sid=43");
    ASSERT_TRUE(parse(c).ok());
    EXPECT_EQ(c.postFormValue("sid"), "42");
    EXPECT_EQ(c.postFormValue("name"), "a b&c");
    EXPECT_EQ(c.postFormValue("empty"), "");
    EXPECT_EQ(c.postFormValue("fromquery"), std::nullopt);
    EXPECT_TRUE(parse(c).ok()) << "a second call gives the first outcome";
}

TEST(FormTest, MultipartFieldsAndFiles) {
    // Read one byte at a time so that every delimiter straddles the reads.
    std::string data = "line1\r\n--not-the-boundary\r\n\r\n--" + kBoundary.substr(0, 5) + "end";
    // Text before the first delimiter and after the closing one is skipped, and a part without a
    // name does not fail the form. The client's path is cut to its last element, "a b.jpg".
    FakeContext c = multipartRequest("preamble\r\n" + valuePart("uuid", "dev-1") +
                                     filePart("file", "/storage/emulated/0/DCIM/../a b.jpg", data) +
                                     filePart("thumb", "C:\\pics\\t.png", "T") + valuePart("md5", "") +
                                     "--" + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\nno name\r\n" +
                                     closing() + "epilogue");
    c.setReadPiece(1);
    ASSERT_TRUE(parse(c).ok()) << parse(c).message();
    EXPECT_EQ(c.postFormValue("uuid"), "dev-1");
    EXPECT_EQ(c.postFormValue("md5"), "");
    const UploadedFile* f = c.formFile("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fileName, "a b.jpg");
    EXPECT_EQ(f->contentType, "application/octet-stream");
    EXPECT_EQ(f->data, data);
    EXPECT_EQ(f->size, static_cast<std::int64_t>(data.size()));
    // An empty tempPath means the part stayed in memory, in data.
    EXPECT_TRUE(f->tempPath.empty());
    // A backslash before a letter is no escape: the name stays whole on this side.
    ASSERT_NE(c.formFile("thumb"), nullptr);
    EXPECT_EQ(c.formFile("thumb")->fileName, "C:\\pics\\t.png");
    EXPECT_EQ(c.formFile("uuid"), nullptr);
}

// Trailing slashes are dropped before the last element is taken, so "dir/" gives "dir", and a path
// of slashes alone gives "/". Dots are not resolved: "../.." gives "..".
TEST(FormTest, BaseNameTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "a.txt"}, {"dir/a.txt", "a.txt"}, {"/x/y/z", "z"}, {"dir/", "dir"},
        {"../..", ".."},    {"/", "/"},             {"///", "/"},    {"a//b//", "b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(baseName(in), out) << in;
}

TEST(FormTest, LargeFileSpillsToATempFileRemovedWithTheRequest) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "orv-web-form-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string big(300 * 1024, 'x');
    // A changing letter every 997 bytes makes a lost, repeated or swapped piece show up in the
    // comparison, which a run of equal bytes would hide.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    std::string tempPath;
    {
        FakeContext c = multipartRequest(filePart("small", "s.bin", "tiny") + filePart("file", "big.bin", big) +
                                         closing());
        FormLimits limits;
        limits.maxMemory = 64 * 1024;
        limits.tempDir = dir.string();
        // 7000 does not divide 64 KiB, so the memory limit is crossed in the middle of a piece.
        c.setFormLimits(limits).setReadPiece(7000);
        ASSERT_TRUE(parse(c).ok());
        const UploadedFile* f = c.formFile("file");
        ASSERT_NE(f, nullptr);
        ASSERT_FALSE(f->tempPath.empty());
        EXPECT_TRUE(f->data.empty());
        EXPECT_EQ(f->size, static_cast<std::int64_t>(big.size()));
        // The path is copied because f points into the context, which is gone when the file's
        // removal is checked.
        tempPath = f->tempPath;
        EXPECT_EQ(slurp(tempPath), big);
        std::string saved = (dir / "saved.bin").string();
        ASSERT_TRUE(f->saveTo(saved).ok());
        EXPECT_EQ(slurp(saved), big);
        ASSERT_NE(c.formFile("small"), nullptr);
        EXPECT_EQ(c.formFile("small")->data, "tiny");
    }
    EXPECT_FALSE(std::filesystem::exists(tempPath));
    std::filesystem::remove_all(dir);
}

// A form counts only when its closing delimiter has been read: a body that stops earlier fails
// even if each part before that is complete. An empty body fails for the same reason.
TEST(FormTest, MalformedOrTruncatedBodiesFail) {
    struct Case {
        std::string name;
        std::string body;
    };
    const std::string part = valuePart("a", "1");
    const Case cases[] = {
        {"no closing delimiter", part},
        {"ends inside a value", part.substr(0, part.size() - 4)},
        {"ends inside the part header", "--" + kBoundary + "\r\nContent-Disposition: form-da"},
        {"ends after the boundary", "--" + kBoundary},
        {"no boundary at all", "just some bytes"},
        {"empty body", ""},
        {"junk after a boundary", "--" + kBoundary + "junk\r\n\r\n\r\n" + closing()},
        {"header without colon", "--" + kBoundary + "\r\nbroken header\r\n\r\nx\r\n" + closing()},
    };
    for (const auto& tc : cases) {
        FakeContext c = multipartRequest(tc.body);
        EXPECT_FALSE(parse(c).ok()) << tc.name;
    }
    // The body itself is well formed; without a boundary parameter there is nothing to split it
    // by.
    FakeContext noBoundary("POST", "/x");
    noBoundary.setHeader("Content-Type", "multipart/form-data").setBody(part + closing());
    EXPECT_FALSE(parse(noBoundary).ok());
}

TEST(FormTest, BodyThatBreaksOffIsAnError) {
    std::string body = valuePart("a", "1") + closing();
    FakeContext c("POST", "/x");
    c.setHeader("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    // The context announces the full length but delivers 20 bytes, which end inside the first
    // 25-character delimiter. The message has to say that the body broke off, setting this apart
    // from a malformed form.
    c.setTruncatedBody(body.substr(0, 20), static_cast<std::int64_t>(body.size()));
    Status s = parse(c);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("broke off"), std::string::npos) << s.message();
}

// Under the default limits 10000 parts are read and the 10001st fails the whole form.
TEST(FormTest, ManyFieldsUpToTheLimit) {
    std::string body;
    for (int i = 0; i < 10000; ++i) body += valuePart("f" + std::to_string(i), std::to_string(i));
    {
        FakeContext c = multipartRequest(body + closing());
        ASSERT_TRUE(parse(c).ok());
        EXPECT_EQ(c.postFormValue("f9999"), "9999");
    }
    FakeContext c = multipartRequest(body + valuePart("one", "more") + closing());
    EXPECT_FALSE(parse(c).ok());
}

TEST(FormTest, ValuesBeyondTheirBudgetFail) {
    FakeContext c = multipartRequest(valuePart("a", std::string(600, 'v')) + closing());
    FormLimits limits;
    limits.maxValueBytes = 512;
    c.setFormLimits(limits);
    EXPECT_FALSE(parse(c).ok());
}

// A refused take changes nothing: with 60 of 100 held, 41 is refused and 40 are still left. With
// no shares given, one login may hold the whole total.
TEST(FormTest, BudgetTakesUpToItsTotal) {
    const BodyOwner alice{"alice", "10.0.0.1"};
    BodyBudget budget(100);
    EXPECT_TRUE(budget.take(alice, 60));
    EXPECT_FALSE(budget.take(alice, 41));
    EXPECT_EQ(budget.left(), 40u);
    EXPECT_TRUE(budget.take(alice, 40));
    EXPECT_FALSE(budget.take(alice, 1));
    budget.giveBack(alice, 100);
    EXPECT_EQ(budget.left(), 100u);
    {
        BudgetShare share(&budget, alice);
        EXPECT_TRUE(share.take(70));
        // The move hands over the 70 held bytes along with the duty to return them, so 31 more are
        // refused (101 of 100) and the budget ends at 100 once both shares are gone.
        BudgetShare moved(std::move(share));
        EXPECT_FALSE(moved.take(31));
        EXPECT_EQ(moved.held(), 70u);
        EXPECT_EQ(budget.left(), 30u);
    }
    EXPECT_EQ(budget.left(), 100u) << "a share gives back all it held when it goes";
}

TEST(FormTest, StrangersAndEachLoginTakeNoMoreThanTheirShares) {
    // Strangers 40 in all and 25 from one address, a login 50, of 100.
    BodyBudget budget(100, BodyShares{40, 25, 50});
    const BodyOwner a{"", "10.0.0.1"}, b{"", "10.0.0.2"}, c{"", "2001:db8:1:2::/64"};
    const BodyOwner alice{"alice", "10.0.0.1"}, aliceElsewhere{"alice", "10.0.0.9"}, bob{"bob", "10.0.0.1"};
    // The steps build on one another, so their order matters: 25 + 15 fill the strangers' 40,
    // alice's 30 + 20 fill her 50, and bob's 10 bring the total to 100. An empty login marks a
    // stranger, who is counted by address.
    struct Step {
        const char* what;
        const BodyOwner& owner;
        std::size_t bytes;
        bool taken;
    } steps[] = {
        {"a stranger up to its address's share", a, 25, true},
        {"past it", a, 1, false},
        {"a stranger of another address", b, 15, true},
        {"past the strangers' share", b, 1, false},
        {"a third address, strangers' share full", c, 1, false},
        {"a login on a stranger's address", alice, 30, true},
        {"the same login from elsewhere, up to half", aliceElsewhere, 20, true},
        {"the login past half", alice, 1, false},
        {"another login up to the total", bob, 10, true},
        {"past the total", bob, 1, false},
    };
    for (const Step& step : steps) EXPECT_EQ(budget.take(step.owner, step.bytes), step.taken) << step.what;
    EXPECT_EQ(budget.heldByStrangers(), 40u);
    EXPECT_EQ(budget.heldBy(a), 25u);
    EXPECT_EQ(budget.heldBy(aliceElsewhere), 50u) << "a login's share is the same from every address";
    EXPECT_EQ(budget.left(), 0u);

    // What goes back is free again for its kind.
    budget.giveBack(a, 25);
    EXPECT_FALSE(budget.take(c, 26)) << "a share is per address";
    EXPECT_TRUE(budget.take(c, 25));
    budget.giveBack(alice, 50);
    EXPECT_EQ(budget.heldBy(alice), 0u);
    // Bob already holds 10, so 41 more would make 51, past a login's 50, although the budget
    // itself has 50 left.
    EXPECT_FALSE(budget.take(bob, 41)) << "bob's half";
    EXPECT_TRUE(budget.take(bob, 40));
    // b holds 15, so 15 are returned and not 1000; otherwise the budget would seem to hold more
    // than its total.
    budget.giveBack(b, 1000);
    budget.giveBack(c, 25);
    budget.giveBack(bob, 50);
    EXPECT_EQ(budget.left(), 100u) << "giving back more than was held gives back what was";
    EXPECT_EQ(budget.heldByStrangers(), 0u);
}

// What the requests together hold of the budget.
std::size_t inUse(const BodyBudget& b) { return b.total() - b.left(); }

// The form asks for 2 MiB of a 1 MiB budget. Both body types must end the same way, since a
// multipart value and a URL-encoded form draw on the same budget.
TEST(FormTest, ValueBeyondTheBudgetIsRefusedWith413AndGivesItsBytesBack) {
    BodyBudget budget(1u << 20);
    FormLimits limits;
    limits.budget = &budget;
    struct Case {
        std::string name;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"multipart value", "multipart/form-data; boundary=" + kBoundary,
         valuePart("small", "kept") + valuePart("parent", std::string(2u << 20, 'p')) + closing()},
        {"URL-encoded form", "application/x-www-form-urlencoded", "small=kept&parent=" + std::string(2u << 20, 'p')},
    };
    for (const auto& tc : cases) {
        FakeContext c("POST", "/getnasfile");
        c.setHeader("Content-Type", tc.contentType).setBody(tc.body);
        c.setFormLimits(limits).setReadPiece(64 * 1024);
        EXPECT_FALSE(parse(c).ok()) << tc.name;
        EXPECT_EQ(c.status(), 413) << tc.name;
        // Part of the body may still be unread, so the connection cannot carry another request.
        EXPECT_EQ(c.responseHeader("Connection"), "close") << tc.name;
        // "small" was sent ahead of the value that failed, yet it is not handed out: a refused
        // form gives no partial values.
        EXPECT_EQ(c.postFormValue("small"), std::nullopt) << tc.name;
        // Checked while the context is still alive: the bytes return at the refusal, not at
        // destruction.
        EXPECT_EQ(inUse(budget), 0u) << tc.name << ": the refused request holds nothing";
    }
    // With the budget free again the same kind of form is read (its value and the reader's
    // window take from the budget).
    FakeContext c = multipartRequest(valuePart("parent", std::string(384u << 10, 'p')) + closing());
    c.setFormLimits(limits);
    ASSERT_TRUE(parse(c).ok());
    EXPECT_EQ(c.postFormValue("parent")->size(), 384u << 10);
}

TEST(FormTest, FileSpillsWhenTheBudgetIsTakenAndTheBudgetReturnsWithTheRequest) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "orv-web-form-budget-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    BodyBudget budget(2u << 20);
    FormLimits limits;
    limits.budget = &budget;
    limits.tempDir = dir.string();
    const std::string first(700u << 10, 'a');
    const std::string second(3u << 20, 'b');
    std::string spilledPath;
    {
        FakeContext one = multipartRequest(filePart("file", "a.bin", first) + closing());
        one.setFormLimits(limits).setReadPiece(64 * 1024);
        ASSERT_TRUE(parse(one).ok());
        ASSERT_NE(one.formFile("file"), nullptr);
        // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes.
        EXPECT_TRUE(one.formFile("file")->data == first);
        // At least the file's size, because the reader may be charged for more than the part
        // itself.
        EXPECT_GE(inUse(budget), first.size());
        {
            // The second finds too little left and goes on disk, although the request's own
            // limit would hold it in memory.
            FakeContext two = multipartRequest(filePart("file", "b.bin", second) + closing());
            two.setFormLimits(limits).setReadPiece(64 * 1024);
            const std::size_t before = inUse(budget);
            ASSERT_TRUE(parse(two).ok());
            const UploadedFile* f = two.formFile("file");
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(f->data.empty());
            ASSERT_FALSE(f->tempPath.empty());
            spilledPath = f->tempPath;
            EXPECT_TRUE(slurp(spilledPath) == second);
            // The second context is still alive here, so its bytes came back when the part went to
            // disk.
            EXPECT_EQ(inUse(budget), before) << "a spilled part holds no memory";
        }
        EXPECT_FALSE(std::filesystem::exists(spilledPath));
    }
    EXPECT_EQ(inUse(budget), 0u) << "the first request gave back all it took";
    std::filesystem::remove_all(dir);
}

// A fresh, empty folder for the temporary files of one test, removed with it.
struct TempFolder {
    // The name is fixed, so leftovers of an aborted run are cleared first. Two folders with the
    // same name would delete each other's content.
    explicit TempFolder(const std::string& name) : path(std::filesystem::temp_directory_path() / name) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    // The tests declare the folder ahead of their contexts, so the contexts are destroyed first
    // and the folder goes last.
    ~TempFolder() { std::filesystem::remove_all(path); }
    bool empty() const { return std::filesystem::is_empty(path); }
    std::filesystem::path path;
};

TEST(FormTest, FilePartsOfARouteThatTakesNoneAreReadPastAndDropped) {
    TempFolder dir("orv-web-form-drop-test");
    BodyBudget budget(64u << 20);
    FormLimits limits;
    limits.budget = &budget;
    limits.maxMemory = 64 * 1024;  // the big part would spill if it were kept
    limits.tempDir = dir.path.string();
    const std::string big(1u << 20, 'f');
    FakeContext c = multipartRequest(valuePart("parent", "Root") + filePart("file", "big.bin", big) +
                                     filePart("thumb", "t.png", "T") + valuePart("secret", "0") + closing());
    c.setFormLimits(limits).setReadPiece(7000);
    // Dropped parts are still read up to their delimiter, because the value "secret" comes after
    // them and can be found in no other way.
    ASSERT_TRUE(parse(c, FileParts::Drop).ok());
    EXPECT_EQ(c.postFormValue("parent"), "Root");
    EXPECT_EQ(c.postFormValue("secret"), "0") << "values after a dropped part are read as before";
    EXPECT_EQ(c.formFile("file"), nullptr);
    EXPECT_EQ(c.formFile("thumb"), nullptr);
    EXPECT_TRUE(dir.empty()) << "a dropped part is never written";
    // 1 MiB has passed through, yet less than 64 KiB is charged at the end.
    EXPECT_LT(inUse(budget), 64u * 1024) << "nor held in memory";
}

TEST(FormTest, SpillFilesStayWithinTheRequestLimitAndTheBudgetOfAll) {
    TempFolder dir("orv-web-form-spill-test");
    BodyBudget spill(1u << 20);
    FormLimits limits;
    limits.maxMemory = 64 * 1024;
    // 800 KiB for one request and 1 MiB for all together: 900 KiB breaks the first limit alone,
    // while two uploads of 700 KiB break only the second.
    limits.maxSpillBytes = 800u << 10;
    limits.tempDir = dir.path.string();
    limits.spillBudget = &spill;
    // Gives back a context that is set up but not yet parsed, so the caller decides when the spill
    // budget is drawn on.
    auto upload = [&](std::size_t bytes) {
        FakeContext c = multipartRequest(valuePart("k", "v") + filePart("file", "f.bin", std::string(bytes, 'x')) +
                                         closing());
        c.setFormLimits(limits).setReadPiece(64 * 1024);
        return c;
    };
    {
        // One request past its own limit, which the budget could still hold.
        FakeContext c = upload(900u << 10);
        EXPECT_FALSE(parse(c).ok());
        EXPECT_EQ(c.status(), 413);
        EXPECT_EQ(c.responseHeader("Connection"), "close");
        EXPECT_EQ(c.formFile("file"), nullptr);
        EXPECT_TRUE(dir.empty()) << "the refused request's spill file is gone at once";
        EXPECT_EQ(inUse(spill), 0u);
    }
    {
        // Two requests that fit one by one but not together.
        FakeContext one = upload(700u << 10);
        ASSERT_TRUE(parse(one).ok());
        ASSERT_NE(one.formFile("file"), nullptr);
        EXPECT_FALSE(one.formFile("file")->tempPath.empty());
        // The charge equals the file's full size, including the bytes that were in memory before
        // the spill began.
        EXPECT_EQ(inUse(spill), 700u << 10);
        FakeContext two = upload(700u << 10);
        EXPECT_FALSE(parse(two).ok());
        EXPECT_EQ(two.status(), 413);
        EXPECT_EQ(inUse(spill), 700u << 10) << "the refused one gave back what it took";
    }
    EXPECT_EQ(inUse(spill), 0u) << "spill files give their bytes back when they are removed";
    EXPECT_TRUE(dir.empty());
    FakeContext again = upload(700u << 10);
    EXPECT_TRUE(parse(again).ok()) << "with the budget free again the same upload spills";
}

TEST(FormTest, AStrangersBodyTakesTheStrangersShareAndALoginsItsOwn) {
    // Of 64 MiB: strangers 4 MiB, one address 1 MiB, one login 32 MiB.
    BodyBudget budget(64u << 20, BodyShares{4u << 20, 1u << 20, 32u << 20});
    FormLimits limits;
    limits.budget = &budget;
    const std::string urlEncoded = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=" + kBoundary;
    // The 2 MiB forms are past one address's 1 MiB but within the strangers' 4 MiB, so the address
    // share refuses them; the same size passes for a login. The 40 MiB form is past a login's 32
    // MiB though within the 64 MiB total.
    struct Case {
        const char* what;
        std::string login;
        std::string peer;
        std::string contentType;
        std::string body;
        bool read;
    } cases[] = {
        {"a stranger's small form", "", "192.0.2.1", urlEncoded, "filename=a.txt", true},
        {"a stranger's small multipart form", "", "192.0.2.1", multipart, valuePart("filename", "a.txt") + closing(),
         true},
        {"a stranger past its address's share", "", "192.0.2.1", urlEncoded, "v=" + std::string(2u << 20, 'v'), false},
        {"a multipart one", "", "2001:db8::1", multipart, valuePart("v", std::string(2u << 20, 'v')) + closing(),
         false},
        {"a login's form of that size", "alice", "192.0.2.1", urlEncoded, "v=" + std::string(2u << 20, 'v'), true},
        {"a login's form past its own limit", "alice", "192.0.2.1", multipart,
         valuePart("v", std::string(40u << 20, 'v')) + closing(), false},
    };
    // The inner block ends the context before the budget is compared with its total.
    for (const Case& tc : cases) {
        {
            FakeContext c("POST", "/checkfile");
            c.setHeader("Content-Type", tc.contentType).setBody(tc.body);
            c.setPeer(tc.peer, 50000).setFormLimits(limits).setReadPiece(64 * 1024);
            if (!tc.login.empty()) c.setBodyLogin(tc.login);
            EXPECT_EQ(parse(c).ok(), tc.read) << tc.what;
            EXPECT_EQ(c.status(), tc.read ? 200 : 413) << tc.what;
        }
        EXPECT_EQ(budget.left(), budget.total()) << tc.what << ": all given back with the request";
    }
    {
        // While strangers of other addresses hold the strangers' share, a stranger's smallest
        // form is refused, a login's is read.
        BudgetShare others(&budget, BodyOwner{"", "198.51.100.9"});
        ASSERT_TRUE(budget.take(BodyOwner{"", "198.51.100.8"}, 1u << 20));
        ASSERT_TRUE(budget.take(BodyOwner{"", "198.51.100.7"}, 1u << 20));
        ASSERT_TRUE(budget.take(BodyOwner{"", "198.51.100.6"}, 1u << 20));
        ASSERT_TRUE(others.take(1u << 20));
        FakeContext stranger("POST", "/checkfile");
        stranger.setHeader("Content-Type", multipart).setBody(valuePart("filename", "a.txt") + closing());
        stranger.setFormLimits(limits);
        EXPECT_FALSE(parse(stranger).ok());
        EXPECT_EQ(stranger.status(), 413);
        FakeContext phone("POST", "/checkfile");
        phone.setHeader("Content-Type", multipart).setBody(valuePart("filename", "a.txt") + closing());
        phone.setFormLimits(limits).setBodyLogin("alice");
        EXPECT_TRUE(parse(phone).ok());
        EXPECT_EQ(phone.postFormValue("filename"), "a.txt");
        for (const char* peer : {"198.51.100.8", "198.51.100.7", "198.51.100.6"})
            budget.giveBack(BodyOwner{"", peer}, 1u << 20);
    }
    EXPECT_EQ(budget.left(), budget.total());
}

TEST(FormTest, ASpilledPartKeepsNoCopyOfItsBytesInMemory) {
    TempFolder dir("orv-web-form-copy-test");
    BodyBudget budget(64u << 20);
    FormLimits limits;
    limits.budget = &budget;
    limits.maxMemory = 256 * 1024;
    limits.tempDir = dir.path.string();
    FakeContext c = multipartRequest(filePart("file", "big.bin", std::string(1u << 20, 'x')) + closing());
    c.setFormLimits(limits).setReadPiece(64 * 1024);
    ASSERT_TRUE(parse(c).ok());
    const UploadedFile* f = c.formFile("file");
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->tempPath.empty());
    // Clearing a string usually keeps its allocation, so an empty data would not prove the memory
    // is gone. The capacity is compared with that of a fresh string because the built-in capacity
    // differs between libraries.
    EXPECT_EQ(f->data.capacity(), std::string().capacity()) << "the entry of a spilled part holds an allocation";
    EXPECT_LT(inUse(budget), 256u * 1024) << "and the share holds no more than the reader's window";
}

// A part just below its limit must not take twice its size as the string grows.
TEST(FormTest, PartsNeverGrowPastTheRequestLimits) {
    BodyBudget budget(64u << 20);
    FormLimits limits;
    limits.budget = &budget;
    limits.maxMemory = 3u << 20;
    limits.maxValueBytes = 3u << 20;
    // 100 bytes below 3 MiB: a string that doubled its room from 2 MiB would reach 4 MiB, past the
    // limit, though the data fits.
    const std::string data((3u << 20) - 100, 'd');
    FakeContext c = multipartRequest(valuePart("v", data) + filePart("file", "f.bin", data) + closing());
    c.setFormLimits(limits).setReadPiece(64 * 1024);
    ASSERT_TRUE(parse(c).ok());
    const UploadedFile* f = c.formFile("file");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->tempPath.empty());
    EXPECT_TRUE(f->data == data);
    EXPECT_LE(f->data.capacity(), limits.maxMemory);
    EXPECT_TRUE(c.postFormValue("v") == data);
    // The two bounds leave little play: 6291456 bytes at most and 6291256 at least, so the charge
    // must match what is held to within 200 bytes.
    EXPECT_LE(inUse(budget), limits.maxMemory + limits.maxValueBytes);
    EXPECT_GE(inUse(budget), 2 * data.size()) << "the held bytes are charged";
}

// maxParts also bounds URL-encoded pairs. Pairs are counted as sent, so repeating the one name "a"
// does not get round the limit: 100 are read, 101 fail.
TEST(FormTest, UrlEncodedFormHoldsAsManyPairsAsTheLimit) {
    FormLimits limits;
    limits.maxParts = 100;
    for (const auto& [pairs, ok] : {std::pair{100, true}, std::pair{101, false}}) {
        std::string body = "a=1";
        for (int i = 1; i < pairs; ++i) body += "&a=1";
        FakeContext c("POST", "/x");
        c.setHeader("Content-Type", "application/x-www-form-urlencoded").setBody(body);
        c.setFormLimits(limits);
        EXPECT_EQ(parse(c).ok(), ok) << pairs;
    }
}

TEST(FormTest, ChunkedMultipartAndOtherTypes) {
    FakeContext chunked("POST", "/x");
    chunked.setHeader("Content-Type", "multipart/form-data; boundary=\"" + kBoundary + "\"")
        .setBody(valuePart("k", "v") + closing(), true);
    // A chunked body announces no length, which shows as -1, so the parser has to find the end
    // from the closing delimiter. The quotes around the boundary are not part of it.
    EXPECT_EQ(chunked.contentLength(), -1);
    ASSERT_TRUE(parse(chunked).ok());
    EXPECT_EQ(chunked.postFormValue("k"), "v");

    FakeContext json("POST", "/x");
    json.setHeader("Content-Type", "application/json").setBody("{\"k\":1}");
    // Another content type is no error; it just yields no form values.
    EXPECT_TRUE(parse(json).ok());
    EXPECT_EQ(json.postFormValue("k"), std::nullopt);
}

TEST(FormTest, MediaTypeTable) {
    // The type and parameter names are lowered, while a quoted value is kept as written apart from
    // its escapes: \" becomes a plain quote.
    auto mt = parseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8");
    ASSERT_TRUE(mt);
    EXPECT_EQ(mt->type, "multipart/form-data");
    EXPECT_EQ(mt->params["boundary"], "a b\"c");
    EXPECT_EQ(mt->params["charset"], "utf-8");
    auto cd = parseMediaType("form-data; name=\"f\"; filename=\"x.txt\"; filename*=UTF-8''%E4%B8%AD.txt");
    ASSERT_TRUE(cd);
    // The extended filename* wins over the plain filename, and its percent-encoded bytes are
    // decoded as UTF-8.
    EXPECT_EQ(cd->params["filename"], "\xe4\xb8\xad.txt");
    EXPECT_FALSE(parseMediaType(""));
    EXPECT_FALSE(parseMediaType("; x=1"));
}

}  // namespace
}  // namespace orv::web
