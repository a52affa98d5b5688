/*
 * Tests the main window with a real log and database in a temporary folder, in-memory relay state
 * and client map, and callbacks that record what the window asks for. A test builds the window
 * with window(), changes the shared state, calls updateTrafficeLabel() or another method directly,
 * and then reads widgets found by object name. State changes are expected on screen after such a
 * refresh, not by themselves. Methods that open a modal dialog block, so the tests set a timer
 * beforehand that answers from inside the dialog's loop.
 */
#include "shell/mainwindow.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "qtapp.h"
#include "shell/qrcode.h"

namespace orv::shell {
namespace {

namespace fs = std::filesystem;

// Three different hosts, so that an opened address shows which setting it was built from.
Settings sites() {
    Settings s;
    s.downloadSite = "https://dl.example/";
    s.productSite = "https://product.example/";
    s.chineseSite = "https://cn.example/";
    return s;
}

class WindowTest : public testing::QtTest {
protected:
    // The order matters: the database needs the logger, and getConfig() needs the database. The
    // ASSERTs stop before a null logger or a failed database is dereferenced.
    void SetUp() override {
        QtTest::SetUp();
        dir_ = fs::temp_directory_path() / ("orv-window-" + std::to_string(::getpid()));
        // A run that broke off may have left a folder under the same process id, and an old
        // database there would change the starting state.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        logger_ = store::initLog("orvanelkt", dir_.string(), systemClock());
        ASSERT_TRUE(logger_);
        auto db = store::Database::initDB((dir_ / "test.db").string(), *logger_);
        ASSERT_TRUE(db.ok());
        db_ = std::move(db.value());
        // Leaves root_ and the "savepath" row at dir_, which is the state that the storage path
        // tests compare with.
        store::getConfig(*db_, root_, dir_.string());
    }
    // Takes things down in the reverse order of use: the window refers to the database and logger,
    // the database was opened with the logger, and the folder holds the files of both. The base
    // class comes last because widgets need the application.
    void TearDown() override {
        window_.reset();
        db_.reset();
        logger_.reset();
        fs::remove_all(dir_);
        QtTest::TearDown();
    }

    // Builds the window for one language; call it before child() or listedRows(), which look
    // inside window_. A further call in the same test replaces the window but keeps relay_, root_,
    // clients_ and the recorded calls, so loops must clear or carry over what they compare.
    MainWindow& window(const std::string& lang = "en", std::string qrfname = "") {
        texts_ = std::make_unique<UiTexts>(settings_, lang);
        window_ = std::make_unique<MainWindow>(WindowDeps{
            .texts = *texts_,
            .settings = settings_,
            .relayState = relay_,
            .clientMap = clients_,
            .FILESAVEPATH = root_,
            .db = *db_,
            .logger = *logger_,
            .sntext = "0123456789abcdef0123456789abcdef",
            .qrfname = std::move(qrfname),
            .connectServer = [this] { ++connects_; },
            .setSpace =
                [this](std::int64_t bytes) {
                    // Runs on whatever thread the window calls from and keeps the answer for the
                    // latest call alone. Without a lock here, tests must call
                    // waitForBackgroundWork() before they read sent_ or this flag.
                    sentOnGuiThread_ = std::this_thread::get_id() == guiThread_;
                    sent_.push_back(bytes);
                },
            .openURL = [this](const std::string& url) { opened_.push_back(url); },
        });
        return *window_;
    }

