#pragma once
// The HTTPS service as start-up builds it (the route table, the middleware chain, every handler
// and the long connection) against a database and storage root in a private folder, made once
// per process, and one connection at a time to it over loopback TCP, after TLS. Between
// inputs the rows and stored files go back to a small fixed set, so every input meets the
// same world.
//
// The folder:
//   box/t.db, box/logs/     the database and the daily log
//   box/storage/            the storage root (alice's folder holds a.mb and a.tb)
//   box/tmp/                spill files of forms (TMPDIR too); empty once a connection ends
//   box/sentinel/           files outside the storage root; entries of alice name them
// Everything but the first three stays as it was made, and nothing outside them is even
// opened while a connection runs (inotify tells, so no marker text that the fuzzer could learn
// and echo back is needed).

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "api/env.h"
#include "api/routes.h"
#include "fuzz_support.h"
#include "index/folders.h"
#include "index/model.h"
#include "longconn/clientmap.h"
#include "longconn/session.h"
#include "store/schema.h"
#include "web/blocking.h"
#include "web/engine.h"
#include "web/server.h"

namespace orv::fuzz {

namespace fs = std::filesystem;

inline constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
// The text of every file outside the storage root.
inline constexpr std::string_view kSentinelText = "a file outside the storage root";
// A connection must be over this long after the client stopped sending.
inline constexpr auto kConnectionBound = std::chrono::seconds(10);
// Replies beyond this are not kept (the fuzzer's inputs are far smaller).
inline constexpr std::size_t kMaxReplyKept = 8u << 20;

// A stream that writes nowhere, for the request log.
class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class ServiceWorld {
public:
    explicit ServiceWorld(std::string_view tag)
        : dir_(tag),
          box_(dir_.path() / "box"),
          settings_(Settings::fromEnvironment()),
          clock_(std::chrono::sys_days{std::chrono::year{2024} / 5 / 23} + std::chrono::hours{10}),
          identity_((box_ / "sn.ini").string(), settings_, relayState_, [] { return std::string(kMachineId); }),
          nullLog_(&nullBuffer_),
          acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        fs::create_directories(root());
        fs::create_directories(tmp());
        fs::create_directories(box_ / "sentinel" / "sub");
        std::ofstream(box_ / "sentinel" / "secret.txt") << kSentinelText;
        std::ofstream(box_ / "sentinel" / "sub" / "secret.mb") << kSentinelText;
        ::setenv("TMPDIR", tmp().c_str(), 1);
        logger_ = store::initLog("orvanelkt", box_.string(), clock_);
        db_ = std::move(store::Database::initDB((box_ / "t.db").string(), *logger_).value());
        storageRoot_.set(root().string());
        serverOptions_.tempDir = tmp().string();
        snapshot_ = outsideSnapshot();
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        check(watch_ >= 0, "inotify is available");
        constexpr std::uint32_t kAnyUse = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const fs::path& p : {box_ / "sentinel", box_ / "sentinel" / "sub", dir_.path()})
            check(::inotify_add_watch(watch_, p.c_str(), kAnyUse) >= 0, "the sentinels can be watched");
        // In the box itself only new, removed or renamed names count: the database and the
        // log change there all along.
        boxWatch_ = ::inotify_add_watch(watch_, box_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        check(boxWatch_ >= 0, "the box can be watched");
    }
    ~ServiceWorld() {
        if (watch_ >= 0) ::close(watch_);
    }

    fs::path root() const { return box_ / "storage"; }
    fs::path tmp() const { return box_ / "tmp"; }
    std::string proof(const std::string& user) const { return identity_.rc4_encryption(user); }

