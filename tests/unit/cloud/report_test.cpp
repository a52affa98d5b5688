// The report job, its traffic tally and the JSON calls of the cloud service, against the
// black-box suite's fake cloud service run as a child process.

#include "cloud/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "base/json.h"
#include "base/md5.h"
#include "base/timetext.h"
#include "cloud/cloudapi.h"
#include "fake_cloud_process.h"
#include "store/zorvlogger.h"

namespace orv::cloud {
namespace {

using ::orv::cloud::testing::FakeCloudProcess;
using ::orv::cloud::testing::fakeScript;
using ::orv::cloud::testing::kPython;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected Aukey header is computed from this text: the MD5 hex of the device tag followed by
// the constant. With an empty tag the digest covers the constant alone.
constexpr const char* kServiceConstant = "0123456789abcdef0123456789abcdef";
// A day of the tests: 2024-03-09, and the one before and after it.
constexpr const char* kDay = "2024-03-09";
constexpr const char* kDayBefore = "2024-03-08";

// Builds the instant from calendar days of the system clock, which counts in UTC, so no time zone
// of the machine enters here. The time parts are simply added and not range-checked: hour 24 would
// land on the next day. A day text must be complete, since a part that sscanf cannot read stays 0.
Clock::TimePoint at(const char* day, int h, int m, int s) {
    int y = 0, mo = 0, d = 0;
    std::sscanf(day, "%d-%d-%d", &y, &mo, &d);
    const std::chrono::sys_days date = std::chrono::year(y) / mo / d;
    return date + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

// The fake hands over headers as an array of name and value pairs. In the map a repeated name
// keeps its last value, and lookups are case-sensitive, so a test that asks for Usertag also pins
// that spelling. Check the request for null before calling this: reading a missing key of a const
// JSON value is undefined.
std::map<std::string, std::string> headersOf(const nlohmann::json& req) {
    std::map<std::string, std::string> headers;
    for (const auto& h : req["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
    return headers;
}

// The body travels as text inside the fake's own JSON record, hence the second parse. Malformed
// text throws, which GoogleTest reports as a failure of the running test.
nlohmann::json bodyOf(const nlohmann::json& req) {
    return nlohmann::json::parse(req["body"].get<std::string>());
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || !fs::exists(fakeScript()))
            ORV_CANNOT_RUN_HERE() << "needs " << kPython << " and " << fakeScript();
        dir_ = fs::temp_directory_path() /
               ("orv_report_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(fake_.start(dir_ / "pki"));
        settings_ = Settings::fromEnvironment();
        settings_.centerService = fake_.url();
        settings_.caFile = fake_.ca();
        settings_.serviceConstant = kServiceConstant;
        settings_.reportDate = "2000-01-01";
        settings_.reportUuid = "000000";
        settings_.reportUsername = "nobody";
        log_ = store::initLog("orvanelkt", dir_.string(), clock_);
        ASSERT_TRUE(log_);
        auto db = store::Database::initDB((dir_ / "test.db").string(), *log_);
        ASSERT_TRUE(db.ok());
        db_ = std::move(db.value());
        centerclient_ = std::make_unique<HttpClient>(settings_, HttpClient::Reuse::yes);
        api_ = std::make_unique<CloudApi>(settings_, relay_, *centerclient_);
        job_ = std::make_unique<ReportJob>(*db_, clock_, settings_, relay_, *api_);
        relay_.setConnectStatus("connected");
        relay_.setNode("node-1.example", "8001");
        relay_.setDevicename("tag-7");
    }
    void TearDown() override {
        job_.reset();
        db_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Writes one flowtj row. A null username leaves the column out, so the row has no user name at
    // all rather than an empty one, and contentlen is a Value so that text can be stored where a
    // number is expected. A failed assertion ends only this helper, and the test goes on.
    void addRow(const std::string& uuid, const char* username, const std::string& ip,
                const std::string& action, Clock::TimePoint t, store::Value contentlen) {
        store::ColumnMap row{{"uuid", uuid},
                             {"clientip", ip},
                             {"action", action},
                             {"atime", timeText(t)},
                             {"contentlen", contentlen}};
        if (username != nullptr) row["username"] = std::string(username);
        ASSERT_TRUE(db_->insertDB("flowtj", row).ok());
    }
    // One connection is a pair of rows with the same time. Received bytes sit on the request row
    // and sent bytes on the response row, which is how the tally tells the two directions apart.
    void addTraffic(const std::string& uuid, const std::string& ip, Clock::TimePoint t,
                    std::int64_t rcvd, std::int64_t sent) {
        addRow(uuid, "alice", ip, "request", t, rcvd);
        addRow(uuid, "alice", ip, "response", t, sent);
    }

    // The hour records of the next report the fake receives.
    nlohmann::json nextReport() {
        // A null request or one of another kind is returned as it is, so the caller's comparison
        // fails and prints what really came.
        const nlohmann::json req = fake_.nextRequest();
        if (req.is_null() || req["word"] != "uploadvelmstatus") return req;
        return bodyOf(req)["hourtj"];
    }
    // Nothing reached the fake before this call: its request is the next one it reports.
    void expectNothingSentBefore() {
        // The storage call serves as a marker. Requests are read in the order they arrived, so an
        // upload sent earlier would come out here instead and its word would differ. That proves
        // silence without waiting for a time-out.
        EXPECT_TRUE(api_->setSpace(1));
        EXPECT_EQ(fake_.nextRequest()["word"], "setspacesize");
    }

    // Declaration order matters, since members are destroyed in reverse: api_ goes before the
    // client it was given, and both go before relay_ and settings_. Add a new member after
    // everything it refers to.
    fs::path dir_;
    FakeCloudProcess fake_;
    Settings settings_;
    // Time stands still unless a test moves it, so the hour a pass sees is exactly the one set
    // here or in the test.
    ManualClock clock_{at(kDay, 14, 20, 0)};
    RelayState relay_;
    std::unique_ptr<store::ZorvLogger> log_;
    std::unique_ptr<store::Database> db_;
    std::unique_ptr<HttpClient> centerclient_;
    std::unique_ptr<CloudApi> api_;
    std::unique_ptr<ReportJob> job_;
};

// Builds an expected hour record. The user name is a JSON value so that null can be passed for a
// phone without one. Objects compare by content, so the order of the keys here is of no account.
nlohmann::json rec(const char* uuid, nlohmann::json username, int hour, std::int64_t conns,
                   std::int64_t rcvd, std::int64_t sent, const char* network,
                   const char* statdate = kDay, const char* node = "node-1.example") {
    return {{"statdate", statdate}, {"uuid", uuid},   {"username", username}, {"hour", hour},
            {"conns", conns},       {"rcvd", rcvd},   {"sent", sent},         {"network", network},
            {"node", node}};
}

TEST_F(ReportTest, HourDataTalliesEachPhoneByNetwork) {
    clock_.set(at(kDay, 7, 40, 0));
    // Phone a: relayed and direct traffic, a length that is no number, and rows that belong
    // to other hours, another day or no known action.
    addRow("a", "alice", "127.0.0.1", "request", at(kDay, 7, 0, 0), std::int64_t{100});
    // The last second of the hour is still inside it. The row counts as a connection although its
    // length adds nothing, which is why conns is 2 while rcvd stays 100.
    addRow("a", "alice", "127.0.0.1", "request", at(kDay, 7, 59, 59), std::string("abc"));
    addRow("a", "alice", "127.0.0.1", "response", at(kDay, 7, 30, 0), std::int64_t{40});
    addRow("a", "alice", "10.0.0.5", "request", at(kDay, 7, 10, 0), std::int64_t{7});
    addRow("a", "alice", "10.0.0.5", "response", at(kDay, 7, 10, 0), std::int64_t{3});
    // An action other than request or response adds neither a connection nor bytes; otherwise the
    // 1000 would show up in a total.
    addRow("a", "alice", "127.0.0.2", "other", at(kDay, 7, 10, 0), std::int64_t{1000});
    // The next three rows sit just past the hour's end, one second before its start, and in the
    // same hour of the day before. Any of them leaking in would add 500 to a relayed sum.
    addRow("a", "alice", "127.0.0.1", "response", at(kDay, 8, 0, 0), std::int64_t{500});
    addRow("a", "alice", "127.0.0.1", "request", at(kDay, 6, 59, 59), std::int64_t{500});
    addRow("a", "alice", "127.0.0.1", "request", at(kDayBefore, 7, 10, 0), std::int64_t{500});
    // Phone b, no user name: relayed requests without responses, and direct traffic.
    addRow("b", nullptr, "127.0.0.1", "request", at(kDay, 7, 1, 0), std::int64_t{50});
    // The two networks of a phone are judged apart: the relayed request of b has no answer and
    // drops out, while its direct traffic of 5 and 6 still makes a record.
    addRow("b", nullptr, "192.168.1.2", "request", at(kDay, 7, 2, 0), std::int64_t{5});
    addRow("b", nullptr, "192.168.1.2", "response", at(kDay, 7, 2, 0), std::int64_t{6});
    // Phone c only answered, phone d received nothing back: neither has a record.
    addRow("c", "carol", "10.0.0.1", "response", at(kDay, 7, 5, 0), std::int64_t{9});
    // The response row of d exists but has length 0, so the sum decides and not the presence of a
    // row.
    addRow("d", "dave", "10.0.0.1", "request", at(kDay, 7, 5, 0), std::int64_t{12});
    addRow("d", "dave", "10.0.0.1", "response", at(kDay, 7, 5, 0), std::int64_t{0});

    // The result has two layers: an error means the read failed, while an empty optional means
    // there is nothing to report. The array comparison also fixes the order, with phone a before b
    // and proxy before direct.
    const auto records = job_->getHourData(7).value();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(*records, nlohmann::json::array({rec("a", "alice", 7, 2, 100, 40, "proxy"),
                                               rec("a", "alice", 7, 1, 7, 3, "direct"),
                                               rec("b", nullptr, 7, 1, 5, 6, "direct")}));
}

// The placeholder takes its hour from the argument and its node from relay_, but its date, user
// and uuid from the settings. The date is therefore 2000-01-01 although the clock stands at
// 2024-03-09.
TEST_F(ReportTest, PlaceholderOnlyWhileSpaceSizeIsZero) {
    // A phone whose traffic makes no record counts as no traffic.
    addRow("d", "dave", "10.0.0.1", "request", at(kDay, 14, 5, 0), std::int64_t{12});
    const auto placeholder = job_->getHourData(14).value();
    ASSERT_TRUE(placeholder.has_value());
    EXPECT_EQ(toJsonText(*placeholder),
              R"([{"conns":0,"hour":14,"network":"none","node":"node-1.example","rcvd":0,)"
              R"("sent":0,"statdate":"2000-01-01","username":"nobody","uuid":"000000"}])");

    // With a known size an hour without records gives an empty optional, and a pass then has
    // nothing to send.
    relay_.setSpaceSize(5);
    EXPECT_FALSE(job_->getHourData(14).value().has_value());
}

// Each pass gets the hour returned by the one before and reports that hour, not the one on the
// clock. At 15:00:20 an argument of 14 reports hour 14 and returns 15, so an hour's last minute is
// not lost.
TEST_F(ReportTest, PassesReportHourZeroThenTheRunningHourThenItsFinalTotals) {
    addTraffic("a", "10.0.0.5", at(kDay, 14, 5, 0), 10, 20);

    // Start at 14:20: the first pass reports hour 0 of today, which had no traffic.
    EXPECT_EQ(job_->pass(0), 14);
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("000000", "nobody", 0, 0, 0, 0, "none",
                                                       "2000-01-01")}));
    clock_.set(at(kDay, 14, 21, 0));
    EXPECT_EQ(job_->pass(14), 14);
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("a", "alice", 14, 1, 10, 20, "direct")}));

    // The first pass after 15:00 sends hour 14 once more, with what came in meanwhile.
    addTraffic("a", "10.0.0.5", at(kDay, 14, 59, 59), 1, 2);
    // This row falls after the hour change but before the pass that closes hour 14. That report
    // must hold 10+1 received and 20+2 sent, and the 1000 belongs to the next one.
    addTraffic("a", "10.0.0.5", at(kDay, 15, 0, 1), 1000, 1000);
    clock_.set(at(kDay, 15, 0, 20));
    EXPECT_EQ(job_->pass(14), 15);
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("a", "alice", 14, 2, 11, 22, "direct")}));
    clock_.set(at(kDay, 15, 1, 20));
    EXPECT_EQ(job_->pass(15), 15);
    EXPECT_EQ(nextReport(),
              nlohmann::json::array({rec("a", "alice", 15, 1, 1000, 1000, "direct")}));
}

