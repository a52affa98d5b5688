#include "shell/startup.h"

#include <pthread.h>
#include <signal.h>
#ifdef __GLIBC__
#endif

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
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/service.h"
#include "api/workjob.h"
#include "cloud/cloudapi.h"
#include "cloud/httpclient.h"
#include "cloud/report.h"
#include "longconn/session.h"
#include "relay/session.h"
#include "cloud/registration.h"
#include "platform/openurl.h"
#include "platform/ownfolder.h"
#include "platform/platform.h"
#include "store/batchwriter.h"
#include "web/blocking.h"
#include "web/engine.h"
#include "web/form.h"
#include "web/iopool.h"
#include "web/portlogins.h"
#include "shell/app.h"
#include "shell/mainwindow.h"
#include "shell/qrcode.h"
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

// The long-lived tasks: a pool of io_contexts, one thread each, serves the HTTPS service,
// the long connections and the relay's tunnels; each is a coroutine on it. The relay session
// has a context and thread of its own, so that a node's frames, however large, never hold up
// the accept or a request.
class Tasks {
public:
    explicit Tasks(App& app)
        : traffic_(*app.SqlDB, "flowtj", *app.logger, {.maxHeld = app.settings.trafficRowsHeld}),
          env_{app.settings, app.clock,    *app.SqlDB,    app.FILESAVEPATH, *app.logger,
               *app.identity, app.relayState, app.timeKeys, traffic_,        app.folderLock,
               pathLocks_,    blocking_,      folderLane_},
          longconn_{env_, app.clientMap},
          workjob_(*app.SqlDB, app.FILESAVEPATH, app.clock, *app.logger,
                   api::WorkJobOptions{.logFolder = app.exeDir + "/logs"}),
          centerclient_(app.settings, cloud::HttpClient::Reuse::yes),
          cloudApi_(app.settings, app.relayState, centerclient_),
          reportjob_(*app.SqlDB, app.clock, app.settings, app.relayState, cloudApi_),
          registration_(app.settings, *app.identity, app.relayState, *app.logger),
          app_(app) {}

    ~Tasks() { stop(); }

    void start() {
        api::InitRouter(engine_, env_, [this](web::Context& ctx) { return longconn::LongConnect(ctx, longconn_); });
        relay_ = std::make_unique<relay::RelayService>(relay::RelayEnv{
            .ioc = relayIo_.first(),
            .settings = app_.settings,
            .state = app_.relayState,
            .identity = *app_.identity,
            .logger = *app_.logger,
            .clock = app_.clock,
            .registerDev = [this] { return registration_.registerDev(); },
            .getProxy = [this] { return cloudApi_.getProxy(); },
            .tunnelContext = [this]() -> asio::io_context& { return pool_.next(); },
            // A tunnel whose connection passed a login is a phone's, never displaced.
            .tunnelGate = std::make_shared<relay::TunnelGate>(
                relay::TunnelBounds{}, [this](std::uint16_t port) { return tunnelLogins_.loggedIn(port); }),
        });
        relay_->connectServer();
        workjob_.start();
        reportjob_.start();
        // Spill files of a run that was killed go now; without a folder of its own the
        // service spills to the temporary folder itself.
        std::error_code noTemp;
        auto spillFolder = platform::OwnFolder::make(std::filesystem::temp_directory_path(noTemp).string(),
                                                     "orvanelkt-spill");
        if (spillFolder.ok())
            spillFolder_ = std::move(spillFolder).value();
        else
            app_.logger->writeLog("no folder for spill files: " + spillFolder.status().message());
        // A failure here (port taken since the single-instance test) ends only the service.
        (void)api::Service(pool_, engine_, env_, bodyBudget_, spillBudget_, kServicePort, app_.descriptorLimit,
                           spillFolder_ ? spillFolder_->path() : std::string(), &tunnelLogins_);
        pool_.start();
        relayIo_.start();
    }

    // Stops the tasks before the database they use is closed, and commits the traffic rows
    // still waiting, for a few seconds at most when the database is busy. The blocking pool stops after the I/O threads, so that no handler's work
    // is handed back to a context that still runs, and goes before the contexts it hands to.
    void stop() {
        workjob_.stop();
        reportjob_.stop();
        relayIo_.stop();
        pool_.stop();
        blocking_.stop();
        relay_.reset();
        traffic_.stop();
    }

