#include "vell/poll/listener.hpp"

#include <fmt/format.h>

#include "common/process/exit.hpp"
#include "common/text/quote.hpp"
#include "common/vellery/agent_id.hpp"
#include "vell/poll/listener_options.hpp"
#include "vell/poll/loop_state.hpp"
#include "vell/poll/output.hpp"

namespace vell {

void run_listener_with(const ListenerOptions& options, const ListenerSettings& settings) {
  // The id names directories and files: refuse it before anything is written.
  if (!valid_agent_id(options.agent_id)) {
    print_error_line(fmt::format("Invalid agent id: {}", debug_quoted(options.agent_id)));
    end_process(1);
  }
  auto state = start_listener(options, settings);
  if (!state) end_process(state.error().status());
  // The process ends here with the state still in place, as at every way
  // out: nothing is torn down under threads that may still run. Only
  // exit-on-delivery returns, and releasing the state closes the socket.
  if (const Next next = run_poll_loop(*state); next.ends_process()) end_process(next.status());
}

void run_listener(std::string_view agent_id, std::string_view mode, bool fresh_start, bool live, bool psyche,
                  std::uint64_t poll_interval_ms, std::optional<std::string> session_id,
                  std::optional<std::uint64_t> trigger_secs, bool exit_on_delivery) {
  run_listener_with(
      ListenerOptions{
          .agent_id = std::string(agent_id),
          .mode = std::string(mode),
          .fresh_start = fresh_start,
          .live = live,
          .psyche = psyche,
          .poll_interval_ms = poll_interval_ms,
          .session_id = std::move(session_id),
          .trigger_secs = trigger_secs,
          .exit_on_delivery = exit_on_delivery,
      },
      ListenerSettings{});
}

}  // namespace vell