    // Runs one connection: the client sends `first`; when `awaitReply` is not empty it waits
    // until the reply holds it and sends `rest` (as a WebSocket client waits for the upgrade);
    // then it half-closes and reads everything until the service closes. Gives what the
    // service sent.
    std::string connection(std::string_view first, std::string_view awaitReply = {}, std::string_view rest = {}) {
        reset();
        (void)outsideUses(false);  // the reset's own
        std::string out;
        bool clientDone = false;
        // Connected and accepted on the io_context too: libFuzzer's timer signals would
        // interrupt a blocking connect.
        asio::ip::tcp::socket client(ioc_);
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket server) {
            check(!ec, "the harness's connection is accepted");
            startConnection(std::move(server));
        });
        client.async_connect(acceptor_.local_endpoint(), [&](boost::system::error_code ec) {
            check(!ec, "the harness connects");
            asio::co_spawn(ioc_, talk(client, first, awaitReply, rest, out, clientDone), asio::detached);
        });
        ioc_.run_for(kConnectionBound);
        check(clientDone && ioc_.stopped(), "a connection ends once its client stops sending");
        ioc_.restart();
        finishSession();
        check(!outsideUses(true), "no file outside the storage root is opened or changed");
        check(out.empty() || out.rfind("HTTP/1.", 0) == 0, "a reply begins with a status line");
        return out;
    }

    // The properties that hold between connections.
    void checkWorld() {
        check(outsideSnapshot() == snapshot_, "nothing outside the storage root changes");
        check(fs::is_empty(tmp()), "a connection leaves no temporary file");
        check(clients_ == nullptr || clients_->snapshot().empty(), "a session that ended leaves no phone online");
        const auto rows = db_->queryDBRows("pragma_quick_check", {"quick_check"}, 0, "1=1", {});
        check(rows.ok() && rows.value().size() == 1 && rows.value()[0].at("quick_check") == "ok",
              "the database passes its quick check");
        reportFaults();
    }

