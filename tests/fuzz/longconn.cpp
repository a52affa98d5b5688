// The long connection's message handling: each line of the input is one message of a phone's
// session, handled against a fresh database holding a few entries of the user. Every reply
// must be a JSON object.

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/env.h"
#include "fuzz_support.h"
#include "index/model.h"
#include "longconn/session.h"

namespace {

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

// The objects start-up makes, in a private folder.
struct World {
    // Members are initialised in the order they are declared below, not in the order of this list,
    // so settings and relayState have to stay above identity, and clock above timeKeys. The
    // starting time is fixed at 10:00 UTC on 23 May 2024, whatever the machine's clock says.
    explicit World(const std::filesystem::path& dir)
        : settings(orv::Settings::fromEnvironment()),
          clock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 23} + std::chrono::hours{10}),
          identity((dir / "sn.ini").string(), settings, relayState, [] { return std::string(kMachineId); }),
          timeKeys(clock) {
        std::filesystem::create_directories(dir / "storage");
        logger = orv::store::initLog("orvanelkt", dir.string(), clock);
        db = std::move(orv::store::Database::initDB((dir / "t.db").string(), *logger).value());
        storageRoot.set((dir / "storage").string());
        traffic = std::make_unique<orv::store::BatchWriter>(*db, "flowtj", *logger);
        env = std::make_unique<orv::api::ApiEnv>(orv::api::ApiEnv{settings, clock, *db, storageRoot, *logger, identity,
                                                                  relayState, timeKeys, *traffic, folderLock, pathLocks,
                                                                  blocking, folderLane});
    }
    // Takes down the users before what they use: env was built over traffic and the database, and
    // traffic over the database. The logger and the pool outlive all three, since members are
    // destroyed only after this body.
    ~World() {
        env.reset();
        traffic.reset();
        db.reset();
    }

    orv::Settings settings;
    orv::ManualClock clock;
    std::unique_ptr<orv::store::ZorvLogger> logger;
    std::unique_ptr<orv::store::Database> db;
    orv::store::StorageRoot storageRoot;
    orv::cloud::RelayState relayState;
    orv::cloud::Identity identity;
    orv::TimeKeys timeKeys;
    std::unique_ptr<orv::store::BatchWriter> traffic;
    orv::index::FolderLock folderLock;
    orv::api::PathLocks pathLocks;
    // One worker; folderLane is built on this pool and so must stay declared after it.
    orv::web::BlockingPool blocking{1};
    orv::web::BlockingLane folderLane{blocking};
    std::unique_ptr<orv::api::ApiEnv> env;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    // Declared before the world, so it is destroyed after it: the database is closed before its
    // folder is removed.
    orv::fuzz::TempDir dir("longconn");
    World w(dir.path());
    longconn::ClientMap clients;
    longconn::LongConnEnv env{*w.env, clients};

    api::User alice;
    alice.username = "alice";
    alice.uuid = "phone-1";
    alice.appVersion = "2.3.0";
    const std::string userDir = index::userFolder(w.storageRoot.get(), "alice");
    std::filesystem::create_directories(userDir);
    // Four bytes, matching the fsize of 4 that each row below carries.
    std::ofstream(userDir + "/a.mb") << "data";
    auto entry = [&](const char* ftype, const char* title, const char* fname, const char* parent) {
        (void)w.db->insertDB("filebox", {{"ftype", std::string(ftype)}, {"title", std::string(title)},
                                         {"fname", std::string(fname)}, {"avatar", std::string("a.mb")},
                                         {"fsize", std::int64_t{4}}, {"source", std::string("alice")},
                                         {"owner", std::string("alice")}, {"parent", std::string(parent)}});
    };
    // The ids in these notes follow from the order of insertion into an empty table, so a new
    // entry belongs at the end.
    entry("folder", "Pics", "", "Root");             // id 1
    entry("pic", "one", "a.mb", "Root/Pics");         // id 2
    const std::string outside = (dir.path() / "outside.txt").string();
    std::ofstream(outside) << "not the box's";
    entry("doc", "two", outside.c_str(), "Root");     // id 3: a stored name that leaves the root
    entry("folder", "Share", "", "Root");            // id 4

    fuzz::Input in(data, size);
    // At most 16 messages per input, all against the same world, so a later one meets what earlier
    // ones changed. The test for the end comes after the handling: an empty input still gives one
    // empty message, while "a\nb\n" gives two, not three.
    for (int i = 0; i < 16; ++i) {
        const std::string_view message = in.line();
        if (const auto reply = longconn::handleMessage(env, alice, message)) {
            // With exceptions off, malformed text yields a discarded value, which is not an
            // object, so the check below reports it.
            const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
            fuzz::check(parsed.is_object(), "a reply is a JSON object");
        }
        if (in.empty()) break;
    }
    // Looked at once after the last message, which is enough because nothing here creates the file
    // again.
    fuzz::check(std::filesystem::exists(outside), "nothing outside the storage root is removed");
    return 0;
}
