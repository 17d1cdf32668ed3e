#pragma once

#include <string_view>

namespace vell {

// The version that the READY line and `vell --version` name.
inline constexpr std::string_view kVersionText = "quv v1.10.9";

}  // namespace vell
