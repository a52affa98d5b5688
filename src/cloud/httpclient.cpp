/*
 * Sends one POST per call through libcurl and gives back the status and body, or an error text.
 * HttpClient::post reads the extra CA file if one is configured, builds the header list, sets up a
 * new easy handle and runs the transfer; during it libcurl calls appendBody for the reply and
 * addExtraRoots for the TLS context. The buffers handed to these two callbacks live in post's own
 * frame, so the connection cache in Shared is the only changing state that calls have in common.
 * canonicalHeaderName and formEncode only shape text.
 */
#include "cloud/httpclient.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>

namespace orv::cloud {

namespace {

// libcurl's global set-up must run once before any handle; a function-local static does it
// once and thread-safely.
void ensureCurlReady() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct ReplyBody {
    std::string text;
    bool tooLong = false;
};

// Keeps the body up to kMaxReplyBody; a longer one stops the transfer (libcurl fails it with
// a write error) before it is held.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<ReplyBody*>(user);
    const std::size_t n = size * count;
    // The held text never exceeds kMaxReplyBody, so the subtraction cannot wrap. With 1048000
    // bytes held, 576 are still free: a chunk of 576 is taken, one of 577 ends the transfer.
    if (n > kMaxReplyBody - body->text.size()) {
        body->tooLong = true;
        return 0;
    }
    body->text.append(data, n);
    return n;
}

// Adds the extra root(s) to the store that libcurl has filled with the default roots, so the
// extra root widens the trust instead of replacing it.
CURLcode addExtraRoots(CURL*, void* sslctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr || store == nullptr) {
        BIO_free(bio);
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    // Reads one certificate after another until no further one can be parsed. The store takes its
    // own reference, so the local one is freed each round. One added root is enough for success;
    // none at all fails the call instead of going on with the default roots alone.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

std::string formEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that both hex digits index kHex from 0 to 15; a signed byte
    // above 0x7F would give a negative index. The byte 0x2F, a slash, becomes %2F, and a two-byte
    // UTF-8 character becomes two such groups.
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
    // Stable, so that fields with the same name keep the caller's order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += formEscape(name);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

// The connection cache that the calls of a reusing client share, with one lock per kind of
// shared data as libcurl asks.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Shared and exclusive requests are treated alike: each takes the mutex of its data kind
    // exclusively. unlock is not told which one it ends, so a single kind of lock fits both.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Shared() {
        share = curl_share_init();
        if (share == nullptr) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // libcurl hands this pointer back to lock and unlock, so the object must stay at its
        // address for as long as the share lives; copying is deleted and the client holds it
        // through a unique_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        if (share != nullptr) curl_share_cleanup(share);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

HttpClient::HttpClient(const Settings& settings, Reuse reuse, std::chrono::milliseconds timeout)
    : caFile_(settings.caFile), reuse_(reuse), timeout_(timeout) {
    ensureCurlReady();
    if (reuse_ == Reuse::yes) shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared type to delete it.
HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::post(const std::string& url, const std::vector<HttpHeader>& headers,
                                   std::string_view body) const {
    std::string extraRoots;
    if (!caFile_.empty()) {
        std::ifstream in(caFile_, std::ios::binary);
        if (!in.is_open()) return Status::Error("cannot read the CA file " + caFile_);
        extraRoots.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (extraRoots.empty()) return Status::Error("no certificate in the CA file " + caFile_);
    }

    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return Status::Error("cannot make an HTTP request");
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListFree> list;
    auto addHeader = [&list](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old nodes as they were, still
        // owned by list. On success the returned head includes the old nodes, so ownership is
        // released first; a plain reset would free nodes that the new list still uses.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& header : headers) {
        // "Name;" is libcurl's way to send a header with an empty value; "Name:" would drop it.
        const std::string name = canonicalHeaderName(header.name);
        if (!addHeader(header.value.empty() ? name + ";" : name + ": " + header.value))
            return Status::Error("cannot make an HTTP request");
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!addHeader("Expect:")) return Status::Error("cannot make an HTTP request");

    ReplyBody reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay valid until curl_easy_perform returns. The
    // size is given separately because a string_view need not end in NUL and may contain one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    // A reply that announces a longer body is refused before it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBody));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extraRoots.empty()) {
        // A cached store would be shared between handles and skip the callback's additions.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraRoots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extraRoots);
    }
    if (reuse_ == Reuse::yes && shared_ && shared_->share != nullptr) {
        curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    } else {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string message = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        // The limit can be hit in two ways: libcurl refuses an announced length with
        // CURLE_FILESIZE_EXCEEDED, while a body without one runs until appendBody stops it. Both
        // give the same message.
        if (reply.tooLong || rc == CURLE_FILESIZE_EXCEEDED)
            message = "reply body longer than " + std::to_string(kMaxReplyBody) + " bytes";
        return Status::Error("Post \"" + url + "\": " + message);
    }
    HttpReply out;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(reply.text);
    return out;
}

}  // namespace orv::cloud
