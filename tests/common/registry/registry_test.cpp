/*
 * Tests the table of agents that each vellery directory keeps in its SQLite file .registry:
 * adding, looking up, listing and removing rows. The Registry fixture gives each test a new
 * directory and uses raw SQL to plant rows or read columns behind the back of the tested
 * functions. A table-driven suite then puts copies, links or a directory at the registry's file
 * names and checks which of them lookups accept. It also checks that files reached through a link
 * stay unchanged.
 */
#include "common/registry/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/spool/sqlite_db.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// The directory exists from the start, but .registry does not; the first call of a registry
// function creates it together with its table.
class Registry : public ::testing::Test {
 protected:
  testing::ScopedTempDir dir;
  // Initialized from dir, so it has to be declared after it.
  fs::path vellery = dir.path();

  // Runs raw SQL against the registry file, as another program might.
  void raw(const std::string& sql) {
    // The connection is closed when the helper returns, so it holds no lock during the registry
    // calls that follow.
    auto connection = sqlite::Connection::open(vellery / ".registry");
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql)) << sql;
  }

  // Returns a value, so it uses EXPECT: the ASSERT macros return without one and compile only in
  // void functions.
  std::string started_of(const std::string& id) {
    auto connection = sqlite::Connection::open(vellery / ".registry");
    auto statement = connection->prepare("SELECT started FROM agents WHERE id = ?1");
    EXPECT_TRUE(statement->bind(1, id));
    EXPECT_TRUE(*statement->step());
    return statement->column_text(0);
  }
};

