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
#include <algorithm>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/service.h"
#include "platform/platform.h"
#include "store/batchwriter.h"
#include "web/engine.h"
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

// The long-lived tasks: one io_context run by a pool of threads serves the HTTPS service
// (and later the relay session and its tunnels); each request is a coroutine on it.
class Tasks {
public:
    explicit Tasks(App& app)
        : traffic_(*app.SqlDB, "flowtj"),
          env_{app.settings, app.clock,    *app.SqlDB,    app.FILESAVEPATH, *app.logger,
               *app.identity, app.relayState, app.timeKeys, traffic_,        app.folderLock} {}

    ~Tasks() { stop(); }

    void start() {
        api::InitRouter(engine_, env_, nullptr);
        // A failure here (port taken since the single-instance test) ends only the service.
        (void)api::Service(ioc_, engine_, env_, kServicePort);
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        const unsigned count = std::clamp(cores, 4u, 2 * cores);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    // Stops the tasks before the database they use is closed, and commits the traffic rows
    // still waiting.
    void stop() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        traffic_.flush();
    }

private:
    store::BatchWriter traffic_;
    api::ApiEnv env_;
    web::Engine engine_;
    web::asio::io_context ioc_;
    web::asio::executor_work_guard<web::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::vector<std::thread> threads_;
};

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
    app.identity = std::make_unique<cloud::Identity>(app.snfname, app.settings, app.relayState);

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
    index::createShareDir(*app.SqlDB, app.clock);

    auto tasks = std::make_unique<Tasks>(app);
    tasks->start();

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

    // The way out: the tasks stop, then the database is closed.
    tasks.reset();
    app.SqlDB.reset();
    return 0;
}

}  // namespace orv::shell