// The date comes from the clock and the hour from the argument. At 00:00:20 a pass with 23 asks
// for hour 23 of 2024-03-09, where there are no rows: the traffic of 23:30 is dated the day
// before. The size of 5 rules out the placeholder, so nothing is sent.
TEST_F(ReportTest, FirstPassAfterMidnightAsksTheNewDate) {
    relay_.setSpaceSize(5);
    addTraffic("a", "10.0.0.5", at(kDayBefore, 23, 30, 0), 10, 20);
    clock_.set(at(kDayBefore, 23, 59, 20));
    EXPECT_EQ(job_->pass(23), 23);
    EXPECT_EQ(nextReport(), nlohmann::json::array(
                                {rec("a", "alice", 23, 1, 10, 20, "direct", kDayBefore)}));

    clock_.set(at(kDay, 0, 0, 20));
    EXPECT_EQ(job_->pass(23), 0);
    expectNothingSentBefore();

    // The placeholder still applies to that hour while the size is unknown.
    relay_.setSpaceSize(0);
    // The same pass is repeated with only the size changed, so the placeholder that now arrives is
    // due to the size alone.
    EXPECT_EQ(job_->pass(23), 0);
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("000000", "nobody", 23, 0, 0, 0, "none",
                                                       "2000-01-01")}));
}