    // Finds a descendant by type and object name at any depth. It also serves for the list model,
    // which is a QObject but no widget. A missing child is reported by name here, yet null is
    // still returned to the caller.
    template <typename T = QLabel>
    T* child(const char* name) {
        T* w = window_->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // The texts of the online-device list, row by row, as the view shows them.
    std::vector<std::vector<std::string>> listedRows() {
        // Reads through the model's default display role, so the cells are the texts a view would
        // paint: model, system with version, app version and address.
        std::vector<std::vector<std::string>> rows;
        auto* list = child<QAbstractItemModel>("clientList");
        for (int r = 0; r < list->rowCount(); ++r) {
            std::vector<std::string> cells;
            for (int c = 0; c < list->columnCount(); ++c)
                cells.push_back(list->data(list->index(r, c)).toString().toStdString());
            rows.push_back(cells);
        }
        return rows;
    }

    // Opens the file afresh for each call while the logger still has it. A file that cannot be
    // opened gives an empty string, not an error.
    std::string logText() {
        std::ifstream in(logger_->fname());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    Settings settings_ = sites();
    std::unique_ptr<UiTexts> texts_;
    std::unique_ptr<store::ZorvLogger> logger_;
    std::unique_ptr<store::Database> db_;
    store::StorageRoot root_;
    cloud::RelayState relay_;
    longconn::ClientMap clients_;
    std::unique_ptr<MainWindow> window_;
    int connects_ = 0;
    // The fixture is constructed on the thread that runs the test body, which is also the one that
    // drives the widgets.
    std::thread::id guiThread_ = std::this_thread::get_id();
    std::vector<std::int64_t> sent_;
    // Starts as true so that a test expecting false also fails when setSpace was never called.
    bool sentOnGuiThread_ = true;
    std::vector<std::string> opened_;
};

TEST_F(WindowTest, StartsWithTheRedStoppedStatusWhateverTheRelayState) {
    // Set before the window is built, to show that the constructor does not take its status from
    // the relay; the first refresh does that.
    relay_.setConnectStatus("connected");
    window();
    auto* status = child("statusLabel");
    EXPECT_EQ(status->text(), "Starting...");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(child("storagePath")->text().toStdString(), "Storage Path: " + dir_.string());
    EXPECT_EQ(child("deviceSN")->text(), "SN: 0123456789abcdef0123456789abcdef");
    EXPECT_EQ(child("softwareVersion")->text(), "Software Version: 1.0.28");
    // isHidden() and not isVisible(): the window itself was never shown, so isVisible() would be
    // false for every child.
    EXPECT_TRUE(child("newversionlink")->isHidden());
    EXPECT_GE(child<QWidget>("deviceListScroll")->minimumWidth(), 480);
    EXPECT_GE(child<QWidget>("deviceListScroll")->minimumHeight(), 130);
}

TEST_F(WindowTest, ChineseWindow) {
    // No refresh follows, so title and status must come out in the chosen language from
    // construction alone.
    window("zh");
    EXPECT_EQ(window_->windowTitle(), QString::fromUtf8("Velmaro存储"));
    EXPECT_EQ(child("statusLabel")->text(), QString::fromUtf8("启动中..."));
}

TEST_F(WindowTest, RefreshShowsTheConnectedRunTimeInGreen) {
    window();
    relay_.setConnectStatus("connected");
    // The run time is the last receive time less the session start: 4725 - 1000 = 3725 seconds,
    // which is 1 hour, 2 minutes and 5 seconds.
    relay_.startSession(1000);
    relay_.setHtrcvtime(4725);
    relay_.setDevicename("desk-7");
    window_->updateTrafficeLabel();
    auto* status = child("statusLabel");
    EXPECT_EQ(status->text(), "Started 01:02:05");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(34, 139, 34));
    EXPECT_EQ(child("deviceName")->text(), "Device Name: desk-7");
    // Losing the connection must bring back both text and colour, on the same label object that
    // the pointer was taken from.
    relay_.setConnectStatus("connecting");
    window_->updateTrafficeLabel();
    EXPECT_EQ(status->text(), "Starting...");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(WindowTest, RefreshRebuildsTheListFromTheClientMap) {
    window();
    const auto relayed = longconn::NewClient("d1", "Pixel 8", "android", "14", "2.3.0", "127.0.0.1");
    const auto local = longconn::NewClient("d2", "iPhone", "ios", "17.2", "2.4.1", "192.168.1.20");
    clients_.put(relayed);
    clients_.put(local);
    window_->updateTrafficeLabel();
    const std::vector<std::vector<std::string>> both = {
        {"Pixel 8", "android 14", "2.3.0", "Transparent"},
        {"iPhone", "ios 17.2", "2.4.1", "192.168.1.20"},
    };
    EXPECT_EQ(listedRows(), both);
    // A second refresh does not add to the rows; a phone that left is gone.
    clients_.removeIfOwn(relayed);
    window_->updateTrafficeLabel();
    // No event loop runs in this test, so objects released with deleteLater() would linger. This
    // delivers their deletion before the list is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(listedRows(), (std::vector<std::vector<std::string>>{both[1]}));
    clients_.removeIfOwn(local);
    window_->updateTrafficeLabel();
    EXPECT_TRUE(listedRows().empty());
}

// Counts what the online-device list tells its view, one kind of change at a time.
struct ListSignals {
    // The lambdas capture this and have no context object, so the recorder must not be moved, and
    // it must live as long as the list can still change. Ranges are written first to last, both
    // included, as in "insert 2-2" for a single row.
    explicit ListSignals(QAbstractItemModel* list) {
        QObject::connect(list, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
            seen.push_back("insert " + std::to_string(first) + "-" + std::to_string(last));
        });
        QObject::connect(list, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
            seen.push_back("remove " + std::to_string(first) + "-" + std::to_string(last));
        });
        QObject::connect(list, &QAbstractItemModel::dataChanged, [this](const QModelIndex& from, const QModelIndex& to) {
            seen.push_back("change " + std::to_string(from.row()) + "-" + std::to_string(to.row()));
        });
        // Resets, layout changes and moves are recorded as well, so that an update which rebuilds
        // the whole list cannot pass for a small one.
        QObject::connect(list, &QAbstractItemModel::modelReset, [this] { seen.push_back("reset"); });
        QObject::connect(list, &QAbstractItemModel::layoutChanged, [this] { seen.push_back("layout"); });
        QObject::connect(list, &QAbstractItemModel::rowsMoved, [this] { seen.push_back("move"); });
    }
    std::vector<std::string> seen;
};

TEST_F(WindowTest, RefreshTellsTheListOnlyWhatChanged) {
    window();
    std::vector<std::shared_ptr<const longconn::Client>> phones;
    // The ids leave gaps, so that a later "d4" has to be inserted between existing rows and not
    // merely appended.
    for (const char* id : {"d1", "d3", "d5"}) {
        phones.push_back(longconn::NewClient(id, std::string("m") + id, "android", "14", "2.3.0", "10.0.0.1"));
        clients_.put(phones.back());
    }
    window_->updateTrafficeLabel();
    // Attached after the first refresh, so the three initial insertions are not recorded.
    ListSignals list(child<QAbstractItemModel>("clientList"));
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> seen;
        std::vector<std::string> models;  // first column, top to bottom
    };
    // The cases build on each other and must stay in this order. "d4" lands at row 2 after d1 and
    // d3, which pushes d5 to row 3, hence "change 3-3". Removing d1 at row 0 then leaves three
    // rows.
    const Case cases[] = {
        {"nothing changed", [] {}, {}, {"md1", "md3", "md5"}},
        // A new session of the same phone with the same texts is no change on screen.
        {"same texts again", [&] { clients_.put(longconn::NewClient("d3", "md3", "android", "14", "2.3.0", "10.0.0.1")); },
         {}, {"md1", "md3", "md5"}},
        {"one came", [&] { clients_.put(longconn::NewClient("d4", "md4", "ios", "17", "2.4.0", "127.0.0.1")); },
         {"insert 2-2"}, {"md1", "md3", "md4", "md5"}},
        {"one came back changed",
         [&] { clients_.put(longconn::NewClient("d5", "md5", "android", "14", "2.5.0", "10.0.0.1")); },
         {"change 3-3"}, {"md1", "md3", "md4", "md5"}},
        {"one left", [&] { clients_.removeIfOwn(phones[0]); }, {"remove 0-0"}, {"md3", "md4", "md5"}},
    };
    for (const Case& c : cases) {
        c.change();
        // Cleared between the change and the refresh, so that what is compared comes from this
        // refresh alone.
        list.seen.clear();
        window_->updateTrafficeLabel();
        EXPECT_EQ(list.seen, c.seen) << c.name;
        std::vector<std::string> models;
        for (const auto& row : listedRows()) models.push_back(row.at(0));
        EXPECT_EQ(models, c.models) << c.name;
    }
    // With d1 gone the rows are md3, md4 and md5, so row 1 is the phone that came and row 2 the
    // one with the new version.
    EXPECT_EQ(listedRows().at(1), (std::vector<std::string>{"md4", "ios 17", "2.4.0", "Transparent"}));
    EXPECT_EQ(listedRows().at(2).at(2), "2.5.0");
}

TEST_F(WindowTest, ManyPhonesComingAndGoingAtOnceStillShowTheMap) {
    window();
    // The zero padding makes text order equal number order, "d002" before "d010", so expected rows
    // can be built by counting up. A name takes four characters and the terminator, which fits the
    // buffer.
    const auto id = [](int i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "d%03d", i);
        return std::string(buf);
    };
    std::vector<std::shared_ptr<const longconn::Client>> phones;
    for (int i = 0; i < 300; ++i) {
        phones.push_back(longconn::NewClient(id(i), "m" + id(i), "android", "14", "2.3.0", "10.0.0.1"));
        clients_.put(phones.back());
    }
    window_->updateTrafficeLabel();
    // Every third leaves, every third comes back with another version: scattered steps.
    std::vector<std::vector<std::string>> expected;
    // Of 300 phones 100 leave, 100 change and 100 stay. Removals and changes alternate all the way
    // down, so a row number that is not adjusted for earlier removals would hit the wrong phone.
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            clients_.removeIfOwn(phones[static_cast<std::size_t>(i)]);
        } else if (i % 3 == 1) {
            clients_.put(longconn::NewClient(id(i), "m" + id(i), "android", "14", "9.9", "10.0.0.1"));
            expected.push_back({"m" + id(i), "android 14", "9.9", "10.0.0.1"});
        } else {
            expected.push_back({"m" + id(i), "android 14", "2.3.0", "10.0.0.1"});
        }
    }
    window_->updateTrafficeLabel();
    EXPECT_EQ(listedRows(), expected);
}

