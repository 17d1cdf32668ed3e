#pragma once
// The `vell` command line: what each subcommand does once its arguments
// are parsed. Each returns the process's exit status.

#include <cstdint>
#include <optional>
#include <string>

#include "vell/poll/listener_options.hpp"

namespace vell::cli {

inline constexpr int kUsageError = 2;

// An alarm target as given on the command line: absolute epoch seconds, or
// "+N" seconds from now.
[[nodiscard]] std::optional<std::int64_t> parse_alarm_target(const std::string& text, std::int64_t now);

[[nodiscard]] int listen(const ListenerOptions& options);
[[nodiscard]] int send(const std::string& to_id, const std::string& body, const std::string& from_id);
[[nodiscard]] int alarm(const std::string& agent_id, const std::string& target, const std::string& text);
[[nodiscard]] int stop(const std::string& agent_id);

}  // namespace vell::cli
