#pragma once
// The engine's channels to and from the pump: an unbounded first-in first-out channel whose
// sends never block, and a one-shot answer channel with a bounded wait. Each side knows when
// the other has let go.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::audio {

enum class ReceiveStatus { Value, Empty, Disconnected };

template <typename T>
class Channel {
  struct State {
    std::mutex m;
    std::deque<T> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver is gone; the value is dropped then.
    bool send(T value) {
      if (!s_) return false;
      std::lock_guard lk(s_->m);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(value));
      return true;
    }
    void close() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->m);
        s_->sender_gone = true;
      }
      s_.reset();  // after unlocking: this may be the last reference to the mutex
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }
    // Values still queued come out before Disconnected.
    ReceiveStatus try_receive(std::optional<T>& out) {
      if (!s_) return ReceiveStatus::Disconnected;
      std::lock_guard lk(s_->m);
      if (!s_->queue.empty()) {
        out.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return ReceiveStatus::Value;
      }
      return s_->sender_gone ? ReceiveStatus::Disconnected : ReceiveStatus::Empty;
    }
    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lk(s_->m);
        s_->receiver_gone = true;
        dropped.swap(s_->queue);
      }
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

enum class WaitStatus { Value, Disconnected, TimedOut };

template <typename T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { close(); }
    // Hands the value back when the receiver is gone, so the caller drops it where it wants.
    std::optional<T> send(T value) {
      if (!s_) return std::optional<T>(std::move(value));
      std::unique_lock lk(s_->m);
      if (s_->receiver_gone) return std::optional<T>(std::move(value));
      s_->value.emplace(std::move(value));
      s_->cv.notify_all();
      lk.unlock();
      close();
      return std::nullopt;
    }
    void close() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->m);
        s_->sender_gone = true;
        s_->cv.notify_all();
      }
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }
    // Waits at most `wait` (real time) for the value.
    WaitStatus wait_for(Duration wait, std::optional<T>& out) {
      if (!s_) return WaitStatus::Disconnected;
      std::unique_lock lk(s_->m);
      auto ready = [&] { return s_->value.has_value() || s_->sender_gone; };
      auto limit = std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(wait.as_nanos(), INT64_MAX / 2)));
      if (!s_->cv.wait_for(lk, limit, ready)) return WaitStatus::TimedOut;
      if (s_->value) {
        out.emplace(std::move(*s_->value));
        s_->value.reset();
        return WaitStatus::Value;
      }
      return WaitStatus::Disconnected;
    }
    void close() {
      if (!s_) return;
      std::optional<T> dropped;
      {
        std::lock_guard lk(s_->m);
        s_->receiver_gone = true;
        dropped.swap(s_->value);
      }
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tovrek::audio
