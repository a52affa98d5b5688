#include "web/form.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace orv::web {
namespace {

// The asterisk, the percent sign and the single quote pass as token characters, so in
// filename*=utf-8''a%20b both the name and the unquoted value are read in one go.
bool isTokenChar(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The characters that a backslash escapes in quotedValue().
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Parameter names are stored in this form, which is why "name" and "filename" can be looked up in
// lower case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Also drops a trailing carriage return, so a line cut at the newline needs no further care.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A quoted-string value. A backslash before a letter or digit stays a backslash: some
// clients send Windows paths without escaping them.
std::optional<std::string> quotedValue(std::string_view& rest) {
    // rest must start at the opening quote, hence the index from 1. On success rest continues
    // after the closing quote; on failure it is unchanged.
    std::string out;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') {
            rest.remove_prefix(i + 1);
            return out;
        }
        // a\"b gives a"b and a doubled backslash gives a single one, while C:\dir stays as
        // written.
        if (c == '\\' && i + 1 < rest.size() && isSpecial(rest[i + 1])) {
            out.push_back(rest[++i]);
            continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        out.push_back(c);
    }
    return std::nullopt;
}

// charset'language'percent-encoded
std::optional<std::string> extendedValue(std::string_view v) {
    // For utf-8''a%20b the quotes are at 5 and 6: the charset is "utf-8", the language between the
    // quotes is empty, and a%20b goes to unescape(). The language is never used.
    std::size_t a = v.find('\'');
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string charset = lower(v.substr(0, a));
    // Other charsets would need converting, so they yield nothing and a plain parameter of the
    // same name stays in force.
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    return unescape(v.substr(b + 1), false);
}

constexpr const char* kNoRoom = "form: no memory left for request bodies";
constexpr const char* kNoDisk = "form: no room left for spilled request bodies";

// The first allocation of a growing part; smaller ones stay inside the string itself.
constexpr std::size_t kFirstRoom = 64;

// Makes room for `extra` more bytes in s without letting the string choose its own growth: the
// new capacity at most doubles the old one, never passes `most`, and is taken from the share
// before it is allocated; the old allocation goes back once the bytes have moved. `charged` is
// what the share holds for s. False, with s unchanged, when there is no such room.
bool makeRoom(std::string& s, std::size_t extra, std::size_t most, BudgetShare& share, std::size_t& charged) {
    const std::size_t need = s.size() + extra;
    if (need <= s.capacity()) return true;
    if (need > most) return false;
    // std::clamp requires need <= most, which the test above has settled. A full string of 64
    // bytes that needs 10 more has need 74 and asks for 128, or for less if most is lower.
    std::size_t room = std::clamp(std::max(s.capacity() * 2, kFirstRoom), need, most);
    if (!share.take(room)) {
        // When the share refuses the generous size, the exact need gets a second chance before the
        // call fails.
        if (room == need || !share.take(need)) return false;
        room = need;
    }
    std::string grown;
    grown.reserve(room);
    grown.append(s);
    s.swap(grown);
    // charged is 0 for a string that has not been charged yet, so the first growth gives nothing
    // back.
    share.giveBack(charged);
    charged = room;
    return true;
}

// Pulls the body through a reader into a window that the parser consumes from the front. The
// window's own allocation is taken from the form's memory share like the values it holds.
class BodyWindow {
public:
    BodyWindow(const BodyReader& read, FormData& form, std::size_t most)
        : read_(read), form_(form), most_(most + kPiece) {}
    BodyWindow(const BodyWindow&) = delete;
    BodyWindow& operator=(const BodyWindow&) = delete;
    ~BodyWindow() { form_.memory.giveBack(charged_); }

    // The view holds until the next more(), which shifts and may reallocate the buffer; the parser
    // therefore asks for it again after each one.
    std::string_view view() const { return std::string_view(data_).substr(pos_); }
    // Only moves the start. The bytes stay in place until more(), so a view taken earlier remains
    // readable. n must not exceed the size of the view.
    void consume(std::size_t n) { pos_ += n; }

