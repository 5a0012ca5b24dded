// How the server says why not: an operation that can fail returns a Result, which holds
// either its value or the reason it has none, written for whoever reads it in the log, at
// the terminal or in the client's message box. Result<> holds no value, only success or
// the reason.
//
//   Result<std::unique_ptr<Upload>> upload = storage.beginUpload(...);
//   if (!upload)
//       log(upload.error());
//
// Where a refusal has no reason to give (a parser's "not of this grammar", a password
// check that must not tell a wrong user from a wrong password), std::optional says so.
#pragma once

#include <QString>

#include <cerrno>
#include <cstring>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace server {

struct Failure
{
    QString reason;
};

// What errno says about the system call that failed last, for a reason.
inline QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

template <typename T = std::monostate>
class [[nodiscard]] Result
{
public:
    // Success, for a Result<> only: `return {};`.
    Result() requires std::is_same_v<T, std::monostate> : m_value(std::in_place) { }
    // Not explicit, so that a function returns its value or `Failure{reason}` as it is.
    Result(T value) : m_value(std::move(value)) { }
    Result(Failure failure) : m_reason(std::move(failure.reason)) { }

    explicit operator bool() const { return m_value.has_value(); }
    T &operator*() { return *m_value; }
    const T &operator*() const { return *m_value; }
    T *operator->() { return &*m_value; }
    const T *operator->() const { return &*m_value; }
    // Empty on success.
    const QString &error() const { return m_reason; }

private:
    std::optional<T> m_value;
    QString m_reason;
};

} // namespace server
