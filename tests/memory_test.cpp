// The memory bound of list answers, end to end: the real binary with a small
// server.answerMemory, clients that ask for the whole list and never read it, and normal
// clients beside them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/db.h"
#include "tests/support/process.h"

namespace quillet::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "/api/v1/brivel/quillet";

// 60,000 sites: a list of 8.6 MB, more than the kernel takes into a socket's buffers (4 MiB
// at most by default), so that an answer to a client that does not read stays with the server.
constexpr const char* kSeed = R"sql(
CREATE TABLE dgs_sites (site_id text PRIMARY KEY, site_display_name text, site_type text,
                        created_at timestamptz, updated_at timestamptz, lm_status text);
INSERT INTO dgs_sites
SELECT 'site-' || i, 'Lab number ' || i || ' of a long row of sites', 'SDDC', now(),
       timestamptz '2024-05-01 10:15:30+00', 'ONBOARDED'
FROM generate_series(1, 60000) AS i;
)sql";

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) {
    ++n;
  }
  return n;
}

// A client that sends one request and never reads: a small receive buffer, so that the answer
// stays with the server.
int SendAndNeverRead(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AnswerMemoryTest, ClientsThatNeverReadHoldNoMoreThanTheBudget) {
  const auto cluster = TestCluster();
  if (!cluster) {
    GTEST_SKIP() << "no test PostgreSQL cluster (QUILLET_TEST_PG* unset)";
  }
  TestDatabase db(*cluster);
  db.Exec(kSeed);
  const std::string dir = MakeTempDir("quillet-memory-");
  const int port = FreePort();
  WriteFile(dir + "/config.yaml", db.ConfigSection() + "server:\n  port: " + std::to_string(port) +
                                      "\n  answerMemory: 16\n");
  Process p({.argv = {QUILLET_BINARY}, .env = ServiceEnv(), .cwd = dir});
  ASSERT_TRUE(WaitForPort(port)) << p.Stdout() << p.Stderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + kBase;
  const std::string all_line = "\"uri\":\"" + kBase + "/sites\"";
  const auto in_flight = [] {
    return Sample(ScrapeMetrics(), R"(quillet_http_requests_in_flight{listener="http"})");
  };

  const HttpResult first = HttpGet(url + "/sites");
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 8000000u);
  ASSERT_TRUE(p.WaitStdout(all_line));
  const long before = ResidentKiB(p.pid());

  // 16 MiB hold one answer of 8.6 MB and no more: the other clients wait for room.
  constexpr int kNonReaders = 20;
  std::vector<int> clients;
  for (int i = 0; i < kNonReaders; ++i) {
    clients.push_back(
        SendAndNeverRead(port, "GET " + kBase + "/sites HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_GE(clients.back(), 0);
  }
  for (int i = 0; i < 500 && in_flight() < kNonReaders; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(in_flight(), kNonReaders);
  // One of them is built; nothing more is, however long they wait.
  for (int i = 0; i < 1000 && Count(p.Stdout(), all_line) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(p.Stdout(), all_line), 1 + 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Without the bound, 20 answers of 8.6 MB (and their copies) would be resident.
  EXPECT_LT(ResidentKiB(p.pid()) - before, 48 * 1024);
#else
  (void)before;  // sanitizers keep memory of their own
#endif

  // One site never waits for room.
  const HttpResult one = HttpGet(url + "/sites/site-7");
  EXPECT_EQ(one.status, 200);
  EXPECT_THAT(one.body, ::testing::HasSubstr("\"site_id\":\"site-7\""));

  // A normal client's list waits behind the others; once they go away it is answered in full.
  auto normal = std::async(std::launch::async, [&] { return HttpGet(url + "/sites"); });
  EXPECT_EQ(normal.wait_for(300ms), std::future_status::timeout);
  for (const int fd : clients) {
    ::close(fd);
  }
  ASSERT_EQ(normal.wait_for(20s), std::future_status::ready);
  const HttpResult later = normal.get();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, first.body);
  // Nothing is left waiting or holding room.
  for (int i = 0; i < 500 && in_flight() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(in_flight(), 0);
  EXPECT_EQ(HttpGet(url + "/sites").body, first.body);
}

}  // namespace
}  // namespace quillet::testing
