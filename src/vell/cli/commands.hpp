#pragma once
// The `vell` command line: what each subcommand does once its arguments
// are parsed. Each returns the process's exit status.

#include <cstdint>
#include <optional>
#include <string>

#include "vell/poll/listener_options.hpp"

namespace vell::cli {

inline constexpr int kUsageError = 2;

[[nodiscard]] int listen(const ListenerOptions& options);
// With `json`, the outcome is one JSON object on standard output and no
// status line is printed for it.
[[nodiscard]] int send(const std::string& to_id, const std::string& body, const std::string& from_id,
                       bool json = false);
[[nodiscard]] int alarm(const std::string& agent_id, const std::string& target, const std::string& text);
[[nodiscard]] int stop(const std::string& agent_id);

}  // namespace vell::cli
