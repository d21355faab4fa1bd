/*
 * Implements the header lookups of Request and Response by scanning the header list front to back
 * and stopping at the first name that matches with ASCII letter case ignored. SetHeader keeps the
 * first match in its place and drops any later headers of the same name, so a replaced header ends
 * up with exactly one value.
 */
#include "common/http/message.h"

#include <algorithm>
#include <utility>

namespace quillet::http {
namespace {

// Only A to Z are folded, so bytes outside ASCII must match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const Header* Find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) {
      return &h;
    }
  }
  return nullptr;
}

}  // namespace

// The sizes are compared first, so std::equal never reads past the end of b.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Request::GetHeader(std::string_view name) const {
  const Header* h = Find(headers, name);
  // An absent header and one with an empty value both give an empty view; HasHeader tells them
  // apart.
  return h ? std::string_view(h->value) : std::string_view();
}

// With "a: 1", "B: 2", "A: 3", SetHeader("A", "x") leaves "a: x", "B: 2"; the first match keeps
// its position and its original spelling of the name.
void Response::SetHeader(std::string_view name, std::string value) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  // Later values of the same name would otherwise survive the replacement.
  headers.erase(std::remove_if(std::next(it), headers.end(),
                               [&](const Header& h) { return EqualsIgnoreCase(h.name, name); }),
                headers.end());
}

std::string_view Response::GetHeader(std::string_view name) const {
  const Header* h = Find(headers, name);
  return h ? std::string_view(h->value) : std::string_view();
}

bool Response::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

}  // namespace quillet::http