// The pass adds up the file sizes, 5 + 7 = 12, even when the session is closed and the waiting
// traffic of hour 14 is not sent.
TEST_F(ReportTest, ClosedSessionSendsNothingButRefreshesTheTotal) {
    relay_.setConnectStatus("closed");
    addTraffic("a", "10.0.0.5", at(kDay, 14, 5, 0), 10, 20);
    const std::tuple<const char*, const char*, std::int64_t> stats[] = {{"alice", "doc", 5},
                                                                        {"bob", "image", 7}};
    for (const auto& [user, type, size] : stats)
        ASSERT_TRUE(db_->insertDB("userdata", {{"username", std::string(user)},
                                               {"contenttype", std::string(type)},
                                               {"tsize", size}})
                        .ok());
    EXPECT_EQ(job_->pass(14), 14);
    EXPECT_EQ(relay_.totalfilelen(), 12);
    expectNothingSentBefore();

    // A session still being set up sends just as a connected one does.
    relay_.setConnectStatus("connecting");
    job_->pass(14);
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("a", "alice", 14, 1, 10, 20, "direct")}));
}

TEST_F(ReportTest, FileTotalIsZeroUnlessTheSumIsADecimalNumber) {
    EXPECT_EQ(job_->getFileTotal().value(), 0);  // no row
    const auto add = [this](store::Value tsize) {
        store::ColumnMap row{{"username", std::string("alice")}};
        if (!std::holds_alternative<store::Unsupported>(tsize)) row["tsize"] = tsize;
        ASSERT_TRUE(db_->insertDB("userdata", row).ok());
    };
    add(store::Unsupported{});  // NULL
    EXPECT_EQ(job_->getFileTotal().value(), 0);
    add(std::int64_t{10737418240});
    add(std::int64_t{3});
    EXPECT_EQ(job_->getFileTotal().value(), 10737418243);
    add(std::int64_t{-5000000000});  // a negative figure lowers no total
    EXPECT_EQ(job_->getFileTotal().value(), 10737418243);
    add(std::string("1.5"));  // a fractional sum is no decimal number
    EXPECT_EQ(job_->getFileTotal().value(), 0);
}