TEST_F(WindowTest, BarsFollowTheCanvasWidth) {
    window();
    relay_.setTotalfilelen(512);
    relay_.setSpaceSize(1024);
    struct Case { int canvas, total, used; };
    // From a canvas of 540 on, the expected bar is the canvas less 40, so 540 gives 500 and 600
    // gives 560; just below, at 539, it is 460. The used bar is half of that, as 512 of 1024 bytes
    // are used.
    for (const Case c : {Case{539, 460, 230}, Case{540, 500, 250}, Case{600, 560, 280}}) {
        window_->resize(c.canvas, 650);
        window_->show();
        QCoreApplication::processEvents();
        // Makes sure that the resize really took effect; a layout that forced another width would
        // make the bar numbers meaningless.
        ASSERT_EQ(window_->centralWidget()->width(), c.canvas);
        // Comes after the resize has been processed, because the refresh has to see the new width
        // to size the bars.
        window_->updateTrafficeLabel();
        EXPECT_EQ(child<QWidget>("totalspacebar")->width(), c.total) << c.canvas;
        EXPECT_EQ(child<QWidget>("usedspaceBar")->width(), c.used) << c.canvas;
    }
    EXPECT_EQ(child("spaceinfoLabel")->text(), "Used: 512 B / Cloud Storage: 1.00 KB");
}

