/*
 * Tests the functions that turn a relay snapshot, the connected clients and the entered sizes into
 * the texts, widths, rows and links a window shows. Settings from one helper feed the text tables
 * for "en" and "zh", and the expected strings are compared exactly, so a changed blank or rounding
 * fails. The device list tests go one step further: they compute the edits between two lists and
 * then apply them to the old list, which ties the diff to the code that carries it out.
 */
#include "shell/windowmodel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>

namespace orv::shell {
namespace {

// Three different hosts, so a link built from the wrong field fails its comparison. The values end
// in a slash because the page path is expected directly after them.
Settings sites() {
    Settings s;
    s.downloadSite = "https://dl.example/";
    s.productSite = "https://product.example/";
    s.chineseSite = "https://cn.example/";
    return s;
}

TEST(FormatBytes, UnitBoundaries) {
    struct Case { std::int64_t n; const char* text; };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1'048'575, "1024.00 KB"},
        {1'048'576, "1.00 MB"},
        {1'073'741'823, "1024.00 MB"},
        {1'073'741'824, "1.00 GB"},
        {1'610'612'736, "1.50 GB"},
        {-5, "-5 B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
        {std::numeric_limits<std::int64_t>::max(), "8589934592.00 GB"},
    };
    // The streamed input names the failing row, since all cases share this one source line.
    for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

// 3725 is 1 * 3600 + 2 * 60 + 5. Hours are not wrapped into days, so 360'000 seconds give 100
// hours. Division in C++ truncates toward zero, so -61 splits into 0 hours, -1 minute and -1
// second, and each "-1" already fills the two places.
TEST(ServerRunTime, HoursMinutesSeconds) {
    struct Case { std::int64_t s; const char* text; };
    const Case cases[] = {
        {3725, "01:02:05"}, {0, "00:00:00"}, {360'000, "100:00:00"}, {59, "00:00:59"},
        {3599, "00:59:59"}, {-61, "00:-1:-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(serverRunTime(c.s), c.text) << c.s;
}

// The cases follow canvas minus 40 while that is at least 500, and a fixed 460 below it. The floor
// is therefore a jump and not a clamp: 540 gives 500, but 539 would give 499 and gets 460.
TEST(SpaceChart, WidthFollowsTheCanvasWithAFloor) {
    struct Case { int canvas; int width; };
    const Case cases[] = {{539, 460}, {540, 500}, {550, 510}, {800, 760}, {100, 460}};
    for (const Case& c : cases) EXPECT_EQ(chartWidth(c.canvas), c.width) << c.canvas;
}

// The bar is the total bar's 510 pixels times used / total, so 1 of 2 gives 255. A total of zero
// must yield width 0 instead of a division result. The last case pins the upper limit of
// 1'000'000, without which 510 times the largest 64-bit value would not fit an int.
TEST(SpaceChart, UsedBarWidth) {
    struct Case { std::int64_t used, total; int width; };
    const Case cases[] = {
        {0, 0, 0},          // no size allotted
        {5, 0, 0},
        {1, 2, 255},
        {10, 10, 510},
        {20, 10, 1020},     // over the allotted size: longer than the total bar
        {-1, 10, 0},        // a negative ratio draws nothing
        {1, -10, 0},
        {std::numeric_limits<std::int64_t>::max(), 1, 1'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(usedBarWidth(510, spaceRatio(c.used, c.total)), c.width) << c.used << "/" << c.total;
}

// Both amounts go through the same size format, each with its own unit: 1'610'612'736 is 1.5 *
// 2^30 and 10'737'418'240 is 10 * 2^30. A total of zero is still printed, as "0 B".
TEST(SpaceChart, InfoText) {
    const UiTexts en(sites(), "en"), zh(sites(), "zh");
    EXPECT_EQ(spaceInfoText(en, 1'610'612'736, 10'737'418'240), "Used: 1.50 GB / Cloud Storage: 10.00 GB");
    EXPECT_EQ(spaceInfoText(en, 0, 0), "Used: 0 B / Cloud Storage: 0 B");
    EXPECT_EQ(spaceInfoText(zh, 2048, 0), "已使用: 2.00 KB / 存储空间: 0 B");
}

// The run time is the last acknowledged time minus the start time, both taken from the snapshot,
// so no real clock affects the result: 4725 - 1000 = 3725 seconds, shown as 01:02:05. For
// "connecting" the times 100 and 200 are set on purpose and must not show.
TEST(Status, TextAndColourFollowTheRelayState) {
    const UiTexts en(sites(), "en"), zh(sites(), "zh");
    // The texts are held by pointer so that one table can mix both languages; the objects above
    // outlive it.
    struct Case { const UiTexts* texts; const char* state; std::int64_t start, ack; StatusView view; };
    const Case cases[] = {
        {&en, "closed", 0, 0, {"Starting...", kStoppedColour}},
        {&en, "connecting", 100, 200, {"Starting...", kStoppedColour}},
        {&en, "connected", 1000, 4725, {"Started 01:02:05", kStartedColour}},
        {&en, "connected", 1000, 1000, {"Started 00:00:00", kStartedColour}},
        {&zh, "connected", 0, 360'000, {"已启动 100:00:00", kStartedColour}},
        {&zh, "closed", 0, 10, {"启动中...", kStoppedColour}},
    };
    for (const Case& c : cases) {
        cloud::RelaySnapshot relay;
        relay.connectStatus = c.state;
        relay.starttime = c.start;
        relay.htrcvtime = c.ack;
        EXPECT_EQ(statusView(*c.texts, relay), c.view) << c.state;
    }
    // The status without a snapshot must equal the one for a closed relay, in text and in colour.
    EXPECT_EQ(stoppedStatus(en), (StatusView{"Starting...", kStoppedColour}));
}

// The build number decides and the version text is only displayed: 136 shows nothing although a
// version text is set, while 138 shows it. The default of 137 covers the equal case, which is not
// newer. These numbers must move together with the program's own build number.
TEST(NewVersion, ShownOnlyForANewerBuild) {
    const UiTexts en(sites(), "en"), zh(sites(), "zh");
    cloud::RelaySnapshot relay;
    EXPECT_FALSE(newVersionText(en, relay));  // the initial 137
    relay.checkbnumber = 136;
    relay.checkversion = "1.0.27";
    EXPECT_FALSE(newVersionText(en, relay));
    relay.checkbnumber = 138;
    relay.checkversion = "1.0.29";
    EXPECT_EQ(newVersionText(en, relay), "New version: 1.0.29");
    EXPECT_EQ(newVersionText(zh, relay), "新版本: 1.0.29");
}

TEST(DeviceRows, RelayedPhonesShowTransparent) {
    const UiTexts en(sites(), "en"), zh(sites(), "zh");
    const std::vector<std::shared_ptr<const longconn::Client>> clients = {
        longconn::NewClient("d1", "Pixel 8", "android", "14", "2.3.0", "127.0.0.1"),
        longconn::NewClient("d2", "iPhone", "ios", "17.2", "2.4.1", "192.168.1.20"),
        longconn::NewClient("d3", "", "", "", "", ""),
        longconn::NewClient("d4", "Tab", "android", "13", "2.0", "127.0.0.10"),
    };
    const std::vector<DeviceRow> expected = {
        {"Pixel 8", "android 14", "2.3.0", "Transparent"},
        {"iPhone", "ios 17.2", "2.4.1", "192.168.1.20"},
        {"", " ", "", ""},
        {"Tab", "android 13", "2.0", "127.0.0.10"},
    };
    EXPECT_EQ(deviceRows(en, clients), expected);
    // Row 0, column 3 is the address cell, the one cell here that depends on the language.
    EXPECT_EQ(deviceRows(zh, clients)[0][3], "透传");
    EXPECT_TRUE(deviceRows(en, {}).empty());
}

// The same four cells as in the plain rows, now paired with the device id. The list diff needs
// that id to tell a changed phone from a different one.
TEST(DeviceRows, ListedInTheOrderOfTheCopyWithTheirDeviceIds) {
    const UiTexts en(sites(), "en");
    const std::vector<std::shared_ptr<const longconn::Client>> clients = {
        longconn::NewClient("a", "Pixel 8", "android", "14", "2.3.0", "127.0.0.1"),
        longconn::NewClient("b", "iPhone", "ios", "17.2", "2.4.1", "10.0.0.2"),
    };
    const std::vector<ListedDevice> expected = {
        {"a", {"Pixel 8", "android 14", "2.3.0", "Transparent"}},
        {"b", {"iPhone", "ios 17.2", "2.4.1", "10.0.0.2"}},
    };
    EXPECT_EQ(listedDevices(en, clients), expected);
}

// A listed device whose four texts all carry a tag, so that a changed row is easy to write.
ListedDevice dev(const std::string& id, const std::string& tag = "") {
    // Two calls with the same id and tag give equal entries. The same id with another tag stands
    // for a phone whose texts changed, which the diff reports as a change and not as a removal and
    // an insertion.
    return {id, {"model" + tag, "os" + tag, "app" + tag, "addr" + tag}};
}

// Untagged entries in the order given, for the cases where only the ids matter.
std::vector<ListedDevice> devs(std::initializer_list<const char*> ids) {
    std::vector<ListedDevice> out;
    for (const char* id : ids) out.push_back(dev(id));
    return out;
}

// A step's position refers to the list as the earlier steps left it. In "a run of each", inserting
// c1 and c2 at 3 gives a' b' c c1 c2 d e f g, so d and e are removed at 5, g is then changed at 6
// and h is inserted at 7. Neighbouring edits of one kind are merged into a single step.
TEST(DeviceListDiff, StepsFromTheShownRowsToTheNewOnes) {
    using K = ListEdit::Kind;
    struct Case {
        const char* name;
        std::vector<ListedDevice> shown, next;
        std::vector<ListEdit> steps;
    };
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"unchanged", devs({"a", "b", "c"}), devs({"a", "b", "c"}), {}},
        {"first phones", {}, devs({"a", "b", "c"}), {{K::Insert, 0, 3, devs({"a", "b", "c"})}}},
        {"all gone", devs({"a", "b", "c"}), {}, {{K::Remove, 0, 3, {}}}},
        {"one came", devs({"a", "c"}), devs({"a", "b", "c"}), {{K::Insert, 1, 1, devs({"b"})}}},
        {"one came last", devs({"a", "b"}), devs({"a", "b", "c"}), {{K::Insert, 2, 1, devs({"c"})}}},
        {"one left", devs({"a", "b", "c"}), devs({"a", "c"}), {{K::Remove, 1, 1, {}}}},
        {"one changed", devs({"a", "b", "c"}), {dev("a"), dev("b", "'"), dev("c")},
         {{K::Change, 1, 1, {dev("b", "'")}}}},
        {"one changed in a single text", devs({"a"}), {{"a", {"model", "os", "app", "127.0.0.1"}}},
         {{K::Change, 0, 1, {{"a", {"model", "os", "app", "127.0.0.1"}}}}}},
        {"a run of each",
         devs({"a", "b", "c", "d", "e", "f", "g"}),
         {dev("a", "'"), dev("b", "'"), dev("c"), dev("c1"), dev("c2"), dev("f"), dev("g", "'"), dev("h")},
         {{K::Change, 0, 2, {dev("a", "'"), dev("b", "'")}},
          {K::Insert, 3, 2, devs({"c1", "c2"})},
          {K::Remove, 5, 2, {}},
          {K::Change, 6, 1, {dev("g", "'")}},
          {K::Insert, 7, 1, devs({"h"})}}},
        // The same place, another phone: the old row goes before the new one comes.
        {"replaced", devs({"a", "b"}), devs({"a", "bb"}), {{K::Remove, 1, 1, {}}, {K::Insert, 1, 1, devs({"bb"})}}},
    };
    for (const Case& c : cases) {
        const std::vector<ListEdit> steps = diffDeviceList(c.shown, c.next);
        EXPECT_EQ(steps, c.steps) << c.name;
        // Replaying the steps on a copy checks the table too: a wrong expected step that happened
        // to match the diff would still miss the new list here.
        std::vector<ListedDevice> rows = c.shown;
        for (const ListEdit& step : steps) applyListEdit(rows, step);
        EXPECT_EQ(rows, c.next) << c.name;
    }
}

TEST(DeviceListDiff, AnyTwoListsMeetAfterTheSteps) {
    // Lists drawn from 40 device ids, each present or not and in one of two versions.
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing round can be repeated. The
    // unsigned product wraps by design, and the shift keeps the upper half because the low bits of
    // such a generator repeat after short periods.
    const auto draw = [&seed] { return (seed = seed * 1'103'515'245u + 12'345u) >> 16; };
    // A draw of 0 leaves the id out, 1 adds it plain and 2 adds it tagged. Ids are added in rising
    // order in both lists, so shared phones never swap places in this test.
    const auto list = [&draw] {
        std::vector<ListedDevice> out;
        for (int i = 0; i < 40; ++i) {
            const auto r = draw() % 3;
            // Room for "d", two digits and the terminator; the loop stays below 40.
            char id[8];
            std::snprintf(id, sizeof id, "d%02d", i);
            if (r != 0) out.push_back(dev(id, r == 1 ? "" : "'"));
        }
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        const std::vector<ListedDevice> shown = list(), next = list();
        std::vector<ListedDevice> rows = shown;
        const std::vector<ListEdit> steps = diffDeviceList(shown, next);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const ListEdit& step = steps[k];
            // Fatal, so that a step reaching past the end is never applied. An insertion may start
            // right at the end, which appends, while a removal or change needs all its rows to
            // exist.
            ASSERT_LE(step.first + (step.kind == ListEdit::Kind::Insert ? 0 : step.count), rows.size());
            // A removal carries no rows; the other kinds bring exactly as many as they count.
            EXPECT_EQ(step.rows.size(), step.kind == ListEdit::Kind::Remove ? 0 : step.count);
            applyListEdit(rows, step);
        }
        EXPECT_EQ(rows, next) << round;
        // Equal lists must give no steps at all, so an unchanged refresh touches no row.
        EXPECT_EQ(diffDeviceList(next, next), std::vector<ListEdit>{});
    }
}

// One snapshot supplies all fields: 70 - 10 = 60 seconds become 00:01:00, and 1024 of 2^30 bytes
// become the space text. The untouched default build number means there is no new version to show.
TEST(RefreshView, TakesEverythingFromOneCopy) {
    const UiTexts en(sites(), "en");
    cloud::RelaySnapshot relay;
    relay.connectStatus = "connected";
    relay.starttime = 10;
    relay.htrcvtime = 70;
    relay.devicename = "desk-7";
    relay.totalfilelen = 1024;
    relay.spaceSize = 1'073'741'824;
    const RefreshView view = refreshView(en, relay, {});
    EXPECT_FALSE(view.newVersion);
    EXPECT_TRUE(view.rows.empty());
    // The program's own version is written out here, so raising it means changing this line as
    // well.
    EXPECT_EQ(view.softwareVersion, "Software Version: 1.0.28");
    EXPECT_EQ(view.deviceName, "Device Name: desk-7");
    EXPECT_EQ(view.spaceInfo, "Used: 1.00 KB / Cloud Storage: 1.00 GB");
    // The raw byte counts are passed on beside the formatted text, unrounded, so a bar can be
    // drawn from them.
    EXPECT_EQ(view.used, 1024);
    EXPECT_EQ(view.total, 1'073'741'824);
    EXPECT_EQ(view.status.text, "Started 00:01:00");
    // An empty name keeps the label with its trailing blank.
    relay.devicename = "";
    EXPECT_EQ(refreshView(en, relay, {}).deviceName, "Device Name: ");
}

TEST(Labels, StoragePathHasOneBlankAtStartAndTwoAfterAChange) {
    const UiTexts en(sites(), "en"), zh(sites(), "zh");
    EXPECT_EQ(storagePathText(en, "/data", false), "Storage Path: /data");
    EXPECT_EQ(storagePathText(en, "/data", true), "Storage Path:  /data");
    EXPECT_EQ(storagePathText(zh, "/d", true), "存储路径:  /d");
    // This label takes no text table, so it is the same in both languages.
    EXPECT_EQ(deviceSNText("abc"), "SN: abc");
}

// The language is both a folder and the suffix of the page name. The product site is used for "zh"
// too, not the separate Chinese one.
TEST(Pages, UpdatePageCarriesTheLanguageTwice) {
    EXPECT_EQ(updatePageUrl(sites(), "en"), "https://product.example/en/darwin-amd64-update-en/");
    EXPECT_EQ(updatePageUrl(sites(), "zh"), "https://product.example/zh/darwin-amd64-update-zh/");
}

// The entry is a whole number of GiB and the product with 2^30 must fit 64 signed bits. 8589934591
// * 2^30 is 2^63 - 2^30 and fits; one more gives 2^63, which does not, while -8589934592 gives
// exactly the smallest value. One sign and leading zeros are accepted, and blanks are not trimmed.
TEST(StorageSize, DecimalIntegersOfGiBThatFit) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    struct Case { const char* text; bool ok; std::int64_t bytes; };
    const Case cases[] = {
        {"+10", true, 10'737'418'240},
        {"10", true, 10 * GiB},
        {"0", true, 0},
        {"-3", true, -3 * GiB},
        {"007", true, 7 * GiB},
        {"8589934591", true, 8'589'934'591 * GiB},  // the largest that fits
        {"-8589934592", true, std::numeric_limits<std::int64_t>::min()},
        {"8589934592", false, 0},
        {"-8589934593", false, 0},
        {"99999999999999999999999", false, 0},
        {"1.5", false, 0},
        {"abc", false, 0},
        {" 10", false, 0},
        {"10 ", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"1e3", false, 0},
        {"１０", false, 0},  // full-width digits
    };
    for (const Case& c : cases) {
        const auto r = storageSizeBytes(c.text);
        EXPECT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(r.value(), c.bytes) << c.text;
            // What confirming accepts the entry never marks.
            EXPECT_TRUE(isDecimalInteger(c.text)) << c.text;
        } else {
            EXPECT_FALSE(r.status().message().empty());
        }
    }
    // The two messages tell text that is no number from a number that is too large; both quote the
    // entry as typed.
    EXPECT_EQ(storageSizeBytes("abc").status().message(), "parsing \"abc\": invalid syntax");
    EXPECT_EQ(storageSizeBytes("8589934592").status().message(),
              "parsing \"8589934592\": value out of range");
}

}  // namespace
}  // namespace orv::shell
