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

#include <algorithm>
#include <cstddef>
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

// A function's name as a template argument, so that each function below
// has a resolution of its own.
template <std::size_t Size>
struct FunctionName {
  char text[Size];
  consteval FunctionName(const char (&name)[Size]) { std::copy_n(name, Size, text); }
};

// The library's function of that name, resolved at the first call
// (thread-safe, as every function-local static) and kept.
template <FunctionName Name, typename Signature>
Signature* real() {
  static Signature* const function = from_math_library<Signature>(Name.text);
  return function;
}

using Unary = double(double);
using Binary = double(double, double);

}  // namespace

extern "C" {
double acos(double x) { return real<"acos", Unary>()(x); }
double acosh(double x) { return real<"acosh", Unary>()(x); }
double asin(double x) { return real<"asin", Unary>()(x); }
double asinh(double x) { return real<"asinh", Unary>()(x); }
double atan(double x) { return real<"atan", Unary>()(x); }
double atan2(double y, double x) { return real<"atan2", Binary>()(y, x); }
double atanh(double x) { return real<"atanh", Unary>()(x); }
double cos(double x) { return real<"cos", Unary>()(x); }
double cosh(double x) { return real<"cosh", Unary>()(x); }
double exp(double x) { return real<"exp", Unary>()(x); }
int fegetround() { return real<"fegetround", int()>()(); }
int fesetround(int mode) { return real<"fesetround", int(int)>()(mode); }
double fmod(double x, double y) { return real<"fmod", Binary>()(x, y); }
double log(double x) { return real<"log", Unary>()(x); }
double pow(double x, double y) { return real<"pow", Binary>()(x, y); }
double sin(double x) { return real<"sin", Unary>()(x); }
double sinh(double x) { return real<"sinh", Unary>()(x); }
double sqrt(double x) { return real<"sqrt", Unary>()(x); }
double tan(double x) { return real<"tan", Unary>()(x); }
double tanh(double x) { return real<"tanh", Unary>()(x); }
double trunc(double x) { return real<"trunc", Unary>()(x); }
}
