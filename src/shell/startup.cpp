#include "shell/startup.h"

#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMetaObject>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "platform/platform.h"
#include "shell/app.h"
#include "shell/mainwindow.h"
#include "shell/uitexts.h"

namespace orv::shell {

namespace {

// SIGTERM and SIGINT end the event loop the way a confirmed close does, so that the way out
// (closing the database) runs. The signals are blocked in every thread and taken by one
// thread that waits for them; it needs no state shared with a signal handler. exit(), unlike
// quit(), ends the loop without asking the windows, so no confirmation dialog holds it up.
void blockStopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(const sigset_t& set, QApplication& app) {
    std::thread([set, &app] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0)
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
}

// Stand-ins for the tasks that later parts of the program provide.
struct Tasks {
    // Holds the service port so that a second instance finds it taken.
    std::unique_ptr<platform::PortHold> service;
};

void startTasks(App&, Tasks& tasks) {
    tasks.service = std::make_unique<platform::PortHold>(kServicePort);
}

}  // namespace

int runApplication(int argc, char** argv) {
    sigset_t stopSignals;
    blockStopSignals(stopSignals);

    App app;
    app.settings = Settings::fromEnvironment();

    // Step 2: where the executable lies decides where the log and the identity file go.
    auto exePath = platform::getExecutablePath();
    if (!exePath) {
        std::cerr << "cannot find executable path" << std::endl;
        return 1;
    }
    app.exePath = *exePath;
    app.exeDir = platform::directoryOf(app.exePath);
    app.snfname = app.exeDir + "/sn.ini";

    // Every time the program formats or stores is UTC.
    setenv("TZ", "CST0", 1);
    tzset();

    app.logger = store::initLog("orvanelkt", app.exeDir, app.clock);
    if (!app.logger) app.logger = store::ZorvLogger::toStandardError(app.clock);
    store::ZorvLogger& log = *app.logger;

    if (!platform::tcpPortIsFree(kServicePort)) {
        log.writeLog("Application is already running or port is in use.");
        return 0;
    }

    char version[64];
    std::snprintf(version, sizeof version, "version: %s, buildnumber: %d", kVersion, kBuildNumber);
    log.writeLog(version);

    // A light window whatever the system's appearance.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication qapp(argc, argv);
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setApplicationName(kAppId);
    QApplication::setOrganizationName("");
    watchStopSignals(stopSignals, qapp);

    app.selectedLang = getlanguage();

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                            "/" + kAppId + "/" + kDataFolder;
    QDir().mkpath(dataDir);
    const std::string dbname = dataDir.toStdString() + "/" + kDatabaseFile;
    log.writeLog(dbname);

    auto db = store::Database::initDB(dbname, log);
    if (!db.ok()) return 1;
    app.SqlDB = std::move(db.value());

    store::getConfig(*app.SqlDB, app.FILESAVEPATH, app.exeDir);

    Tasks tasks;
    startTasks(app, tasks);

    MainWindow window(app.selectedLang);
    QPixmap icon;
    if (icon.load("orvanel.png")) {
        window.setWindowIcon(QIcon(icon));
        QApplication::setWindowIcon(QIcon(icon));
    } else {
        QApplication::setWindowIcon(QIcon(":/orvanel.png"));
    }
    window.resize(screenW, screenH);
    window.show();
    const int status = qapp.exec();
    (void)status;

    // The way out: the database is closed; the other tasks end with the process.
    app.SqlDB.reset();
    return 0;
}

}  // namespace orv::shell
