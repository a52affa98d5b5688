/*
 * Sets up and takes down the surroundings of a handler test, and makes requests that pass the
 * login unless told otherwise. The pieces are built in the order they need each other, with the
 * environment last because it is made from all the others, and they are released in reverse before
 * the folder is deleted.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orv::api::testing {

namespace fs = std::filesystem;

// Must run inside a test, because current_test_info() is null elsewhere. The process id and test
// name keep parallel test processes apart, but two worlds in one test would share a folder.
ApiWorld::ApiWorld()
    : dir(fs::temp_directory_path() /
          ("orv_api_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name())),
      settings(Settings::fromEnvironment()),
      clock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 23} + std::chrono::hours{10}),
      identity((dir / "sn.ini").string(), settings, relayState, [] { return std::string(kMachineId); }),
      timeKeys(clock) {
    fs::remove_all(dir);
    fs::create_directories(root());
    logger = store::initLog("orvanelkt", dir.string(), clock);
    db = std::move(store::Database::initDB((dir / "t.db").string(), *logger).value());
    storageRoot.set(root().string());
    traffic = std::make_unique<store::BatchWriter>(*db, "flowtj", *logger);
    env.reset(new ApiEnv{settings, clock, *db, storageRoot, *logger, identity, relayState, timeKeys,
                         *traffic, folderLock, pathLocks, blocking, folderLane});
}

ApiWorld::~ApiWorld() {
    env.reset();
    // The writer was built on the database, so it has to go first.
    traffic.reset();
    db.reset();
    fs::remove_all(dir);
}

std::unique_ptr<web::FakeContext> ApiWorld::request(const std::string& method,
                                                    const std::string& target,
                                                    const std::string& user,
                                                    const std::map<std::string, std::string>& headers) {
    auto c = std::make_unique<web::FakeContext>(method, target);
    std::map<std::string, std::string> all = {
        {"User-Agent", kUserAgent}, {"authuser", user}, {"authkey", proof(user)}};
    // Runs after the defaults are filled in, so a caller's value wins, even an empty one.
    for (const auto& [name, value] : headers) all[name] = value;
    for (const auto& [name, value] : all) c->setHeader(name, value);
    c->setPeer("192.168.1.20", 50123).setTls(true);
    return c;
}

}  // namespace orv::api::testing