// The two sizes together pass the 64-bit maximum of 9223372036854775807. The total must stop at
// that bound, neither wrapping to a negative number nor turning into an error.
TEST_F(ReportTest, FileTotalStopsAtTheIntegerBoundAndAFailedReadKeepsTheLastTotal) {
    for (std::int64_t tsize : {std::numeric_limits<std::int64_t>::max(), std::int64_t{9200000000000000000}})
        ASSERT_TRUE(db_->insertDB("userdata", {{"username", std::string("alice")}, {"tsize", tsize}}).ok());
    const auto total = job_->getFileTotal();
    ASSERT_TRUE(total.ok()) << total.status().message();
    EXPECT_EQ(total.value(), std::numeric_limits<std::int64_t>::max());

    // The closed session keeps the pass from sending, and 77 is neither 0 nor a sum of the rows,
    // so any overwrite after the failed read would be seen.
    relay_.setConnectStatus("closed");
    relay_.setTotalfilelen(77);
    ASSERT_TRUE(db_->execDB("DROP TABLE userdata", {}).ok());
    EXPECT_FALSE(job_->getFileTotal().ok());
    job_->pass(14);
    EXPECT_EQ(relay_.totalfilelen(), 77) << "a failed read is no used storage of 0";
}

// Both sums overflow, one by far and one barely: received is twice the maximum less 2, and sent is
// the maximum plus 2.
TEST_F(ReportTest, TrafficSumsStopAtTheIntegerBoundAndAFailedReadSendsNothing) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    addTraffic("a", "10.0.0.5", at(kDay, 7, 1, 0), big, big);
    addTraffic("a", "10.0.0.5", at(kDay, 7, 2, 0), big, 3);
    const auto records = job_->getHourData(7);
    ASSERT_TRUE(records.ok() && records.value().has_value());
    EXPECT_EQ((*records.value())[0]["rcvd"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ((*records.value())[0]["sent"], std::numeric_limits<std::int64_t>::max());

    // Without the column the read fails while the size is still 0. If that failure were taken for
    // an hour without traffic, a placeholder would go out, and the marker request below would not
    // come first.
    ASSERT_TRUE(db_->execDB("ALTER TABLE flowtj RENAME COLUMN contentlen TO gone", {}).ok());
    EXPECT_FALSE(job_->getHourData(7).ok());
    job_->pass(7);
    expectNothingSentBefore();
}

// Bodies are compared as text and not as parsed JSON, so key order, spacing and the escape of the
// less-than sign are all pinned. The uuid a<b is there to bring out that escape.
TEST_F(ReportTest, RequestsCarryTheBodyAndHeadersExactly) {
    struct Case {
        std::function<void()> call;
        const char* path;
        std::string body;
    };
    relay_.setUsertoken("tok-1");
    const nlohmann::json report = {{"hourtj", {rec("a<b", nullptr, 9, 1, 2, 3, "proxy")}}};
    const Case cases[] = {
        {[&] { api_->sendReport(report); }, "/uploadvelmstatus",
         R"({"hourtj":[{"conns":1,"hour":9,"network":"proxy","node":"node-1.example","rcvd":2,)"
         R"("sent":3,"statdate":"2024-03-09","username":null,"uuid":"a\u003cb"}]})"},
        {[&] { (void)api_->getProxy(); }, "/getproxy", R"({"usertag":"tag-7"})"},
        {[&] { (void)api_->setSpace(10737418240); }, "/setspacesize",
         R"({"spacesize":10737418240,"usertoken":"tok-1"})"},
    };
    // The second round runs without a device name. The Usertag header must still be sent, though
    // empty, since at() throws on a missing name. Of the three bodies only the one for getproxy
    // carries the tag and changes.
    for (const std::string tag : {"tag-7", ""}) {
        relay_.setDevicename(tag);
        for (const auto& c : cases) {
            c.call();
            const nlohmann::json req = fake_.nextRequest();
            ASSERT_FALSE(req.is_null()) << c.path;
            EXPECT_EQ(req["method"], "POST");
            EXPECT_EQ(req["path"], c.path);
            const std::string expected =
                tag.empty() && std::string(c.path) == "/getproxy" ? R"({"usertag":""})" : c.body;
            EXPECT_EQ(req["body"], expected) << c.path;
            const auto headers = headersOf(req);
            EXPECT_EQ(headers.at("Content-Type"), "application/json") << c.path;
            EXPECT_EQ(headers.at("Usertag"), tag) << c.path;
            EXPECT_EQ(headers.at("Aukey"), md5Hex(tag + kServiceConstant)) << c.path;
            EXPECT_EQ(headers.at("Content-Length"), std::to_string(expected.size())) << c.path;
        }
    }
}

// An update needs errcode in lower case with the text 0, and then each member is judged by itself.
// Version and build number must be text and boxspace a number; a member that is missing or of
// another type leaves its old value. Halves round away from zero: 2.5 becomes 3 and -2.5 becomes
// -3. A build number that is text but no decimal, such as abc, gives 0 and not the old 137.
TEST_F(ReportTest, ReportReplyUpdatesOnlyFromATextCodeAndTypedMembers) {
    struct Case {
        const char* reply;
        std::int64_t checkbnumber;
        const char* checkversion;
        std::int64_t spaceSize;
    };
    const Case cases[] = {
        {R"({"errcode":"0","buildnumber":"140","version":"1.0.30","boxspace":2.5})", 140, "1.0.30", 3},
        {R"({"errcode":"0","boxspace":10737418240.5})", 137, "1.0.28", 10737418241},
        {R"({"errcode":"0","boxspace":-2.5})", 137, "1.0.28", -3},
        {R"({"errcode":"0","buildnumber":"abc"})", 0, "1.0.28", 0},
        {R"({"errcode":"0","buildnumber":"-12"})", -12, "1.0.28", 0},
        {R"({"errcode":"0","buildnumber":140,"version":130,"boxspace":"7"})", 137, "1.0.28", 0},
        {R"({"errcode":0,"buildnumber":"140","version":"1.0.30","boxspace":2.5})", 137, "1.0.28", 0},
        {R"({"errCode":"0","buildnumber":"140","version":"1.0.30","boxspace":2.5})", 137, "1.0.28", 0},
        {R"("not an object")", 137, "1.0.28", 0},
    };
    for (const auto& c : cases) {
        // An earlier case may have changed these values, so each starts again from 137, 1.0.28 and
        // 0. Without that, a reply that is wrongly ignored could pass on leftovers.
        relay_.setCheckbnumber(137);
        relay_.setCheckversion("1.0.28");
        relay_.setSpaceSize(0);
        ASSERT_TRUE(fake_.reply("uploadvelmstatus", nlohmann::json::parse(c.reply)));
        api_->sendReport({{"hourtj", nlohmann::json::array()}});
        ASSERT_FALSE(fake_.nextRequest().is_null());
        EXPECT_EQ(relay_.checkbnumber(), c.checkbnumber) << c.reply;
        EXPECT_EQ(relay_.checkversion(), c.checkversion) << c.reply;
        EXPECT_EQ(relay_.spaceSize(), c.spaceSize) << c.reply;
    }
}

// The reply's errCode is not looked at: a 1 still yields its nodes. Entries that are no objects
// are dropped, while an object without a port is kept, and any other shape gives an empty array
// instead of an error.
TEST_F(ReportTest, NodeListKeepsTheObjectsOfAnArrayOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"data":{"proxys":[{"hostname":"a","port":"1"},5,"x",null,{"hostname":"b"}]}})",
         R"([{"hostname":"a","port":"1"},{"hostname":"b"}])"},
        {R"({"errCode":"1","data":{"proxys":[{"hostname":"a"}]}})", R"([{"hostname":"a"}])"},
        {R"({"errCode":"0"})", "[]"},
        {R"({"data":{"proxys":{"hostname":"a"}}})", "[]"},
        {R"({"data":[{"proxys":[]}]})", "[]"},
        {R"([1])", "[]"},
    };
    for (const auto& [reply, nodes] : cases) {
        ASSERT_TRUE(fake_.reply("getproxy", nlohmann::json::parse(reply)));
        EXPECT_EQ(toJsonText(api_->getProxy()), nodes) << reply;
        ASSERT_FALSE(fake_.nextRequest().is_null());
    }
}

