// The math library loaded at the first call of one of its functions: SQL's
// math functions give the library's answers through the executable's own
// definitions, and the vell executable does not load the library at start.
// (This test's executable loads it anyway, for the test framework.)

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct MathCase {
  const char* expression;
  double expected;
};

// Values to 15 significant digits; one case for each function that SQLite's
// SQL functions take from the math library.
constexpr MathCase kCases[] = {
    {"acos(0.5)", 1.04719755119660},
    {"acosh(2.0)", 1.31695789692482},
    {"asin(0.5)", 0.523598775598299},
    {"asinh(1.0)", 0.881373587019543},
    {"atan(1.0)", 0.785398163397448},
    {"atan2(1.0, 2.0)", 0.463647609000806},
    {"atanh(0.5)", 0.549306144334055},
    {"cos(1.0)", 0.540302305868140},
    {"cosh(1.0)", 1.54308063481524},
    {"exp(1.0)", 2.71828182845905},
    {"mod(7.5, 2.0)", 1.5},
    {"ln(10.0)", 2.30258509299405},
    {"pow(2.0, 0.5)", 1.41421356237310},
    {"sin(1.0)", 0.841470984807897},
    {"sinh(1.0)", 1.17520119364380},
    {"sqrt(2.0)", 1.41421356237310},
    {"tan(1.0)", 1.55740772465490},
    {"tanh(1.0)", 0.761594155955765},
    {"trunc(-2.7)", -2.0},
    {"log10(1000.0)", 3.0},
    {"log2(8.0)", 3.0},
};

double evaluate(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT " + expression;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW) << expression;
  const double value = sqlite3_column_double(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

TEST(MathOnDemand, SqlMathGivesTheLibrarysAnswers) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const MathCase& math : kCases) {
    EXPECT_NEAR(evaluate(db, math.expression), math.expected, 1e-13 * (1.0 + std::abs(math.expected)))
        << math.expression;
  }
  sqlite3_close(db);
}

TEST(MathOnDemand, TheExecutableLoadsNoMathLibraryAtStart) {
  // The loader lists what it would load, then ends without running vell.
  const std::string command = std::string("LD_TRACE_LOADED_OBJECTS=1 '") + VELL_EXECUTABLE + "'";
  FILE* const listing = ::popen(command.c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string loaded;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, listing) != nullptr) loaded += buffer;
  ASSERT_EQ(::pclose(listing), 0) << loaded;
  EXPECT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
  EXPECT_EQ(loaded.find("libm.so"), std::string::npos) << loaded;
}

}  // namespace
