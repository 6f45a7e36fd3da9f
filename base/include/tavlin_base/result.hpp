#pragma once
// Expected failures travel as values carrying their exact text; nothing throws across an
// interface for them.
#include <string>
#include <utility>
#include <variant>

namespace tavlin_base {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Only on failure.
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }

 private:
  Error error_;
  bool failed_ = false;
};

// Moves a read value into `field`, or passes the read's failure on.
template <class Field, class T>
Result<void> assign(Field& field, Result<T> read) {
  if (!read) return fail(read.error());
  field = std::move(read).value();
  return {};
}

}  // namespace tavlin_base
