#include "common/ssl/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillet::ssl::detail {
namespace {

std::vector<std::string> Types(const std::vector<PemBlock>& blocks) {
  std::vector<std::string> out;
  for (const PemBlock& b : blocks) {
    out.push_back(b.type + "=" + b.bytes);
  }
  return out;
}

TEST(DecodePemTest, FindsWellFormedBlocksAndSkipsTheRest) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // type=decoded body
  } cases[] = {
      {"text around blocks", "junk\n-----BEGIN A-----\naGk=\n-----END A-----\ntrailer\n", {"A=hi"}},
      {"body over lines, CRLF",
       "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n",
       {"A=hello"}},
      {"no padding needed", "-----BEGIN A-----\nYWJj\n-----END A-----\n", {"A=abc"}},
      {"bad base64 skipped",
       "-----BEGIN A-----\n*\n-----END A-----\n-----BEGIN B-----\naGk=\n"
       "-----END B-----\n",
       {"B=hi"}},
      {"END of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"no END before the next BEGIN",
       "-----BEGIN A-----\naGk=\n-----BEGIN B-----\naGk=\n"
       "-----END B-----\n",
       {"B=hi"}},
      {"BEGIN inside a line", "x -----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"data after padding", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", {}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Types(DecodePem(c.text)), c.want);
  }
}

TEST(DecodePemTest, ReadsHeadersBeforeTheBody) {
  const auto blocks = DecodePem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
      "aGk=\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[0].bytes, "hi");
  using H = std::pair<std::string, std::string>;
  EXPECT_THAT(blocks[0].headers, ::testing::ElementsAre(H{"Proc-Type", "4,ENCRYPTED"},
                                                        H{"DEK-Info", "AES-128-CBC,00"}));
}

}  // namespace
}  // namespace quillet::ssl::detail
