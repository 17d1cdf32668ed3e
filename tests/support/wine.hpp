#pragma once
// Whether a Windows test runs under Wine, where some socket behaviour of a
// real Windows is missing.

#ifdef _WIN32
#include <windows.h>
#endif

namespace vell::testing {

// Under Wine, closesocket ends a connection in order even with a zero
// linger time or unread data, so a peer cannot tell a reset from an
// orderly close: the listener's confirmation means nothing there.
inline bool under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

inline constexpr const char* kNoResetUnderWine =
    "under Wine a reset arrives as an orderly close, so the confirmation cannot be told apart";

}  // namespace vell::testing