// The widest run of one colour in any row of the window as it is drawn.
int widestRun(QWidget& window, QColor colour) {
    // Draws the window with its children into an image, so covered or clipped parts of a bar do
    // not count, unlike with width(). The pixel numbers assume a device pixel ratio of 1.
    const QImage image = window.grab().toImage();
    int widest = 0;
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            // Only an exact colour match continues a run. A single blended pixel ends it, which is
            // why the rounded ends are missing from the expected widths.
            run = image.pixelColor(x, y) == colour ? run + 1 : 0;
            widest = std::max(widest, run);
        }
    }
    return widest;
}

TEST_F(WindowTest, BarsAreDrawnAtTheirWholeWidthBesideTheButton) {
    window();
    window_->resize(550, 650);
    window_->show();
    QCoreApplication::processEvents();
    const QColor grey(211, 211, 211), blue(30, 144, 255);
    // Widths less the two blended pixels of the rounded ends. The bars are wider than the place
    // that the row leaves them beside the button (about 488 pixels), so 1000 of 1024 is 498
    // pixels, short of a full bar.
    struct Case { std::int64_t used, total; int grey, blue; };
    // At a window width of 550 a full bar is 510 wide, so 508 pixels are plain colour. For 1000 of
    // 1024, 510 * 1000 / 1024 is 498.05, cut to 498, which leaves 496. A 0 for a colour means that
    // it is not measured in that case.
    for (const Case c : {Case{0, 1024, 508, 0}, Case{1000, 1024, 0, 496}, Case{1024, 1024, 0, 508}}) {
        relay_.setTotalfilelen(c.used);
        relay_.setSpaceSize(c.total);
        window_->updateTrafficeLabel();
        QCoreApplication::processEvents();
        if (c.grey > 0) {
            EXPECT_EQ(widestRun(*window_, grey), c.grey) << c.used;
        }
        if (c.blue > 0) {
            EXPECT_EQ(widestRun(*window_, blue), c.blue) << c.used;
        }
    }
}