private:
    using Snapshot = std::map<std::string, std::pair<std::uintmax_t, std::int64_t>>;

    // Every file and folder of the private folder outside the storage root, the spill folder,
    // the log and the database, with its size and change time.
    Snapshot outsideSnapshot() const {
        Snapshot out;
        const std::set<fs::path> skipped = {root(), tmp(), box_ / "logs"};
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            if (skipped.count(p)) {
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = p.filename().string();
            if (p.parent_path() == box_ && name.rfind("t.db", 0) == 0) continue;
            struct stat st {};
            ::lstat(p.c_str(), &st);
            out[p.string()] = {static_cast<std::uintmax_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
        }
        return out;
    }

    // Whether anything outside the storage root was used since the last call: any event on
    // the sentinels or the private folder, a name that came or went in the box other than the
    // database's files.
    bool outsideUses(bool report) {
        bool used = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(watch_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len ? std::string(e->name) : std::string();
                const bool databaseFile = e->wd == boxWatch_ && name.rfind("t.db", 0) == 0;
                if (!databaseFile && !(e->mask & IN_IGNORED)) {
                    if (report && !used) std::cerr << "used outside the storage root: wd " << e->wd << " " << name << " mask "
                                         << std::hex << e->mask << std::dec << std::endl;
                    used = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return used;
    }

    // Back to the fixed world: no rows but a few of alice's, her two files, and objects of a
    // session that start empty (time keys, locks, the online list, the engine).
    void reset() {
        engine_.reset();
        longconnEnv_.reset();
        env_.reset();
        traffic_.reset();
        for (const auto& table : store::kTables) (void)db_->execDB("DELETE FROM " + std::string(table.name), {});
        (void)db_->execDB("DELETE FROM sqlite_sequence", {});
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec)) fs::remove_all(e.path(), ec);
        for (const auto& e : fs::directory_iterator(tmp(), ec)) fs::remove_all(e.path(), ec);
        if (logger_) {
            for (const auto& e : fs::directory_iterator(box_ / "logs", ec)) fs::resize_file(e.path(), 0, ec);
        }

        const std::string userDir = index::userFolder(root().string(), "alice");
        fs::create_directories(userDir);
        std::ofstream(userDir + "/a.mb") << "data of a";
        std::ofstream(userDir + "/a.tb") << "thumbnail of a";
        index::createShareDir(*db_, clock_);  // id 1
        auto entry = [&](const char* ftype, const char* title, const std::string& fname, const char* parent,
                         const char* source) {
            (void)db_->insertDB("filebox", {{"ftype", std::string(ftype)}, {"title", std::string(title)},
                                            {"fname", fname}, {"avatar", std::string("a.tb")},
                                            {"fsize", std::int64_t{9}}, {"source", std::string(source)},
                                            {"owner", std::string("alice")}, {"parent", std::string(parent)},
                                            {"fiv", std::string("0123456789abcdef")}, {"fkey", std::string("")},
                                            {"extname", std::string(".jpg")},
                                            {"delflag", std::int64_t{0}}, {"secret", std::int64_t{0}},
                                            {"livetime", std::int64_t{0}}});
        };
        entry("folder", "Pics", "", "Root", "alice");                                    // id 2
        entry("pic", "one", "a.mb", "Root/Pics", "alice");                               // id 3
        entry("doc", "two", (box_ / "sentinel" / "secret.txt").string(), "Root", "alice");  // id 4: leaves the root
        entry("doc", "three", "../../sentinel/sub/secret.mb", "Root", "alice");           // id 5: so does this
        entry("pic", "shared", "a.mb", "Root/Share", "share");                           // id 6

        timeKeys_ = std::make_unique<TimeKeys>(clock_);
        traffic_ = std::make_unique<store::BatchWriter>(*db_, "flowtj", *logger_);
        folderLock_ = std::make_unique<index::FolderLock>();
        pathLocks_ = std::make_unique<api::PathLocks>();
        clients_ = std::make_unique<longconn::ClientMap>();
        env_ = std::make_unique<api::ApiEnv>(api::ApiEnv{settings_, clock_, *db_, storageRoot_, *logger_, identity_,
                                                         relayState_, *timeKeys_, *traffic_, *folderLock_,
                                                         *pathLocks_, blocking_, folderLane_});
        longconnEnv_ = std::make_unique<longconn::LongConnEnv>(longconn::LongConnEnv{*env_, *clients_});
        faults_.str({});
        web::EngineOptions options;
        options.log = &nullLog_;
        options.errors = &faults_;
        engine_ = std::make_unique<web::Engine>(std::move(options));
        api::InitRouter(*engine_, *env_,
                        [le = longconnEnv_.get()](web::Context& ctx) { return longconn::LongConnect(ctx, *le); });
    }

    void finishSession() {
        if (traffic_) traffic_->flush();
    }

    // A fault that a handler threw is answered with 500 and kept in the error log: each
    // distinct one is shown once, so a run names them without stopping.
    void reportFaults() {
        std::string line;
        std::istringstream in(faults_.str());
        while (std::getline(in, line)) {
            const std::string key = line.substr(0, 160);
            if (shownFaults_.insert(key).second) std::cerr << "fault answered with 500: " << line << std::endl;
        }
        faults_.str({});
    }

    void startConnection(asio::ip::tcp::socket server) {
        asio::co_spawn(ioc_, web::serveConnection(std::move(server), *engine_, serverOptions_), asio::detached);
    }

    static asio::awaitable<void> talk(asio::ip::tcp::socket& client, std::string_view first,
                                      std::string_view awaitReply, std::string_view rest, std::string& out,
                                      bool& done) {
        boost::system::error_code ec;
        auto send = [&](std::string_view bytes) -> asio::awaitable<void> {
            if (bytes.empty()) co_return;
            co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        };
        std::array<char, 16384> piece;
        auto readSome = [&]() -> asio::awaitable<bool> {
            boost::system::error_code rec;
            const std::size_t n = co_await client.async_read_some(asio::buffer(piece),
                                                                  asio::redirect_error(asio::use_awaitable, rec));
            if (out.size() < kMaxReplyKept) out.append(piece.data(), n);
            co_return !rec;
        };
        co_await send(first);
        bool open = true;
        if (!awaitReply.empty()) {
            while (open && out.find(awaitReply) == std::string::npos) open = co_await readSome();
            if (open) co_await send(rest);
        }
        client.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        while (open) open = co_await readSome();
        client.close(ec);
        done = true;
    }

    TempDir dir_;
    fs::path box_;
    Settings settings_;
    ManualClock clock_;
    cloud::RelayState relayState_;
    cloud::Identity identity_;
    std::unique_ptr<store::ZorvLogger> logger_;
    std::unique_ptr<store::Database> db_;
    store::StorageRoot storageRoot_;
    NullBuffer nullBuffer_;
    std::ostream nullLog_;
    std::ostringstream faults_;
    std::set<std::string> shownFaults_;
    Snapshot snapshot_;
    web::ServerOptions serverOptions_;
    // One pool thread: what a handler hands over runs in the order it was handed over.
    web::BlockingPool blocking_{1};
    web::BlockingLane folderLane_{blocking_};
    int watch_ = -1;
    int boxWatch_ = -1;

    // One connection's objects, made afresh for each.
    std::unique_ptr<TimeKeys> timeKeys_;
    std::unique_ptr<store::BatchWriter> traffic_;
    std::unique_ptr<index::FolderLock> folderLock_;
    std::unique_ptr<api::PathLocks> pathLocks_;
    std::unique_ptr<longconn::ClientMap> clients_;
    std::unique_ptr<api::ApiEnv> env_;
    std::unique_ptr<longconn::LongConnEnv> longconnEnv_;
    std::unique_ptr<web::Engine> engine_;

    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
};

}  // namespace orv::fuzz
