#pragma once
// An optional whose value lives on the heap: the owner keeps only a pointer,
// so a large part most calls lack costs the owner's lines eight bytes and
// its "is there one" test reads a line the owner's neighbours share.
#include <memory>
#include <optional>
#include <utility>

namespace tovrek::session {

template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

  // Like std::optional: a value moved into one already holding one is assigned to it.
  BoxedOptional& operator=(T&& value) {
    if (value_)
      *value_ = std::move(value);
    else
      value_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  BoxedOptional& operator=(std::optional<T>&& value) {
    if (!value)
      reset();
    else
      *this = std::move(*value);
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { value_.reset(); }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace tovrek::session