    // Appends more of the body; false at its end.
    asio::awaitable<Result<bool>> more() {
        if (eof_) co_return false;
        if (pos_ > 0) {
            data_.erase(0, pos_);
            pos_ = 0;
        }
        std::size_t old = data_.size();
        if (!makeRoom(data_, kPiece, most_, form_.memory, charged_)) {
            form_.overBudget = true;
            co_return Status::Error(kNoRoom);
        }
        data_.resize(old + kPiece);
        Result<std::size_t> got = co_await read_(data_.data() + old, kPiece);
        std::size_t n = got.ok() ? got.value() : 0;
        data_.resize(old + n);
        if (!got.ok()) co_return got.status();
        if (n == 0) {
            eof_ = true;
            co_return false;
        }
        co_return true;
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    const BodyReader& read_;
    FormData& form_;
    const std::size_t most_;  // what the parser may leave unconsumed, and one piece more
    std::string data_;
    std::size_t charged_ = 0;  // what the form's share holds for data_
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// Where the bytes of one part go: a value, a file in memory, or a file spilled to disk.
class PartSink {
public:
    // The memory limits count allocations; both are lowered by what a kept part holds.
    PartSink(const FormLimits& limits, std::size_t& memoryLeft, std::size_t& valueBytesLeft,
             FormData& form)
        : limits_(limits), memoryLeft_(memoryLeft), valueBytesLeft_(valueBytesLeft), form_(form) {}
    // A copy would close the same file and give back the same charge twice.
    PartSink(const PartSink&) = delete;
    PartSink& operator=(const PartSink&) = delete;
    ~PartSink() {
        // Still open here only when the part broke off. Its name is already listed in the form,
        // which removes the file.
        if (file_) std::fclose(file_);
        // A part that is not kept frees its bytes with the sink.
        if (!kept_) form_.memory.giveBack(charged_);
    }

    void startValue() { isFile_ = false; }
    void startFile(UploadedFile f) {
        isFile_ = true;
        file = std::move(f);
    }

    Status write(std::string_view bytes) {
        if (bytes.empty()) return Status::Ok();
        if (!isFile_) {
            if (value.size() + bytes.size() > valueBytesLeft_) return Status::Error("multipart: message too large");
            if (!makeRoom(value, bytes.size(), valueBytesLeft_, form_.memory, charged_)) {
                form_.overBudget = true;
                return Status::Error(kNoRoom);
            }
            value.append(bytes);
            return Status::Ok();
        }
        file.size += static_cast<std::int64_t>(bytes.size());
        if (!file_ && makeRoom(file.data, bytes.size(), memoryLeft_, form_.memory, charged_)) {
            file.data.append(bytes);
            return Status::Ok();
        }
        if (!file_) {
            Status s = spill();
            if (!s.ok()) return s;
        }
        return writeToFile(bytes);
    }

    Status finish() {
        if (!isFile_) {
            valueBytesLeft_ -= std::max(charged_, value.size());
            kept_ = true;
            return Status::Ok();
        }
        if (file_) {
            const bool ok = std::fflush(file_) == 0;
            const int error = errno;
            std::fclose(file_);
            file_ = nullptr;
            errno = error;
            if (!ok) return writeFailed();
            // The entry was registered when the file was made, so that it is removed even
            // when the body breaks off; fill in what is known now.
            for (auto& f : form_.files)
                if (f.tempPath == tempPath_) {
                    f.size = file.size;
                    return Status::Ok();
                }
            return Status::Ok();
        }
        memoryLeft_ -= std::max(charged_, file.data.size());
        kept_ = true;
        form_.files.push_back(std::move(file));
        return Status::Ok();
    }

    std::string value;
    UploadedFile file;

private:
    // Every byte on disk is taken from the spill budget first, within the request's limit.
    Status writeToFile(std::string_view bytes) {
        if (bytes.size() > limits_.maxSpillBytes - form_.spill.held() || !form_.spill.take(bytes.size())) {
            form_.overBudget = true;
            return Status::Error(kNoDisk);
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return writeFailed();
        return Status::Ok();
    }

    // A temporary folder without room is refused like the spill budget, not as a malformed
    // form: the request is beyond what the program can hold now.
    Status writeFailed(const char* what = "multipart: writing a temporary file failed") {
        if (errno == ENOSPC || errno == EDQUOT) {
            form_.overBudget = true;
            return Status::Error(kNoDisk);
        }
        return Status::Error(what);
    }

    Status spill() {
        std::error_code ec;
        std::filesystem::path dir = limits_.tempDir.empty()
                                        ? std::filesystem::temp_directory_path(ec)
                                        : std::filesystem::path(limits_.tempDir);
        if (ec) return Status::Error("multipart: no temporary directory: " + ec.message());
        std::string name = (dir / "orv-upload-XXXXXX").string();
        int fd = ::mkstemp(name.data());
        if (fd < 0) return writeFailed("multipart: cannot create a temporary file");
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            std::remove(name.c_str());
            return Status::Error("multipart: cannot open a temporary file");
        }
        tempPath_ = name;
        // The entry names the file; the bytes in memory stay with the sink until written, so
        // the entry never holds a copy of them (a cleared copy would keep its allocation).
        UploadedFile entry;
        entry.fieldName = file.fieldName;
        entry.fileName = file.fileName;
        entry.contentType = file.contentType;
        entry.tempPath = name;
        form_.files.push_back(std::move(entry));
        std::string held;
        held.swap(file.data);
        const Status written = writeToFile(held);
        // The rest of the part goes to the file: its memory goes back now.
        std::string().swap(held);
        form_.memory.giveBack(charged_);
        charged_ = 0;
        return written;
    }

    const FormLimits& limits_;
    std::size_t& memoryLeft_;
    std::size_t& valueBytesLeft_;
    FormData& form_;
    bool isFile_ = false;
    std::FILE* file_ = nullptr;
    std::string tempPath_;
    std::size_t charged_ = 0;  // what the request's share holds for this part's string
    bool kept_ = false;
};

Status earlyEnd() { return Status::Error("multipart: body ends before the closing delimiter"); }

}  // namespace

std::string BodyBudget::shareKey(const BodyOwner& owner) {
    return owner.login.empty() ? "peer " + owner.peer : "login " + owner.login;
}

bool BodyBudget::take(const BodyOwner& owner, std::size_t n) {
    const bool stranger = owner.login.empty();
    const std::size_t share = stranger ? shares_.strangersPerPeer : shares_.perLogin;
    std::string key = shareKey(owner);
    std::lock_guard hold(lock_);
    auto found = shareUsed_.find(key);
    const std::size_t held = found == shareUsed_.end() ? 0 : found->second;
    if (n > total_ - used_ || n > share - std::min(share, held)) return false;
    if (stranger && n > shares_.strangers - std::min(shares_.strangers, strangers_)) return false;
    if (n == 0) return true;
    used_ += n;
    if (stranger) strangers_ += n;
    if (found == shareUsed_.end())
        shareUsed_.emplace(std::move(key), n);
    else
        found->second += n;
    return true;
}

void BodyBudget::giveBack(const BodyOwner& owner, std::size_t n) {
    if (n == 0) return;
    std::lock_guard hold(lock_);
    auto found = shareUsed_.find(shareKey(owner));
    if (found == shareUsed_.end()) return;
    n = std::min(n, found->second);
    found->second -= n;
    if (found->second == 0) shareUsed_.erase(found);
    used_ -= n;
    if (owner.login.empty()) strangers_ -= n;
}

std::size_t BodyBudget::left() const {
    std::lock_guard hold(lock_);
    return total_ - used_;
}

std::size_t BodyBudget::heldBy(const BodyOwner& owner) const {
    std::lock_guard hold(lock_);
    auto found = shareUsed_.find(shareKey(owner));
    return found == shareUsed_.end() ? 0 : found->second;
}

std::size_t BodyBudget::heldByStrangers() const {
    std::lock_guard hold(lock_);
    return strangers_;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), owner_(std::move(other.owner_)), held_(other.held_) {
    other.held_ = 0;
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        giveBack(held_);
        budget_ = other.budget_;
        owner_ = std::move(other.owner_);
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool BudgetShare::take(std::size_t n) {
    if (budget_ && !budget_->take(owner_, n)) return false;
    held_ += n;
    return true;
}

void BudgetShare::giveBack(std::size_t n) {
    n = std::min(n, held_);
    if (budget_) budget_->giveBack(owner_, n);
    held_ -= n;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
    MediaType mt;
    std::size_t semi = text.find(';');
    mt.type = lower(trim(text.substr(0, semi)));
    // Only a missing type makes the result empty; a faulty parameter costs itself, or itself and
    // those after it, but the type stays.
    if (mt.type.empty()) return std::nullopt;
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
    while (!rest.empty()) {
        rest = trim(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return mt;  // garbage after a value: keep what we have
        rest.remove_prefix(1);
        rest = trim(rest);
        std::size_t n = 0;
        while (n < rest.size() && isTokenChar(rest[n])) ++n;
        std::string name = lower(rest.substr(0, n));
        rest.remove_prefix(n);
        rest = trim(rest);
        // A parameter without a name or "=" is skipped up to the next ";", and reading goes on
        // there.
        if (name.empty() || rest.empty() || rest.front() != '=') {
            std::size_t next = rest.find(';');
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
            continue;
        }
        rest.remove_prefix(1);
        rest = trim(rest);
        std::optional<std::string> value;
        if (!rest.empty() && rest.front() == '"') {
            value = quotedValue(rest);
        } else {
            std::size_t m = 0;
            while (m < rest.size() && isTokenChar(rest[m])) ++m;
            value = std::string(rest.substr(0, m));
            rest.remove_prefix(m);
        }
        // An unterminated quoted value leaves no place to resume, so the parameters read so far
        // are returned.
        if (!value) return mt;
        if (!name.empty() && name.back() == '*') {
            auto decoded = extendedValue(*value);
            name.pop_back();
            // Assignment replaces a plain value read earlier. If decoding fails, the plain one
            // remains.
            if (decoded) mt.params[name] = *decoded;  // the extended form wins
            continue;
        }
        // emplace() leaves an existing entry alone: the first of several equal names counts, and a
        // plain value after the extended form does not displace it.
        mt.params.emplace(name, std::move(*value));
    }
    return mt;
}

// "a/b.txt" gives "b.txt", "a/b/" gives "b" and "//" gives "/". A text that is not empty never
// gives an empty result, so a part with a file name remains a file.
std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    std::size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

FormData::FormData(FormData&& other) noexcept
    : memory(std::move(other.memory)),
      spill(std::move(other.spill)),
      values(std::move(other.values)),
      files(std::move(other.files)),
      overBudget(other.overBudget) {
    other.files.clear();
}

FormData& FormData::operator=(FormData&& other) noexcept {
    if (this != &other) {
        removeTempFiles();
        values = std::move(other.values);
        files = std::move(other.files);
        other.files.clear();
        memory = std::move(other.memory);
        spill = std::move(other.spill);
        overBudget = other.overBudget;
    }
    return *this;
}

FormData::~FormData() { removeTempFiles(); }

void FormData::removeTempFiles() {
    for (const auto& f : files)
        if (!f.tempPath.empty()) std::remove(f.tempPath.c_str());
    // Emptying the list makes a repeated call do nothing.
    files.clear();
}

// The first file of that field, or null. The pointer leads into files and is good only until that
// list changes.
const UploadedFile* FormData::file(std::string_view field) const {
    for (const auto& f : files)
        if (f.fieldName == field) return &f;
    return nullptr;
}

asio::awaitable<Status> readMultipartForm(const BodyReader& read, std::string boundary,
                                          const FormLimits& limits, FileParts files, FormData& out) {
    if (boundary.empty() || boundary.size() > 200) co_return Status::Error("multipart: bad boundary");
    out.memory = BudgetShare(limits.budget, limits.owner);
    out.spill = BudgetShare(limits.spillBudget, limits.owner);
    // The parser leaves at most a part header, or a boundary line, unconsumed.
    BodyWindow body(read, out, std::max<std::size_t>(limits.maxPartHeaderBytes, 4096));
    const std::string dash = "--" + boundary;
    const std::string delimiter = "\r\n" + dash;

    // Preamble: skip to the first boundary line.
    bool consumedAny = false;
    for (;;) {
        std::string_view v = body.view();
        std::size_t at = v.find(dash);
        while (at != std::string_view::npos && (at > 0 ? v[at - 1] != '\n' : consumedAny))
            at = v.find(dash, at + 1);
        if (at != std::string_view::npos) {
            body.consume(at + dash.size());
            break;
        }
        if (v.size() > dash.size()) {
            body.consume(v.size() - dash.size());
            consumedAny = true;
        }
        Result<bool> more = co_await body.more();
        if (!more.ok()) co_return more.status();
        if (!more.value()) co_return Status::Error("multipart: no boundary in the body");
    }

    std::size_t memoryLeft = limits.maxMemory;
    std::size_t valueBytesLeft = limits.maxValueBytes;
    std::size_t parts = 0;
    for (;;) {
        // After a boundary: "--" closes the body, else the rest of the line must be blank.
        while (body.view().size() < 2) {
            Result<bool> more = co_await body.more();
            if (!more.ok()) co_return more.status();
            if (!more.value()) co_return earlyEnd();
        }
        if (body.view().substr(0, 2) == "--") co_return Status::Ok();
        std::size_t eol;
        while ((eol = body.view().find('\n')) == std::string_view::npos) {
            if (body.view().size() > 256) co_return Status::Error("multipart: malformed boundary line");
            Result<bool> more = co_await body.more();
            if (!more.ok()) co_return more.status();
            if (!more.value()) co_return earlyEnd();
        }
        if (!trim(body.view().substr(0, eol)).empty())
            co_return Status::Error("multipart: malformed boundary line");
        body.consume(eol + 1);

        if (++parts > limits.maxParts) co_return Status::Error("multipart: too many parts");

        // Part headers up to the empty line.
        Headers headers;
        std::size_t headerBytes = 0;
        for (;;) {
            while ((eol = body.view().find('\n')) == std::string_view::npos) {
                if (headerBytes + body.view().size() > limits.maxPartHeaderBytes)
                    co_return Status::Error("multipart: part header too large");
                Result<bool> more = co_await body.more();
                if (!more.ok()) co_return more.status();
                if (!more.value()) co_return earlyEnd();
            }
            headerBytes += eol + 1;
            if (headerBytes > limits.maxPartHeaderBytes)
                co_return Status::Error("multipart: part header too large");
            std::string_view line = body.view().substr(0, eol);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) {
                body.consume(eol + 1);
                break;
            }
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                co_return Status::Error("multipart: malformed part header");
            headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            body.consume(eol + 1);
        }

        std::string fieldName, fileName;
        if (auto cd = parseMediaType(headers.get("Content-Disposition")); cd && cd->type == "form-data") {
            if (auto it = cd->params.find("name"); it != cd->params.end()) fieldName = it->second;
            if (auto it = cd->params.find("filename"); it != cd->params.end() && !it->second.empty())
                fileName = baseName(it->second);
        }

        PartSink sink(limits, memoryLeft, valueBytesLeft, out);
        bool isFile = !fileName.empty();
        if (isFile) {
            UploadedFile f;
            f.fieldName = fieldName;
            f.fileName = fileName;
            f.contentType = headers.get("Content-Type");
            sink.startFile(std::move(f));
        } else {
            sink.startValue();
        }
        // A part without a name, and a file part that the route does not take, is read past
        // and dropped.
        const bool keep = !fieldName.empty() && (!isFile || files == FileParts::Keep);

        for (;;) {
            std::string_view v = body.view();
            std::size_t at = v.find(delimiter);
            std::size_t take = at != std::string_view::npos ? at
                               : v.size() >= delimiter.size() ? v.size() - (delimiter.size() - 1)
                                                              : 0;
            if (keep && take > 0) {
                Status s = sink.write(v.substr(0, take));
                if (!s.ok()) co_return s;
            }
            if (at != std::string_view::npos) {
                body.consume(at + delimiter.size());
                break;
            }
            body.consume(take);
            Result<bool> more = co_await body.more();
            if (!more.ok()) co_return more.status();
            if (!more.value()) co_return earlyEnd();
        }
        if (keep) {
            Status s = sink.finish();
            if (!s.ok()) co_return s;
            if (!isFile) out.values.emplace_back(fieldName, std::move(sink.value));
        }
    }
}

asio::awaitable<Status> readUrlEncodedForm(const BodyReader& read, const FormLimits& limits,
                                           FormData& out) {
    out.memory = BudgetShare(limits.budget, limits.owner);
    std::string text;
    std::size_t textCharged = 0;
    // Read straight into the text's room, which the share holds; one byte past the limit tells
    // a body that is too large.
    const std::size_t most = limits.maxUrlEncodedBytes + 1;
    for (;;) {
        const std::size_t want = std::min<std::size_t>(16 * 1024, most - text.size());
        if (!makeRoom(text, want, most, out.memory, textCharged)) {
            out.overBudget = true;
            co_return Status::Error(kNoRoom);
        }
        const std::size_t old = text.size();
        text.resize(old + want);
        Result<std::size_t> got = co_await read(text.data() + old, want);
        text.resize(old + (got.ok() ? got.value() : 0));
        if (!got.ok()) co_return got.status();
        if (got.value() == 0) break;
        if (text.size() > limits.maxUrlEncodedBytes) co_return Status::Error("form body too large");
    }
    // The values are no longer than the text, with one pair at most per "&".
    const std::size_t pairs = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    if (pairs > limits.maxParts) co_return Status::Error("form body has too many values");
    if (!out.memory.take(text.size() + pairs * sizeof(QueryValues::value_type))) {
        out.overBudget = true;
        co_return Status::Error(kNoRoom);
    }
    out.values.reserve(pairs);
    const bool parsed = parseQuery(text, out.values);
    std::string().swap(text);
    out.memory.giveBack(textCharged);
    if (!parsed) co_return Status::Error("malformed form body");
    co_return Status::Ok();
}

}  // namespace orv::web
