/*
 * PostgreSQL helpers for the end-to-end tests, built on libpq. TestCluster reads the cluster's
 * address and login from the QUILLET_TEST_PG* variables. TestDatabase creates a database whose
 * name is unique per process and per instance when constructed, runs each Exec on a fresh
 * connection, and drops the database when destroyed. Session instead keeps one connection open, so
 * a transaction such as a held table lock lasts across its calls. ConfigSection renders the db:
 * YAML block that the service reads.
 */
#include "tests/support/db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace quillet::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Both arrays end in nullptr, as PQconnectdbParams requires. The 0 passed last means dbname is
// taken literally rather than parsed as a connection string. On failure the connection is freed
// before the throw, so the caller gets an exception and never a half-open PGconn.
PGconn* Connect(const Cluster& c, const std::string& db) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {c.host.c_str(),     c.port.c_str(), c.user.c_str(),
                          c.password.c_str(), db.c_str(),     nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect: " + err);
  }
  return conn;
}

// Opens one connection per statement. The error text is copied before PQclear frees the result,
// and the exception carries the SQL along with the server's message.
void Run(const Cluster& c, const std::string& db, const std::string& sql) {
  PGconn* conn = Connect(c, db);
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  const std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + err);
  }
}

}  // namespace

std::optional<Cluster> TestCluster() {
  Cluster c{Env("QUILLET_TEST_PGHOST"), Env("QUILLET_TEST_PGPORT"), Env("QUILLET_TEST_PGUSER"),
            Env("QUILLET_TEST_PGPASSWORD"), Env("QUILLET_TEST_PGDATABASE")};
  // Only host and port are required. User, password and database may be empty, and an empty one
  // then goes to libpq as an empty value.
  if (c.host.empty() || c.port.empty()) {
    return std::nullopt;
  }
  return c;
}

TestDatabase::TestDatabase(const Cluster& cluster) : cluster_(cluster) {
  static std::atomic<int> counter{0};
  // For example, the second instance in process 4242 is named quillet_e2e_4242_1. The name goes
  // into the SQL unquoted, so it must stay a plain lowercase identifier.
  name_ = "quillet_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  Run(cluster_, cluster_.database, "CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
  try {
    // WITH (FORCE) ends sessions still connected to the database, such as a service that outlived
    // its test. A destructor must not throw, so errors are swallowed here.
    Run(cluster_, cluster_.database, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // A database left behind goes with the throwaway cluster.
  }
}

void TestDatabase::Exec(const std::string& sql) { Run(cluster_, name_, sql); }

Session::Session(const Cluster& cluster, const std::string& database)
    : conn_(Connect(cluster, database)) {}

Session::~Session() { PQfinish(conn_); }

std::string Session::Exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(res);
  std::string out;
  // Returns the first column of the first row as text. It returns "" for commands and for empty
  // results; SomeoneWaits relies on this when it compares a count to "0".
  if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
    out = PQgetvalue(res, 0, 0);
  }
  const std::string err = PQresultErrorMessage(res);
  PQclear(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + err);
  }
  return out;
}

std::string TestDatabase::ConfigSection() const {
  // The port and password are quoted so YAML reads them as strings, even when they look like
  // numbers.
  return "db:\n  name: " + name_ + "\n  host: " + cluster_.host + "\n  port: \"" + cluster_.port +
         "\"\n  user: " + cluster_.user + "\n  password: \"" + cluster_.password + "\"\n";
}

}  // namespace quillet::testing
