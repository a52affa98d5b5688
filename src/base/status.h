#pragma once
// A small error value: ok, or a message. Operations return it beside their result.

#include <string>
#include <utility>

namespace orv {

class [[nodiscard]] Status {
public:
    Status() = default;
    static Status Ok() { return Status(); }
    static Status Error(std::string message) { return Status(std::move(message), true); }

    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }

private:
    Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
    std::string message_;
    bool failed_ = false;
};

// A value or an error. On error value() is the default value, which matches the
// "count or id of 0 with the error" convention of the write operations.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit by design
    Result(T value, Status status) : value_(std::move(value)), status_(std::move(status)) {}

    bool ok() const { return status_.ok(); }
    const T& value() const& { return value_; }
    T& value() & { return value_; }
    // A temporary gives its value away, so that `for (x : read().value())` holds no dangling
    // reference.
    T value() && { return std::move(value_); }
    const Status& status() const { return status_; }

private:
    T value_{};
    Status status_;
};

}  // namespace orv
