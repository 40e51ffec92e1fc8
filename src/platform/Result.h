#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace platform {

// Why an operation failed. `code` is for callers that branch on the kind of
// failure (each layer documents its own codes; 0 means "no particular kind"),
// `text` is the cause in words for the log, written where it is known.
struct Failure
{
    int code = 0;
    QString text;
};

inline Failure failure(QString text, int code = 0)
{
    return Failure{code, std::move(text)};
}

// The value of an operation that can fail, or the failure with its cause.
// Layers return this instead of a bool and a separate string, so the reason
// travels with the outcome until the bridge turns it into the UI's text.
// E is Failure unless a layer's failures have more parts than a code and a
// text (errorCode and errorText are then not available).
template <typename T, typename E = Failure>
class Result
{
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(E failure) : m_failure(std::move(failure)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const T &operator*() const & { return *m_value; }
    const T *operator->() const { return &*m_value; }

    const E &failure() const { return m_failure; }
    int errorCode() const { return m_failure.code; }
    const QString &errorText() const { return m_failure.text; }

private:
    std::optional<T> m_value;
    E m_failure;
};

// Success or the failure with its cause, for operations without a value.
template <typename E>
class Result<void, E>
{
public:
    Result() = default;
    Result(E failure) : m_failed(true), m_failure(std::move(failure)) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    const E &failure() const { return m_failure; }
    int errorCode() const { return m_failure.code; }
    const QString &errorText() const { return m_failure.text; }

private:
    bool m_failed = false;
    E m_failure;
};

using Status = Result<void>;

} // namespace platform
