#pragma once
// What a step of the listener asks for next. Steps only say how the
// listener ends; run_listener_with is the one place that ends the process,
// so every way out can be read from the loop.

namespace vell {

class Next {
 public:
  // The pass goes on.
  [[nodiscard]] static constexpr Next go_on() { return Next(Kind::go_on, 0); }
  // run_listener returns to its caller (exit-on-delivery mode, after the
  // first delivery), the endpoint already retired.
  [[nodiscard]] static constexpr Next finished() { return Next(Kind::finished, 0); }
  // The process ends at once with `status`, nothing torn down.
  [[nodiscard]] static constexpr Next exit(int status) { return Next(Kind::exit, status); }

  [[nodiscard]] constexpr bool goes_on() const { return kind_ == Kind::go_on; }
  [[nodiscard]] constexpr bool ends_process() const { return kind_ == Kind::exit; }
  // The exit status; meaningful when ends_process().
  [[nodiscard]] constexpr int status() const { return status_; }

 private:
  enum class Kind { go_on, finished, exit };
  constexpr Next(Kind kind, int status) : kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

}  // namespace vell
