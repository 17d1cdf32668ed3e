#pragma once
// The digest of a pulse array's elements that a firing's intent records:
// FNV-1a over the compact JSON text of each element, each followed by a
// line feed. Stable across builds and platforms, which a handoff to a newer
// executable needs, and unchanged since the first intent was written, so
// that an intent left by an older listener still matches.

#include <cstdint>
#include <string_view>

namespace vell {

class ElementDigest {
 public:
  // `compact` as the JSON library's dump without indent writes the element.
  void add(std::string_view compact) {
    for (const char byte : compact) mix(static_cast<unsigned char>(byte));
    mix('\n');
  }
  [[nodiscard]] std::uint64_t value() const { return value_; }

 private:
  void mix(unsigned char byte) {
    value_ ^= byte;
    value_ *= 0x100000001b3ULL;
  }
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

}  // namespace vell
