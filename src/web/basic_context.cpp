#include "web/basic_context.h"

#include "base/addressgroup.h"

namespace orv::web {

bool BasicContext::setTarget(std::string target) {
    target_ = std::move(target);
    std::string_view t = target_;
    // An absolute-form target ("https://host/path") names the path after the authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.substr(0, scheme.size()) == scheme) {
            std::size_t slash = t.find('/', scheme.size());
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
            break;
        }
    }
    auto [rawPath, rawQuery] = splitTarget(t);
    query_.clear();
    parseQuery(rawQuery, query_);
    auto decoded = unescape(rawPath, false);
    if (!decoded) {
        path_ = std::string(rawPath);
        return false;
    }
    path_ = std::move(*decoded);
    return true;
}

std::string BasicContext::query(std::string_view key) const {
    return findValue(query_, key).value_or(std::string());
}

bool BasicContext::hasQuery(std::string_view key) const {
    return findValue(query_, key).has_value();
}

asio::awaitable<Status> BasicContext::parseForm(FileParts files) {
    if (formParsed_) co_return formStatus_;
    formParsed_ = true;
    // Only these methods carry a form in their body.
    if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") co_return formStatus_;
    std::string contentType = requestHeaders_.get("Content-Type");
    if (contentType.empty()) co_return formStatus_;
    auto mt = parseMediaType(contentType);
    if (!mt) {
        formStatus_ = Status::Error("malformed Content-Type");
        co_return formStatus_;
    }
    formLimits_.owner = BodyOwner{bodyLogin_, addressGroup(peerIp_)};
    BodyReader reader = [this](char* buf, std::size_t size) { return readBody(buf, size); };
    if (mt->type == "application/x-www-form-urlencoded") {
        formStatus_ = co_await readUrlEncodedForm(reader, formLimits_, form_);
    } else if (mt->type == "multipart/form-data") {
        auto it = mt->params.find("boundary");
        if (it == mt->params.end() || it->second.empty())
            formStatus_ = Status::Error("multipart form without a boundary");
        else
            formStatus_ = co_await readMultipartForm(reader, it->second, formLimits_, files, form_);
    }
    if (form_.overBudget) {
        // Request bodies in memory or on disk are at their bound: what this one kept goes back
        // at once, and the peer is refused before the handler answers; the rest of its body is
        // unread.
        form_ = FormData();
        responseHeaders_.set("Connection", "close");
        reply(413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
    }
    co_return formStatus_;
}

std::optional<std::string> BasicContext::postFormValue(std::string_view key) const {
    return form_.value(key);
}

const UploadedFile* BasicContext::formFile(std::string_view field) const {
    return form_.file(field);
}

void BasicContext::reply(int status, std::string_view contentType, std::string body) {
    if (replyBegun_) return;
    status_ = status;
    if (!contentType.empty()) responseHeaders_.set("Content-Type", std::string(contentType));
    replyBody_ = std::move(body);
    // Counted when handed over, like any buffered writer: the accounting after the handler
    // must see it although the socket write comes later.
    bodyBytes_ += replyBody_.size();
    replyBegun_ = true;
    replyPending_ = true;
}

void BasicContext::applyFilePlanHeaders(const FilePlan& plan) {
    for (const auto& name : plan.removeHeaders) responseHeaders_.erase(name);
    for (const auto& [name, value] : plan.setHeaders) responseHeaders_.set(name, value);
}

FilePlan BasicContext::planFor(const OpenedFile& file) {
    if (!responseHeaders_.has("Content-Type")) responseHeaders_.set("Content-Type", "application/octet-stream");
    return planFileReply(method_, requestHeaders_, file.size(), file.modified(),
                         responseHeaders_.get("Content-Type"), makeBoundary());
}

}  // namespace orv::web