TEST_F(WindowTest, NewVersionLinkOnceShownStays) {
    window();
    // A refresh with nothing set in the relay state must leave the link hidden; otherwise the
    // later check would prove nothing.
    window_->updateTrafficeLabel();
    EXPECT_TRUE(child("newversionlink")->isHidden());
    relay_.setCheckbnumber(138);
    relay_.setCheckversion("1.0.29");
    window_->updateTrafficeLabel();
    auto* link = child("newversionlink");
    EXPECT_FALSE(link->isHidden());
    EXPECT_TRUE(link->text().contains("New version: 1.0.29"));
    // The number falls below the one that brought the link up, and the refresh must still not hide
    // it.
    relay_.setCheckbnumber(137);
    window_->updateTrafficeLabel();
    EXPECT_FALSE(link->isHidden());
}

TEST_F(WindowTest, TickStartsARelaySessionOnlyWhileClosed) {
    window();
    struct Case { const char* state; int connects; };
    int expected = 0;
    // The connectServer callback just counts and leaves the state alone, so each case sets its
    // own. The second "closed" shows that a new attempt follows after a connection was lost again.
    for (const Case c : {Case{"closed", 1}, Case{"connecting", 0}, Case{"connected", 0}, Case{"closed", 1}}) {
        relay_.setConnectStatus(c.state);
        window_->refreshTick();
        expected += c.connects;
        EXPECT_EQ(connects_, expected) << c.state;
    }
    const std::string log = logText();
    std::size_t lines = 0;
    // Each search starts one past the last hit, so every occurrence is counted. Two are expected,
    // one for each "closed" tick.
    for (std::size_t at = log.find("Reconnect node"); at != std::string::npos;
         at = log.find("Reconnect node", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST_F(WindowTest, StoragePathChangeReplacesTheRootAndTheConfigRow) {
    window();
    const std::string chosen = (dir_ / "elsewhere").string();
    // The folder has to exist first, since a missing one is refused and not created.
    fs::create_directories(chosen);
    EXPECT_TRUE(window_->applyStoragePath(chosen).ok());
    EXPECT_EQ(root_.get(), chosen);
    // After a change the label has two spaces behind the colon, where the freshly built window has
    // one. The comparison is exact, so the two tests differ on purpose.
    EXPECT_EQ(child("storagePath")->text().toStdString(), "Storage Path:  " + chosen);
    // The outer value() unwraps the query's result; the row inside may still be absent, which the
    // ASSERT checks before it is read.
    const auto row = db_->queryDBSingle("config", {"value"}, "name=?", {std::string("savepath")}).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("value"), chosen);
    // The refresh leaves the label alone.
    window_->updateTrafficeLabel();
    EXPECT_EQ(child("storagePath")->text().toStdString(), "Storage Path:  " + chosen);
}

// Folders in which not even root can make a file (sysfs, procfs), one that is gone and a file:
// refused with the system's reason, and the root, its config row and the label stay as they
// were.
TEST_F(WindowTest, StoragePathWhereNoFileCanBeMadeIsRefused) {
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before the cases run.
    std::ofstream(dir_ / "plain") << "x";
    const std::string gone = (dir_ / "gone").string(), plain = (dir_ / "plain").string();
    struct Case { std::string lang, path, message; };
    const std::string refused = "Files cannot be stored in this folder.\n";
    const Case cases[] = {
        {"en", "/sys/kernel", refused + "/sys/kernel: Permission denied"},
        // procfs gives a reason of its own, whatever it is.
        {"zh", "/proc/self", "无法在此文件夹中存储文件。\n/proc/self: "},
        {"en", gone, refused + gone + ": No such file or directory"},
        {"en", plain, refused + plain + ": Not a directory"},
    };
    for (const Case& c : cases) {
        window(c.lang);
        // Taken before the attempt, because its wording depends on the language of the case.
        const QString label = child("storagePath")->text();
        const Status status = window_->applyStoragePath(c.path);
        ASSERT_FALSE(status.ok()) << c.path;
        // An expected message that ends in ": " is only a prefix: the start must match, and some
        // reason must follow it. The other messages are compared whole.
        if (c.message.ends_with(": ")) {
            EXPECT_EQ(status.message().substr(0, c.message.size()), c.message);
            EXPECT_GT(status.message().size(), c.message.size()) << "no reason given";
        } else {
            EXPECT_EQ(status.message(), c.message);
        }
        // The root in memory, the stored row and the label are checked separately, as a refusal
        // that came too late could leave just one of them changed.
        EXPECT_EQ(root_.get(), dir_.string());
        const auto row = db_->queryDBSingle("config", {"value"}, "name=?", {std::string("savepath")}).value();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->at("value"), dir_.string());
        EXPECT_EQ(child("storagePath")->text(), label);
    }
    // A folder that takes files is taken, and the trial file is gone again.
    fs::create_directories(dir_ / "store");
    EXPECT_TRUE(window_->applyStoragePath((dir_ / "store").string()).ok());
    EXPECT_EQ(root_.get(), (dir_ / "store").string());
    EXPECT_TRUE(fs::is_empty(dir_ / "store"));
}

TEST_F(WindowTest, FolderChosenInTheDialogAndRefusedIsShownInAnErrorDialog) {
    window();
    QString shown;
    // Answers each modal dialog from inside its loop: the folder chooser picks /sys/kernel, the
    // error dialog is read and closed.
    QTimer answer;
    // The timer repeats because two dialogs come one after the other, and ticks in between find
    // neither and do nothing. A single shot would answer the chooser and leave the error dialog
    // open, blocking the test.
    QObject::connect(&answer, &QTimer::timeout, [&shown] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* chooser = qobject_cast<QFileDialog*>(modal)) {
            chooser->setDirectory("/sys");
            chooser->selectFile("kernel");
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object system.
            QMetaObject::invokeMethod(chooser, "accept");
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown = box->windowTitle() + "|" + box->text();
            box->accept();
        }
    });
    answer.start(10);
    // Returns only when both dialogs are closed, so shown is already filled in on the next line.
    // It stays empty, and the check fails, if no error dialog came up.
    window_->chooseStoragePath();
    EXPECT_TRUE(shown.startsWith("Error|Files cannot be stored in this folder.\n/sys/kernel: ")) << shown.toStdString();
    EXPECT_EQ(root_.get(), dir_.string());
}

