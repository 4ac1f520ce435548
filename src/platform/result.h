#pragma once
// A value or an error: how every fallible core operation answers. No exception crosses a module.

#include <string>
#include <utility>
#include <variant>

namespace velkor {

template<typename E>
struct Failure {
    E error;
};

template<typename E>
Failure<std::decay_t<E>> fail(E&& error)
{
    return Failure<std::decay_t<E>> { std::forward<E>(error) };
}

template<typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    template<typename F>
    Result(Failure<F> failure)
        : m_state(std::in_place_index<1>, std::move(failure.error))
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(m_state); }
    E&& error() && { return std::get<1>(std::move(m_state)); }

private:
    std::variant<T, E> m_state;
};

struct Unit { };

template<typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template<typename F>
    Result(Failure<F> failure)
        : m_error(std::move(failure.error))
        , m_failed(true)
    {
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error {};
    bool m_failed { false };
};

} // namespace velkor
