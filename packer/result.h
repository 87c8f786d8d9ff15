// Errors of the packing tool: which file, and what is wrong with it. Every
// failure that reaches the user goes through one of these, so messages
// always name the file.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace torvel::pack {

struct Error {
    std::string file;    // may be empty for failures not tied to one file
    std::string reason;

    std::string message() const { return file.empty() ? reason : file + ": " + reason; }
};

inline Error errno_error(std::string file, const std::string& what, int err = errno) {
    return Error{std::move(file), what + ": " + std::strerror(err)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    explicit operator bool() const { return !failed_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

// Propagates a failed Result out of the calling function.
#define TORVEL_TRY(expr)                              \
    do {                                              \
        auto torvel_try_result_ = (expr);             \
        if (!torvel_try_result_) return torvel_try_result_.error(); \
    } while (0)

}  // namespace torvel::pack