// This call reads errCode with a capital C, whereas the report reply uses errcode. The two
// spellings must not be merged, since each call refuses the other's.
TEST_F(ReportTest, StorageSizeIsAcceptedOnlyForTheTextCodeWithCapitalC) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"errCode":"0","errMessage":"sucess"})", true},
        {R"({"errCode":0})", false},
        {R"({"errcode":"0"})", false},
        {R"({"errCode":"1001"})", false},
        {R"("0")", false},
    };
    for (const auto& [reply, accepted] : cases) {
        ASSERT_TRUE(fake_.reply("setspacesize", nlohmann::json::parse(reply)));
        EXPECT_EQ(api_->setSpace(3), accepted) << reply;
        ASSERT_FALSE(fake_.nextRequest().is_null());
    }
}

TEST_F(ReportTest, TransportFailuresPrintAndChangeNothing) {
    // A service that holds its answer past the time-out (shortened here), and one that the
    // trusted roots do not vouch for.
    ASSERT_TRUE(fake_.command("hang uploadvelmstatus"));
    // The one-second limit belongs to this client alone, so the test need not sit out the usual
    // time-out.
    const HttpClient impatient(settings_, HttpClient::Reuse::yes, 1s);
    const CloudApi slow(settings_, relay_, impatient);
    // Works on a copy, so the fixture's own client settings keep the fake's certificate.
    Settings untrusted = settings_;
    untrusted.caFile.clear();
    const HttpClient plain(untrusted, HttpClient::Reuse::yes);
    const CloudApi unknown(untrusted, relay_, plain);

    ::testing::internal::CaptureStdout();
    // Between the start of the capture and its end no assertion may return from the test, or the
    // output would stay captured.
    slow.sendReport({{"hourtj", nlohmann::json::array()}});
    unknown.sendReport({{"hourtj", nlohmann::json::array()}});
    const nlohmann::json nodes = unknown.getProxy();
    const bool accepted = unknown.setSpace(3);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // These are the values relay_ starts with, as this test sets neither. Each failed call must
    // still have printed its own word.
    EXPECT_EQ(relay_.spaceSize(), 0);
    EXPECT_EQ(relay_.checkbnumber(), 137);
    EXPECT_EQ(nodes, nlohmann::json::array());
    EXPECT_FALSE(accepted);
    for (const char* word : {"uploadvelmstatus", "getproxy", "setspacesize"})
        EXPECT_NE(out.find(word), std::string::npos) << out;
}

// With an interval of one hour, a report that arrives now can only come from the pass made at the
// start. It carries hour 0, as the first pass of a job does, and the second stop must do no harm.
TEST_F(ReportTest, StartedJobPassesAtOnceAndStops) {
    settings_.reportInterval = std::chrono::hours(1);
    job_->start();
    EXPECT_EQ(nextReport(), nlohmann::json::array({rec("000000", "nobody", 0, 0, 0, 0, "none",
                                                       "2000-01-01")}));
    job_->stop();
    job_->stop();
}

// The whole text has to be a number. The table holds both 64-bit bounds and the first value beyond
// each. It also pins two points where library parsers differ: std::from_chars refuses a plus sign,
// and strtoll skips leading blanks.
TEST(ParseDecimal, AcceptsSignedWholeNumbersOfSixtyFourBits) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"12a", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseDecimal(text), value) << text;
}

}  // namespace
}  // namespace orv::cloud