TEST_F(WindowTest, StorageSizeIsSetAtOnceAndSentOffTheGuiThread) {
    window();
    // A starting size that no accepted case produces, so a refused text that altered it would be
    // noticed.
    relay_.setSpaceSize(5);
    struct Case { const char* text; bool ok; std::int64_t size; };
    // Whole numbers are taken as GB of 2^30 bytes: "+10" gives 10 * 1073741824 = 10737418240, and
    // "-3" is accepted as a negative size. 8589934592 is 2^33, which would make 2^63 bytes, one
    // more than std::int64_t holds, so it is refused.
    const Case cases[] = {
        {"1.5", false, 5}, {"abc", false, 5}, {" 10", false, 5}, {"", false, 5},
        {"8589934592", false, 5}, {"+10", true, 10'737'418'240}, {"0", true, 0},
        {"-3", true, -3'221'225'472},
    };
    std::vector<std::int64_t> expectedSent;
    for (const Case& c : cases) {
        EXPECT_EQ(window_->applyStorageSize(c.text).ok(), c.ok) << c.text;
        // Checked before the wait below, which shows that the size is set by the call itself and
        // not by the background work.
        EXPECT_EQ(relay_.spaceSize(), c.size) << c.text;
        if (c.ok) expectedSent.push_back(c.size);
        // Finishing each send before the next case keeps sent_ in the order of the cases and lets
        // this thread read it afterwards.
        window_->waitForBackgroundWork();
    }
    EXPECT_EQ(sent_, expectedSent);
    EXPECT_FALSE(sentOnGuiThread_);
}

TEST_F(WindowTest, OneQrPopupAtATime) {
    const std::string qr = getQRCode("0123456789abcdef0123456789abcdef", dir_.string());
    window("en", qr);
    window_->showQRPopup();
    // A QPointer turns null when its widget is destroyed, so it can be asked later whether the
    // popup is really gone.
    QPointer<QWidget> first = window_->popupWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "QR Code");
    auto* canvas = first->findChild<QLabel*>("imageCanvas");
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->pixmap().size(), QSize(200, 200));
    window_->showQRPopup();
    EXPECT_EQ(window_->popupWindow(), first.data());

    first->close();
    // Closing only schedules the deletion. Without delivering it here, the old popup would still
    // exist and the checks below would look too early.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_EQ(window_->popupWindow(), nullptr);
    // Once the old popup is destroyed, the window must forget it and be able to open another.
    window_->showQRPopup();
    EXPECT_NE(window_->popupWindow(), nullptr);
}