    const cloud::CloudApi& cloudApi() const { return cloudApi_; }
    // Starts a relay session unless one is under way.
    void connectServer() {
        if (relay_) relay_->connectServer();
    }

private:
    store::BatchWriter traffic_;
    api::PathLocks pathLocks_;
    api::ApiEnv env_;
    longconn::LongConnEnv longconn_;
    web::Engine engine_;
    // Request bodies held in memory by all connections together; outlives the pool.
    web::BodyBudget bodyBudget_{web::kBodyBudgetBytes, web::kBodyShares};
    // Their spill files on disk, likewise, in a folder of the program's own.
    web::BodyBudget spillBudget_{web::kSpillBudgetBytes, web::kSpillShares};
    std::unique_ptr<platform::OwnFolder> spillFolder_;
    // The tunnels' connections that passed a login, by local port: told by the HTTPS service,
    // asked by the relay's tunnel gate. Outlives the pool and the relay.
    web::PortLogins tunnelLogins_;
    // At least 4 threads, so that one slow disk does not stall the rest.
    web::IoPool pool_{std::max(4u, std::thread::hardware_concurrency())};
    // The relay session's own thread.
    web::IoPool relayIo_{1};
    // What handlers may wait on runs here; declared after the I/O pool, so destroyed before it.
    web::BlockingPool blocking_;
    // Folder chains, one at a time (they take the folder lock): waiting ones hold no thread.
    web::BlockingLane folderLane_{blocking_};
    // The maintenance loop, on a thread of its own.
    api::WorkJob workjob_;
    // The cloud service's shared client, and the usage report on a thread of its own.
    cloud::HttpClient centerclient_;
    cloud::CloudApi cloudApi_;
    cloud::ReportJob reportjob_;
    cloud::Registration registration_;
    // Made once the pool exists and gone before it is stopped for good.
    std::unique_ptr<relay::RelayService> relay_;
    // Gives back to the system what a burst of connections freed.
    platform::FreedMemoryReturner freedMemory_;
    App& app_;
};

}  // namespace

int runApplication(int argc, char** argv) {
    platform::returnLargeBlocksAtOnce();
    sigset_t stopSignals;
    blockStopSignals(stopSignals);

    App app;
    app.settings = Settings::fromEnvironment();
    app.descriptorLimit = platform::raiseOpenFileLimit();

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

    const store::LogLimits logLimits{.window = app.settings.logRepeatWindow};
    app.logger = store::initLog("orvanelkt", app.exeDir, app.clock, logLimits);
    if (!app.logger) app.logger = store::ZorvLogger::toStandardError(app.clock, logLimits);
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

    // The window: the SN is read once, the pairing QR code written once.
    const UiTexts texts(app.settings, app.selectedLang);
    const std::string sntext = app.identity->GetSN();
    auto window = std::make_unique<MainWindow>(WindowDeps{
        .texts = texts,
        .settings = app.settings,
        .relayState = app.relayState,
        .clientMap = app.clientMap,
        .FILESAVEPATH = app.FILESAVEPATH,
        .db = *app.SqlDB,
        .logger = log,
        .sntext = sntext,
        .qrfname = getQRCode(sntext, app.exeDir),
        // The refresh starts a new relay session whenever the last one has closed.
        .connectServer = [t = tasks.get()] { t->connectServer(); },
        // The window runs it off the GUI thread; its result changes nothing shown.
        .setSpace = [&api = tasks->cloudApi()](std::int64_t bytes) { (void)api.setSpace(bytes); },
        .openURL = [](const std::string& address) { platform::openURL(address); },
    });
    QPixmap icon;
    if (icon.load("orvanel.png")) {
        window->setWindowIcon(QIcon(icon));
        QApplication::setWindowIcon(QIcon(icon));
    } else {
        QApplication::setWindowIcon(QIcon(":/orvanel.png"));
    }
    window->resize(screenW, screenH);
    window->show();
    const int status = qapp.exec();
    (void)status;
    // Waits for a size hand-over still under way, before what it uses goes.
    window.reset();

    // The way out: the tasks stop, then the database is closed.
    tasks.reset();
    app.SqlDB.reset();
    return 0;
}

}  // namespace orv::shell
