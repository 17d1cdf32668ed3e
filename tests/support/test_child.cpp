// The program that the process tests start. Each mode reports what the
// child saw into a file, as JSON, so that the test can compare exactly:
//
//   test_child exit <code>             ends with <code>
//   test_child signal <number>         raises the signal
//   test_child args <file> [args...]   the arguments after <file>, as an array
//   test_child env <file>              its environment entries, as an array
//   test_child fds <file>              its open descriptors (needs /proc)
//   test_child read <descriptor> <file>
//                                      what an inherited descriptor (on Windows
//                                      a handle value) yields, or null
//   test_child print <out> <err>       writes <out> to standard output, <err> to standard error
//   test_child bare <file> <token> <program> [args...]
//                                      opens <token> as an inheritable
//                                      descriptor, closes its standard streams,
//                                      runs <program> with the arguments ("{fd}"
//                                      replaced by that descriptor), reports
//                                      {"code": n} or {"error": text}
//   test_child handoff-target <file>   what find_handoff_target says, or null
//   test_child poll <agent> listen ... stands in for a newer listener that a
//                                      handoff starts: writes its arguments and
//                                      environment to $VELL_TEST_REPORT, removes
//                                      $VELL_TEST_REMOVE if set, notes whether
//                                      $VELL_TEST_CREATE exists and creates it,
//                                      waits $VELL_TEST_SLEEP_MS, and ends with
//                                      $VELL_TEST_FIRST_STATUS when no report
//                                      was there before, else $VELL_TEST_STATUS
//                                      (default 0)
//
// Arguments come from platform::utf8_arguments, which on Windows splits the
// command line with the system's own rules.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#endif

#include "common/platform/child_launch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/plugins.hpp"
#include "common/process/spawn.hpp"
#include "common/text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int report(const std::string& file, const json& value) {
  std::ofstream out(vell::path_from_utf8(file), std::ios::binary | std::ios::trunc);
  out << value.dump();
  return out.good() ? 0 : 2;
}

json open_descriptors() {
  json descriptors = json::array();
  const std::string own_listing = "/proc/" + std::to_string(vell::platform::current_pid()) + "/fd";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The iterator's own descriptor points at the directory being listed.
    if (fs::read_symlink(entry.path(), error) == own_listing) continue;
    descriptors.push_back(std::stoi(entry.path().filename().string()));
  }
  return descriptors;
}

// What the descriptor (on Windows, the handle value) yields if we have it.
json read_inherited(const std::string& descriptor) {
#ifdef _WIN32
  const int fd = ::_open_osfhandle(static_cast<intptr_t>(std::stoll(descriptor)), _O_RDONLY);
#else
  const int fd = std::stoi(descriptor);
#endif
  if (fd < 0) return nullptr;
  char buffer[256];
  const auto count = ::read(fd, buffer, sizeof buffer);
  if (count < 0) return nullptr;
  return std::string(buffer, static_cast<std::size_t>(count));
}

// The descriptor number, or on Windows the handle value, of an open file
// that a child may inherit.
std::string inheritable_descriptor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);  // neither O_CLOEXEC nor O_NOINHERIT
#ifdef _WIN32
  return std::to_string(::_get_osfhandle(fd));
#else
  return std::to_string(fd);
#endif
}

int run_bare(const std::vector<std::string>& args) {
  const std::string descriptor = inheritable_descriptor(args.at(3));
  std::vector<std::string> arguments(args.begin() + 5, args.end());
  for (auto& argument : arguments) {
    if (argument == "{fd}") argument = descriptor;
  }
  std::fflush(nullptr);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);  // on Windows this also clears the standard handle
  const auto result = vell::spawn_and_wait(vell::path_from_utf8(args.at(4)), arguments, {});
  return report(args.at(2), result ? json{{"code", *result}} : json{{"error", result.error()}});
}

int stand_in_listener(const std::vector<std::string>& args) {
  const auto variable = [](const char* name) { return vell::platform::get_env(name); };
  const auto file = variable("VELL_TEST_REPORT");
  const bool first = !file || !fs::exists(vell::path_from_utf8(*file));
  json seen{{"args", std::vector<std::string>(args.begin() + 1, args.end())},
            {"env", vell::platform::environment_entries()}};
  if (const auto create = variable("VELL_TEST_CREATE")) {
    seen["found"] = fs::exists(vell::path_from_utf8(*create));
    std::ofstream(vell::path_from_utf8(*create), std::ios::binary);
  }
  if (file) (void)report(*file, seen);
  if (const auto remove = variable("VELL_TEST_REMOVE")) {
    std::error_code ignored;
    fs::remove(vell::path_from_utf8(*remove), ignored);
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::stoi(variable("VELL_TEST_SLEEP_MS").value_or("0"))));
  if (const auto status = variable("VELL_TEST_FIRST_STATUS"); status && first) return std::stoi(*status);
  return std::stoi(variable("VELL_TEST_STATUS").value_or("0"));
}

int run(const std::vector<std::string>& args) {
  const std::string& mode = args.at(1);
  if (mode == "exit") return std::stoi(args.at(2));
  if (mode == "signal") return std::raise(std::stoi(args.at(2))) == 0 ? 0 : 2;
  if (mode == "args") return report(args.at(2), json(std::vector<std::string>(args.begin() + 3, args.end())));
  if (mode == "env") return report(args.at(2), json(vell::platform::environment_entries()));
  if (mode == "fds") return report(args.at(2), open_descriptors());
  if (mode == "read") return report(args.at(3), read_inherited(args.at(2)));
  if (mode == "print") {
    std::cout << args.at(2) << std::flush;
    std::cerr << args.at(3) << std::flush;
    return 0;
  }
  if (mode == "bare") return run_bare(args);
  if (mode == "poll") return stand_in_listener(args);
  if (mode == "handoff-target") {
    const auto target = vell::find_handoff_target();
    return report(args.at(2), target ? json(vell::path_to_utf8(*target)) : json(nullptr));
  }
  std::cerr << "test_child: unknown mode " << mode << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(vell::platform::utf8_arguments(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "test_child: " << error.what() << "\n";
    return 2;
  }
}
