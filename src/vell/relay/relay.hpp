#pragma once
// `vell relay`: carries messages between the homes of several machines
// through a NATS server with JetStream. It dials out only; it never
// listens. Without a relay nothing of it runs.

#include "vell/relay/relay_options.hpp"

namespace vell {

// Runs until interrupted; returns the exit status (1 when the options are
// refused before anything ran).
[[nodiscard]] int run_relay(RelayOptions options);

}  // namespace vell
