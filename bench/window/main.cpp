// Times the main window's refresh with 10,000 phones online: the refresh that first shows them
// all, then refreshes after a few phones left, came or came back with another app version, and
// refreshes with nothing changed. Each time is that of the GUI thread: the update itself and
// the layout and painting that it causes, on the offscreen platform.
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/mainwindow.h"

namespace {

namespace fs = std::filesystem;
using namespace orv;
using Timer = std::chrono::steady_clock;

constexpr int kPhones = 10'000;
constexpr int kRounds = 20;
// Per round: this many phones leave, as many new ones come, as many come back changed.
constexpr int kChangedEach = 10;
constexpr double kGoalMs = 20.0;

std::string devid(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "dev-%06d", i);
    return buf;
}

std::shared_ptr<const longconn::Client> phone(int i, const std::string& appver = "2.3.0") {
    static const char* const models[] = {"Pixel 8", "iPhone 15", "Galaxy S24", "Redmi Note 13"};
    const bool relayed = i % 5 == 0;  // some come through the relay tunnel
    return longconn::NewClient(devid(i), models[i % 4], i % 2 ? "ios" : "android", i % 2 ? "17.2" : "14",
                               appver, relayed ? "127.0.0.1" : "192.168." + std::to_string(i / 250 % 256) + "." +
                                                                   std::to_string(i % 250));
}

double timedRefresh(shell::MainWindow& window) {
    const auto start = Timer::now();
    window.updateTrafficeLabel();
    QCoreApplication::processEvents();  // layout and painting
    return std::chrono::duration<double, std::milli>(Timer::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const fs::path dir = fs::temp_directory_path() / ("orv_bench_window_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto logger = store::initLog("bench", dir.string(), systemClock());
    auto db = std::move(store::Database::initDB((dir / "bench.db").string(), *logger).value());
    Settings settings;
    const shell::UiTexts texts(settings, "en");
    cloud::RelayState relay;
    longconn::ClientMap clients;
    store::StorageRoot root;
    root.set(dir.string());
    auto window = std::make_unique<shell::MainWindow>(shell::WindowDeps{
        .texts = texts, .settings = settings, .relayState = relay, .clientMap = clients,
        .FILESAVEPATH = root, .db = *db, .logger = *logger, .sntext = "0123456789abcdef", .qrfname = "",
        .connectServer = {}, .setSpace = {}, .openURL = {}});
    window->resize(shell::screenW, shell::screenH);
    window->show();
    QCoreApplication::processEvents();

    std::vector<std::shared_ptr<const longconn::Client>> online;
    for (int i = 0; i < kPhones; ++i) {
        online.push_back(phone(i));
        clients.put(online.back());
    }
    const double first = timedRefresh(*window);

    std::vector<double> changed, unchanged;
    int next = kPhones;
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kChangedEach; ++k) {
            // Spread over the list: one leaves, one new comes, one comes back with another version.
            const std::size_t at = static_cast<std::size_t>((round * 7919 + k * 997) % kPhones);
            clients.removeIfOwn(online[at]);
            online[at] = phone(next++);
            clients.put(online[at]);
            const std::size_t back = (at + kPhones / 2) % kPhones;
            const int number = std::stoi(online[back]->devid.substr(4));
            online[back] = phone(number, "2.4." + std::to_string(round));
            clients.put(online[back]);
        }
        changed.push_back(timedRefresh(*window));
        unchanged.push_back(timedRefresh(*window));
    }

    int shown = -1;
    if (const auto* model = window->findChild<QAbstractItemModel*>("clientList")) shown = model->rowCount();
    std::printf("first refresh, %d phones new: %.1f ms\n", kPhones, first);
    std::printf("refresh, %d of %d phones changed: median %.2f ms (goal < %.0f ms), max %.2f ms of %d\n",
                3 * kChangedEach, kPhones, median(changed), kGoalMs,
                *std::max_element(changed.begin(), changed.end()), kRounds);
    std::printf("refresh, none of %d phones changed: median %.2f ms, max %.2f ms of %d\n", kPhones,
                median(unchanged), *std::max_element(unchanged.begin(), unchanged.end()), kRounds);
    window.reset();
    db.reset();
    fs::remove_all(dir);
    // The list must show every phone once (when it is a model; the figure stands either way).
    return shown == -1 || shown == kPhones ? 0 : 1;
}