TEST_F(WindowTest, QrPopupIsAsLargeAsItsImageWithAMarginOfTen) {
    window("en", getQRCode("0123456789abcdef0123456789abcdef", dir_.string()));
    window_->showQRPopup();
    QWidget* popup = window_->popupWindow();
    ASSERT_NE(popup, nullptr);
    // Lets pending layout events run, so that size and geometry are the final ones.
    QCoreApplication::processEvents();
    // The image is 200 by 200, and 10 on each side makes 220. The label's position then shows that
    // the margin is even and not all on one side.
    EXPECT_EQ(popup->size(), QSize(220, 220));
    EXPECT_EQ(popup->findChild<QLabel*>("imageCanvas")->geometry(), QRect(10, 10, 200, 200));
}

TEST_F(WindowTest, PopupWithoutAnImageStillOpens) {
    window("en", "");
    window_->showQRPopup();
    ASSERT_NE(window_->popupWindow(), nullptr);
    // The label must exist even so; what is missing is its picture, which shows as a null pixmap.
    EXPECT_TRUE(window_->popupWindow()->findChild<QLabel*>("imageCanvas")->pixmap().isNull());
}

TEST_F(WindowTest, LinksOpenTheirPages) {
    struct Case { const char* lang; std::vector<std::string> pages; };
    // The pages are listed in the order of the three calls below. The language selects more than
    // the path: Chinese support comes from a different site, and the download path has a language
    // part for "zh" alone.
    const Case cases[] = {
        {"en", {"https://product.example/en/darwin-amd64-update-en/", "https://dl.example/download/",
                "https://product.example/documentation/"}},
        {"zh", {"https://product.example/zh/darwin-amd64-update-zh/", "https://dl.example/zh/download/",
                "https://cn.example/orvanelkt-install-guide/"}},
    };
    for (const Case& c : cases) {
        // The record belongs to the fixture and not to the window, so the first language's pages
        // would otherwise remain in it.
        opened_.clear();
        window(c.lang);
        window_->openUpdatePage();
        window_->openDownloadPage();
        window_->openSupportPage();
        EXPECT_EQ(opened_, c.pages) << c.lang;
    }
}

TEST_F(WindowTest, CopySNPutsItOnTheClipboardAndSaysSo) {
    window();
    QString shown;
    // The information dialog is modal: read it and close it from inside its loop.
    QTimer::singleShot(0, [&shown] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->windowTitle() + "|" + box->text();
            box->accept();
        }
    });
    // Comes back after the dialog is closed, so both the clipboard and the text read from the box
    // can be checked directly.
    window_->copySN();
    EXPECT_EQ(QApplication::clipboard()->text(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(shown, "Information|SN has been copied to the clipboard.");
}

}  // namespace
}  // namespace orv::shell
