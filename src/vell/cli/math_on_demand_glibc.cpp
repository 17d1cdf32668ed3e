// The C math library, loaded on the first call of one of its functions.
//
// The executable refers to the math library only through SQLite's SQL math
// functions (sin(), pow(), ...), which none of this system's statements
// calls, and through the C++ runtime's number parsing (the rounding mode),
// which it does not use either. Loading the library at every start cost each short command, such as
// `vell --version` or `vell send`, about a tenth of its run: the loader opens
// and maps one more file and relocates it. The executable therefore defines
// the functions it would take from the library itself, each of which asks
// the loader for the library's own function at its first call and calls
// that. The results are the library's own; the link leaves the library out
// of the executable's needed list (`--as-needed`).

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void* math_library() {
  static void* const library = ::dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
  return library;
}

// Without the library no answer can be given; a process that asks for one
// (through an SQL statement that this system never makes) ends here.
[[noreturn]] void no_math_library(const char* name) {
  const char* const parts[] = {"vell: cannot load ", LIBM_SO, " for ", name, "\n"};
  for (const char* part : parts) (void)::write(STDERR_FILENO, part, std::strlen(part));
  std::abort();
}

template <typename Signature>
Signature* from_math_library(const char* name) {
  void* const library = math_library();
  // Looked up in the library and what it depends on: never in this
  // executable, whose definitions below would call themselves.
  void* const function = library != nullptr ? ::dlsym(library, name) : nullptr;
  if (function == nullptr) no_math_library(name);
  return reinterpret_cast<Signature*>(function);
}

using Unary = double(double);
using Binary = double(double, double);
using RoundingMode = int();
using SetRoundingMode = int(int);

}  // namespace

// Each resolves its function once (thread-safe, as every function-local
// static), then only calls it.
extern "C" {
double acos(double x) {
  static Unary* const real = from_math_library<Unary>("acos");
  return real(x);
}
double acosh(double x) {
  static Unary* const real = from_math_library<Unary>("acosh");
  return real(x);
}
double asin(double x) {
  static Unary* const real = from_math_library<Unary>("asin");
  return real(x);
}
double asinh(double x) {
  static Unary* const real = from_math_library<Unary>("asinh");
  return real(x);
}
double atan(double x) {
  static Unary* const real = from_math_library<Unary>("atan");
  return real(x);
}
double atan2(double y, double x) {
  static Binary* const real = from_math_library<Binary>("atan2");
  return real(y, x);
}
double atanh(double x) {
  static Unary* const real = from_math_library<Unary>("atanh");
  return real(x);
}
double cos(double x) {
  static Unary* const real = from_math_library<Unary>("cos");
  return real(x);
}
double cosh(double x) {
  static Unary* const real = from_math_library<Unary>("cosh");
  return real(x);
}
double exp(double x) {
  static Unary* const real = from_math_library<Unary>("exp");
  return real(x);
}
int fegetround() {
  static RoundingMode* const real = from_math_library<RoundingMode>("fegetround");
  return real();
}
int fesetround(int mode) {
  static SetRoundingMode* const real = from_math_library<SetRoundingMode>("fesetround");
  return real(mode);
}
double fmod(double x, double y) {
  static Binary* const real = from_math_library<Binary>("fmod");
  return real(x, y);
}
double log(double x) {
  static Unary* const real = from_math_library<Unary>("log");
  return real(x);
}
double pow(double x, double y) {
  static Binary* const real = from_math_library<Binary>("pow");
  return real(x, y);
}
double sin(double x) {
  static Unary* const real = from_math_library<Unary>("sin");
  return real(x);
}
double sinh(double x) {
  static Unary* const real = from_math_library<Unary>("sinh");
  return real(x);
}
double sqrt(double x) {
  static Unary* const real = from_math_library<Unary>("sqrt");
  return real(x);
}
double tan(double x) {
  static Unary* const real = from_math_library<Unary>("tan");
  return real(x);
}
double tanh(double x) {
  static Unary* const real = from_math_library<Unary>("tanh");
  return real(x);
}
double trunc(double x) {
  static Unary* const real = from_math_library<Unary>("trunc");
  return real(x);
}
}
