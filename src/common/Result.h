#pragma once

#include "common/BackendError.h"

#include <type_traits>
#include <utility>
#include <variant>

// The outcome of a one-shot asynchronous operation: a value or the error it failed with.
// Futures carry a Result instead of an exception so continuations never need try/catch.
template <typename T>
class Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(BackendError error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T &value() const { return std::get<0>(m_state); }
    T &value() { return std::get<0>(m_state); }
    const BackendError &error() const { return std::get<1>(m_state); }

private:
    std::variant<T, BackendError> m_state;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(BackendError error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const BackendError &error() const { return m_error; }

private:
    BackendError m_error;
    bool m_failed = false;
};
