#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet::testing {

// The throwaway cluster that the test command started (QUILLET_TEST_PG* variables).
struct Cluster {
  std::string host, port, user, password, database;
};
std::optional<Cluster> TestCluster();

// A fresh database on the cluster, dropped when the object dies.
class TestDatabase {
 public:
  explicit TestDatabase(const Cluster& cluster);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Runs SQL on this database; throws with the server's message on failure.
  void Exec(const std::string& sql);
  // The `db:` section of a configuration file that points the service here.
  std::string ConfigSection() const;

 private:
  Cluster cluster_;
  std::string name_;
};

}  // namespace quillet::testing
