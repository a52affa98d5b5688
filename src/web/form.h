#pragma once
// Request bodies as forms: URL-encoded and multipart/form-data. The multipart reader pulls
// the body through a reader function, so it works the same over a socket and in tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "web/context.h"
#include "web/url.h"

namespace orv::web {

// "type/subtype; k=v; k2="quoted"": type lower-cased, parameter names lower-cased.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};
std::optional<MediaType> parseMediaType(std::string_view text);

// Reduces a client-given file name to its last path element.
std::string baseName(std::string_view name);

// Whose body a request reads, for the shares of the budgets below.
struct BodyOwner {
    std::string login;  // the user name of a valid login, known from the headers; "" for none
    std::string peer;   // the peer's address group (web/addressgroup.h), for those without
};

// What requests of one kind may hold of a budget together. A request without a valid login is
// a stranger's: strangers together, and those of one address, get a small share, so that
// bodies that are never finished cannot take what phones need; one login gets at most its
// share, so that one account cannot take it all either.
struct BodyShares {
    std::size_t strangers = SIZE_MAX;
    std::size_t strangersPerPeer = SIZE_MAX;
    std::size_t perLogin = SIZE_MAX;
};

// The bytes of request bodies that all requests together may hold: one budget for memory (form
// values and file parts), one for the temporary files that file parts spill to. Each is made at
// start-up and shared by every request; a request takes from it before it keeps bytes and gives
// back all it took when its form goes away. Thread-safe; the lock is held for the counting only.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t bytes, BodyShares shares = {}) : total_(bytes), shares_(shares) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes n bytes for the owner; takes nothing and gives false when the total or the owner's
    // share has fewer left.
    bool take(const BodyOwner& owner, std::size_t n);
    void giveBack(const BodyOwner& owner, std::size_t n);
    std::size_t left() const;
    std::size_t total() const { return total_; }
    // What the owner's share holds: the owner's address for a stranger, else its login.
    std::size_t heldBy(const BodyOwner& owner) const;
    std::size_t heldByStrangers() const;

private:
    static std::string shareKey(const BodyOwner& owner);

    const std::size_t total_;
    const BodyShares shares_;
    mutable std::mutex lock_;
    std::size_t used_ = 0;
    std::size_t strangers_ = 0;
    std::unordered_map<std::string, std::size_t> shareUsed_;  // only shares that hold bytes
};

// The program's budget: a few requests at their own limits, far below a computer's memory.
inline constexpr std::size_t kBodyBudgetBytes = 256u << 20;
// Strangers get room for their parameter errors and no more: 32 MiB in all, 8 MiB from one
// address; one login gets half.
inline constexpr BodyShares kBodyShares{32u << 20, 8u << 20, kBodyBudgetBytes / 2};
// The program's budget for spill files: the temporary folder may be memory (tmpfs), so a few
// times the memory budget and no more. Only file parts of a logged-in upload spill: strangers
// get none of it, one login half.
inline constexpr std::size_t kSpillBudgetBytes = 1u << 30;
inline constexpr BodyShares kSpillShares{0, 0, kSpillBudgetBytes / 2};

// What one request took from the budget, all given back when the share goes away. Without a
// budget every take succeeds: only the request's own limits apply.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BodyBudget* budget, BodyOwner owner) : budget_(budget), owner_(std::move(owner)) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    ~BudgetShare() { giveBack(held_); }

    bool take(std::size_t n);
    void giveBack(std::size_t n);
    std::size_t held() const { return held_; }

private:
    BodyBudget* budget_ = nullptr;
    BodyOwner owner_;
    std::size_t held_ = 0;
};

// Per request. The memory limits count what the strings have allocated, not only their bytes.
struct FormLimits {
    std::size_t maxMemory = 32u << 20;         // file bytes held in memory, all parts together
    std::size_t maxValueBytes = 42u << 20;     // non-file values, all together
    std::size_t maxParts = 10000;              // multipart parts, or URL-encoded pairs
    std::size_t maxPartHeaderBytes = 64u << 10;
    std::size_t maxUrlEncodedBytes = 10u << 20;
    std::size_t maxSpillBytes = 256u << 20;    // file bytes in temporary files: a quarter of the budget
    std::string tempDir;                       // "" for the system's temporary directory
    BodyBudget* budget = nullptr;              // memory, shared by every request; none in tests
    BodyBudget* spillBudget = nullptr;         // spill files, shared likewise; none in tests
    BodyOwner owner;                           // whose share of the budgets the request takes
};

// The parsed form of one request. Owns the temporary files of its parts and removes them
// when it goes away.
class FormData {
public:
    FormData() = default;
    FormData(const FormData&) = delete;
    FormData& operator=(const FormData&) = delete;
    FormData(FormData&& other) noexcept;
    FormData& operator=(FormData&& other) noexcept;
    ~FormData();

    // Declared first, so that they give their bytes back after the values and files are gone.
    BudgetShare memory;
    BudgetShare spill;
    QueryValues values;
    std::vector<UploadedFile> files;
    // The memory budget could not hold a value that must stay in memory, or the spill budget a
    // file part that must go to disk: the request is refused.
    bool overBudget = false;

    std::optional<std::string> value(std::string_view key) const { return findValue(values, key); }
    const UploadedFile* file(std::string_view field) const;

private:
    void removeTempFiles();
};

// Gives up to size bytes of the body, 0 at its end.
using BodyReader = std::function<asio::awaitable<Result<std::size_t>>(char*, std::size_t)>;

// Reads a multipart/form-data body with the given boundary into out. Fails on a malformed
// body, on a body that ends before the closing delimiter and when a limit is passed; what was
// read until then stays in out. With FileParts::Drop every file part is read past and dropped,
// costing neither memory nor disk. A kept file part that finds no room in memory, within the
// request's limit or the budget, goes on in a temporary file. A value beyond the request's
// limit fails the reading; a value that the memory budget cannot hold, or file bytes beyond
// the request's spill limit or the spill budget, fail it with out.overBudget set.
asio::awaitable<Status> readMultipartForm(const BodyReader& read, std::string boundary,
                                          const FormLimits& limits, FileParts files, FormData& out);

// Reads an application/x-www-form-urlencoded body into out.
asio::awaitable<Status> readUrlEncodedForm(const BodyReader& read, const FormLimits& limits,
                                           FormData& out);

}  // namespace orv::web
