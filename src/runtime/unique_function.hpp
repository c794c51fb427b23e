#pragma once
// A move-only callable holder, for completion handlers that cannot be copied.

#include <memory>
#include <utility>

namespace tarnwick::runtime {

/// Holds a callable that may be move-only and calls it once; the call empties the holder.
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <typename F>
  explicit UniqueFunction(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() {
    auto impl = std::move(impl_);
    impl->call();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace tarnwick::runtime
