/*
 * Client helpers the end-to-end tests use to talk to the running service. Connect is the shared
 * step of the raw socket helpers: RawExchange sends bytes and reads until the peer closes, and
 * WaitForPort polls until a port accepts. Fetch performs one libcurl transfer into an HttpResult,
 * and HttpGet and ScrapeMetrics build on it. Sample reads one series out of a scrape's text, and
 * PromtoolProblems passes a scrape to the promtool command through a temporary file.
 */
#include "tests/support/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quillet::testing {
namespace {

int Connect(int port) {
  // If socket() fails, connect on -1 fails too and -1 is returned. SOCK_CLOEXEC keeps the
  // descriptor out of the service processes the tests start.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning size * n tells libcurl every byte was taken; any other count would abort the
  // transfer.
  return size * n;
}

}  // namespace

std::string RawExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) {
    return "";
  }
  std::size_t sent = 0;
  // Keeps sending until every byte of the request is out, or an error stops it. Whatever the
  // server answers is read either way.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    // The poll wait is recomputed from the time left, so the whole read stays within `timeout`
    // however many pieces arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::poll(nullptr, 0, 10);
  }
  return false;
}

HttpResult Fetch(const HttpRequest& request) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") {
    // With CURLOPT_CUSTOMREQUEST alone, a HEAD would wait for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // Header lines are appended raw, each with its CRLF, which is why tests search for "...\r\n".
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    result.error = curl_easy_strerror(rc);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

std::string ScrapeMetrics() { return HttpGet("http://127.0.0.1:8080/metrics").body; }

double Sample(const std::string& scrape, const std::string& series) {
  const std::string start = series + " ";
  // Matching only at the start or after a newline keeps "x_total" from matching inside "ax_total".
  // For example, in "a 1\nx_total 3\n" pos lands on the newline, skips start.size() + 1
  // characters, and reads "3".
  std::size_t pos = scrape.starts_with(start) ? 0 : scrape.find("\n" + start);
  if (pos == std::string::npos) {
    return 0;
  }
  pos += pos == 0 ? start.size() : start.size() + 1;
  return std::stod(scrape.substr(pos, scrape.find('\n', pos) - pos));
}

std::string PromtoolProblems(const std::string& scrape) {
  char path[] = "/tmp/quillet-scrape-XXXXXX";
  // mkstemp fills in the X's in path, so the same name is later used for both the shell command
  // and unlink.
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, scrape.data(), scrape.size()) != static_cast<ssize_t>(scrape.size())) {
    return "cannot write the scrape to a file";
  }
  close(fd);
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return "cannot run promtool";
  }
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  const int status = pclose(p);
  unlink(path);
  // pclose returns a raw wait status, so promtool exiting with 1 shows here as 256.
  return status == 0 ? out : "promtool failed (" + std::to_string(status) + "): " + out;
}

}  // namespace quillet::testing