TEST_F(Registry, LookupCreatesAnEmptyTableWithTheExactSchema) {
  // This lookup is what creates the file and the table, so it has to come before the schema is
  // read.
  EXPECT_EQ(lookup_address("a", vellery), std::nullopt);
  EXPECT_EQ(lookup_pid("a", vellery), std::nullopt);
  auto connection = sqlite::Connection::open(vellery / ".registry");
  ASSERT_TRUE(connection);
  auto statement = connection->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(statement && *statement->step());
  // SQLite keeps the text of the CREATE statement as written, so line breaks and indentation count
  // here as well as the columns.
  EXPECT_EQ(statement->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
}

TEST_F(Registry, RegisterLookupReplaceAndUnregister) {
  ASSERT_TRUE(register_agent("a", {"127.0.0.1", 4242}, vellery));
  EXPECT_EQ(lookup_address("a", vellery), "127.0.0.1:4242");
  // The caller passes no pid; registering stores that of the calling process.
  EXPECT_EQ(lookup_pid("a", vellery), platform::current_pid());
  EXPECT_TRUE(std::regex_match(started_of("a"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PDT|PST|PT))")))
      << started_of("a");

  // An IPv6 host is written in brackets, so that the colon before the port can be told from those
  // of the address.
  ASSERT_TRUE(register_agent("a", {"::1", 7, true}, vellery));
  EXPECT_EQ(lookup_address("a", vellery), "[::1]:7") << "a second registration replaces the row";
  ASSERT_TRUE(register_agent("b", {"127.0.0.1", 1}, vellery));

  ASSERT_TRUE(unregister_agent("a", vellery));
  EXPECT_EQ(lookup_address("a", vellery), std::nullopt);
  EXPECT_EQ(lookup_pid("a", vellery), std::nullopt);
  EXPECT_TRUE(unregister_agent("a", vellery)) << "removing a missing row succeeds";
  EXPECT_EQ(lookup_address("b", vellery), "127.0.0.1:1") << "other rows stay";
}

// A listener removes only its own row: one that another listener of the
// agent wrote since (another pid, or another address) stays.
TEST_F(Registry, OnlyTheDescribedRowIsRemoved) {
  const std::uint32_t pid = platform::current_pid();
  ASSERT_TRUE(register_agent("a", {"127.0.0.1", 4000}, vellery));
  // True means that the removal ran without an error, not that a row was deleted. Here the pid
  // differs and on the next line the port, and the lookup after them still finds the row.
  EXPECT_TRUE(unregister_agent_row("a", pid + 1, "127.0.0.1:4000", vellery));
  EXPECT_TRUE(unregister_agent_row("a", pid, "127.0.0.1:4001", vellery));
  EXPECT_EQ(lookup_address("a", vellery), "127.0.0.1:4000");
  EXPECT_TRUE(unregister_agent_row("a", pid, "127.0.0.1:4000", vellery));
  EXPECT_EQ(lookup_address("a", vellery), std::nullopt);
  ASSERT_TRUE(register_agent("a", {"127.0.0.1", 4002}, vellery));
  EXPECT_TRUE(unregister_agent_row("a", pid, "", vellery)) << "any address";
  EXPECT_EQ(lookup_address("a", vellery), std::nullopt);
}

TEST_F(Registry, LookupsFoldUnusableValuesIntoNothing) {
  // Creates the table as well; without this call the raw INSERT would fail.
  EXPECT_EQ(lookup_pid("x", vellery), std::nullopt);
  // SQLite column types are not strict: 'twelve' stays text in the INTEGER column and X'3132'
  // stays a blob in the TEXT column. The CAST gives text that is not valid UTF-8. 4294967296 is
  // 2^32, one more than an unsigned 32-bit pid can hold.
  raw("INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -1, 's'), ('big', '127.0.0.1:2', 4294967296, 's'),"
      "('max', '127.0.0.1:3', 4294967295, 's'), ('text', '127.0.0.1:4', 'twelve', 's'),"
      "('blob', X'3132', 5, 's'), ('bad', CAST(X'FF' AS TEXT), 6, 's')");
  EXPECT_EQ(lookup_pid("neg", vellery), std::nullopt);
  // Each lookup judges only its own column, so a bad pid does not hide a good address.
  EXPECT_EQ(lookup_address("neg", vellery), "127.0.0.1:1");
  EXPECT_EQ(lookup_pid("big", vellery), std::nullopt);
  // The largest 32-bit value is still accepted as a pid.
  EXPECT_EQ(lookup_pid("max", vellery), 4294967295u);
  EXPECT_EQ(lookup_pid("text", vellery), std::nullopt);
  EXPECT_EQ(lookup_address("blob", vellery), std::nullopt);
  EXPECT_EQ(lookup_address("bad", vellery), std::nullopt);
}

TEST(RegistryWithoutDirectory, FailsWithoutCreatingIt) {
  testing::ScopedTempDir dir;
  const fs::path missing = dir.path() / "vellery";
  const auto registered = register_agent("a", {"127.0.0.1", 1}, missing);
  ASSERT_FALSE(registered);
  EXPECT_FALSE(registered.error().text.empty());
  // Removing a missing row succeeds, but a missing directory is a failure.
  EXPECT_FALSE(unregister_agent("a", missing));
  EXPECT_EQ(lookup_address("a", missing), std::nullopt);
  EXPECT_EQ(lookup_pid("a", missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
}

// A registry file whose log and shared index are gone, as the last
// connection of an ordinary SQLite program leaves it.
void settle(const fs::path& registry) {
  auto connection = sqlite::Connection::open(registry);
  ASSERT_TRUE(connection);
  // Moves all logged changes into the main file and empties the log; SQLite removes both side
  // files when the last connection closes. Without this the row might exist only in the log, and a
  // copy of .registry alone would lack it.
  ASSERT_TRUE(connection->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// What stands at the registry's names of a vellery, beside an `elsewhere`
// directory whose registry holds agent a's row.
struct PlantedRegistry {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get both
  // directories as arguments.
  void (*plant)(const fs::path& vellery, const fs::path& elsewhere);
  std::optional<std::string> address;  // what a lookup of a finds
  bool posix_only = false;             // second names are told apart only there
  friend void PrintTo(const PlantedRegistry& planted, std::ostream* out) { *out << planted.name; }
};

void copy_registry(const fs::path& vellery, const fs::path& elsewhere) {
  fs::copy_file(elsewhere / ".registry", vellery / ".registry");
}

// Only the copy is a registry in its own right, so only that case expects an address. The names
// become part of the test names and may hold only letters, digits and underscores.
const PlantedRegistry kPlantedRegistries[] = {
    {"copy", copy_registry, "127.0.0.1:4242"},
    {"registry_link",
     [](const fs::path& vellery, const fs::path& elsewhere) {
       fs::create_symlink(elsewhere / ".registry", vellery / ".registry");
     },
     std::nullopt},
    {"registry_second_name",
     [](const fs::path& vellery, const fs::path& elsewhere) {
       // A hard link looks like any regular file; only its link count shows that there is a second
       // name.
       fs::create_hard_link(elsewhere / ".registry", vellery / ".registry");
     },
     std::nullopt, true},
    {"registry_directory",
     [](const fs::path& vellery, const fs::path&) { fs::create_directory(vellery / ".registry"); },
     std::nullopt},
    {"log_link",
     [](const fs::path& vellery, const fs::path& elsewhere) {
       // The copy alone would be accepted, as the first case shows, so a refusal here can come
       // only from the link at the log's name.
       copy_registry(vellery, elsewhere);
       fs::create_symlink(elsewhere / "other", vellery / ".registry-wal");
     },
     std::nullopt},
    {"shared_index_link",
     [](const fs::path& vellery, const fs::path& elsewhere) {
       copy_registry(vellery, elsewhere);
       fs::create_symlink(elsewhere / "other", vellery / ".registry-shm");
     },
     std::nullopt},
};

class PlantedRegistries : public ::testing::TestWithParam<PlantedRegistry> {};

// A lookup reads the registry that every other registry operation would
// use, and refuses what they refuse, even where a link or a second name
// leads to a registry that holds the row; nothing it leads to is written.
TEST_P(PlantedRegistries, LookupsReadWhatEveryOperationWouldUse) {
  const PlantedRegistry& c = GetParam();
  if (c.posix_only && platform::windows_file_names()) GTEST_SKIP() << "second names are not told apart here";
  testing::ScopedTempDir dir;
  const fs::path vellery = dir.path() / "vellery";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(vellery);
  fs::create_directories(elsewhere);
  ASSERT_TRUE(register_agent("a", {"127.0.0.1", 4242}, elsewhere));
  settle(elsewhere / ".registry");
  testing::write_text(elsewhere / "other", "not a log");
  // Read after settling, which may still write to the file, and before anything is planted.
  const std::string registry_bytes = testing::read_text(elsewhere / ".registry");
  try {
    // Creating links can need a privilege or a file system that supports them; where it fails, the
    // case is skipped.
    c.plant(vellery, elsewhere);
  } catch (const fs::filesystem_error& error) {
    GTEST_SKIP() << "cannot plant it here: " << error.what();
  }

  // The three reading functions must agree: either all of them find agent a's registry usable or
  // all return nothing.
  EXPECT_EQ(lookup_address("a", vellery), c.address);
  EXPECT_EQ(lookup_pid("a", vellery).has_value(), c.address.has_value());
  EXPECT_EQ(registered_agents(vellery).has_value(), c.address.has_value());
  // Compared byte by byte, so even a change that leaves the row intact would be noticed.
  EXPECT_EQ(testing::read_text(elsewhere / ".registry"), registry_bytes);
  EXPECT_EQ(testing::read_text(elsewhere / "other"), "not a log");
}

INSTANTIATE_TEST_SUITE_P(Registry, PlantedRegistries, ::testing::ValuesIn(kPlantedRegistries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vell

namespace vell {
namespace {

TEST_F(Registry, RegisteredAgentsListsEveryUsableRowInIdOrder) {
  // A usable registry without rows gives an empty list, not the missing value that stands for a
  // refused one. The call also creates the table.
  EXPECT_EQ(registered_agents(vellery), std::vector<RegisteredAgent>{});
  // Registered in reverse, so the expected order can only come from sorting by id.
  ASSERT_TRUE(register_agent("b", {"127.0.0.1", 2}, vellery));
  ASSERT_TRUE(register_agent("a", {"127.0.0.1", 1}, vellery));
  // A negative pid and an id that is a blob: each such row is skipped on its own, and the rest of
  // the list is still returned.
  raw("INSERT INTO agents (id, address, pid, started) VALUES ('bad pid', 'x', -1, 's'), (x'ff', 'x', 1, "
      "'s')");
  const std::vector<RegisteredAgent> expected = {{"a", platform::current_pid()},
                                                 {"b", platform::current_pid()}};
  EXPECT_EQ(registered_agents(vellery), expected);
}

}  // namespace
}  // namespace vell
