#pragma once
// The main window: its content, the two-second refresh, the actions behind its buttons and
// links, and the close confirmation. What the widgets show is computed in windowmodel.h.

#include <QMainWindow>
#include <QPointer>
#include <QThreadPool>
#include <cstdint>
#include <functional>
#include <string>

#include "base/settings.h"
#include "base/status.h"
#include "cloud/relaystate.h"
#include "longconn/clientmap.h"
#include "shell/uitexts.h"
#include "shell/windowmodel.h"
#include "store/db.h"
#include "store/zorvlogger.h"

class QFrame;
class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace orv::shell {

class DeviceListModel;

inline constexpr const char* kFooterText =
    "Copyright \u00a9 Halcyrion Technology Co., Ltd. All rights reserved.";
inline constexpr int kRefreshMilliseconds = 2000;

// What the window reads, changes and calls; all of it outlives the window.
struct WindowDeps {
    const UiTexts& texts;
    const Settings& settings;
    cloud::RelayState& relayState;
    const longconn::ClientMap& clientMap;
    store::StorageRoot& FILESAVEPATH;
    store::Database& db;
    store::ZorvLogger& logger;
    std::string sntext;   // the device SN, read once
    std::string qrfname;  // the pairing QR image, "" when it could not be written
    // Starts a new relay session and returns at once; called on the GUI thread.
    std::function<void()> connectServer;
    // Hands the storage size (bytes) to the cloud service; may wait for it, so it runs on a
    // worker thread. Empty: nothing is sent.
    std::function<void(std::int64_t)> setSpace;
    // Opens a web page in the user's browser.
    std::function<void(const std::string&)> openURL;
};

// A rectangle of one colour with rounded corners, sized by whoever holds it.
class Bar : public QWidget {
public:
    Bar(Rgba colour, int radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Rgba colour_;
    int radius_;
};

struct SpaceBarChart {
    QWidget* chart;
    Bar* totalBar;
    Bar* usedBar;
    QLabel* infoLabel;
};

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(WindowDeps deps);
    ~MainWindow() override;

    // One tick of the refresh: the update, then a new relay session while the last one is
    // closed.
    void refreshTick();
    // Brings every shown value but the storage path up to date.
    void updateTrafficeLabel();

    // Actions of the buttons and links. The dialog-free halves are separate so that they
    // can be driven directly.
    void chooseStoragePath();
    // Takes the folder as the storage root; an error, and nothing changed, for a folder in
    // which no file can be created.
    Status applyStoragePath(const std::string& path);
    void askStorageSize();
    // Sets the size at once and hands it to the cloud service in the background; an error
    // for a text that is not a whole number of GiB that fits.
    Status applyStorageSize(const std::string& text);
    void copySN();
    void showQRPopup();
    void openUpdatePage();
    void openDownloadPage();
    void openSupportPage();

    QWidget* popupWindow() const { return popupWindow_; }
    // Waits until every size hand-over started so far has finished.
    void waitForBackgroundWork() { background_.waitForDone(); }

protected:
    // Closing asks first; only a confirmed close ends the application.
    void closeEvent(QCloseEvent* event) override;

private:
    std::string text(const std::string& key) const { return deps_.texts(key); }
    // The bars stand in the canvas, which holds the chart.
    SpaceBarChart createSpaceBarChart(std::int64_t used, std::int64_t total, QWidget* canvas);
    void updateSpaceBarChart(std::int64_t used, std::int64_t total);
    void setStatus(const StatusView& status);

    WindowDeps deps_;
    QLabel* statusLabel_ = nullptr;
    QLabel* storagePath_ = nullptr;
    Bar* totalspacebar_ = nullptr;
    Bar* usedspaceBar_ = nullptr;
    QLabel* spaceinfoLabel_ = nullptr;
    QLabel* softwareVersion_ = nullptr;
    QLabel* newversionlink_ = nullptr;
    QLabel* deviceName_ = nullptr;
    DeviceListModel* clientList_ = nullptr;
    QTimer* refresh_ = nullptr;
    QPointer<QWidget> popupWindow_;
    // Size hand-overs; its destructor waits for them.
    QThreadPool background_;
};

}  // namespace orv::shell
