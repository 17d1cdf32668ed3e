#pragma once
// What `vell relay` is told on its command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

struct RelayOptions {
  std::vector<std::string> servers;  // nats:// or tls:// URLs, tried in turn
  std::optional<std::string> token;
  std::optional<std::string> creds;   // a credentials file (user JWT and seed)
  std::optional<std::string> tls_ca;  // a CA file: the connection must be TLS and verified against it
  std::string name;                   // this home's name among the homes; never empty once resolved
  int replicas = 1;                   // copies the server keeps of the stream and the presence bucket
};

}  // namespace vell
