#pragma once

#include <optional>
#include <string>
#include <vector>

struct pg_conn;  // libpq's connection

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

// A connection of its own to one database, kept open across statements (a transaction holding
// a lock, say).
class Session {
 public:
  Session(const Cluster& cluster, const std::string& database);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs SQL; the first value of its result ("" when none). Throws with the server's message on
  // failure.
  std::string Exec(const std::string& sql);

 private:
  pg_conn* conn_ = nullptr;
};

}  // namespace quillet::testing
