// Result codes in words: every code the public header names has its own name and a meaning,
// errno values are named by the C library, and the engine's meanings win where the engine
// gives an operating-system number one of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tavrin.h"

namespace {

// Name and value of every result code declared between the result-code caption and the next
// caption of tavrin.h; the close bits (values 1, 2, 4) are parts of codes, not codes.
std::vector<std::pair<std::string, int>> header_result_codes() {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/include/tavrin.h");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  size_t begin = all.find("/* ---- Result codes");
  size_t end = all.find("/* ---- Constants of the interface");
  std::string block = all.substr(begin, end - begin);
  std::vector<std::pair<std::string, int>> out;
  std::regex entry(R"((XB_[A-Z0-9_]+) = (\d+))");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), stop; it != stop; ++it) {
    std::string name = (*it)[1];
    if (name.rfind("XB_CLOSE_", 0) == 0) continue;
    out.emplace_back(name, std::stoi((*it)[2]));
  }
  return out;
}

TEST(ResultNames, EveryCodeOfTheHeaderHasItsNameAndAMeaning) {
  auto codes = header_result_codes();
  ASSERT_GT(codes.size(), 80u);
  for (const auto &[name, code] : codes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, xb_result_name(code));
    EXPECT_STRNE("unknown result code", xb_result_text(code));
    EXPECT_GT(std::strlen(xb_result_text(code)), 5u);
  }
}

TEST(ResultNames, OtherCodesByTheirKind) {
  struct Case {
    int32_t code;
    const char *name;
    const char *text_part;
  };
  const Case cases[] = {
      {2, "ENOENT", "No such file"},           // errno, named by the C library
      {22, "EINVAL", "Invalid argument"},
      {38, "XB_SHORT_READ", "fewer bytes"},    // the engine's own meaning, not ENOSYS
      {80, "XB_FILE_EXISTS", "already exists"},
      {8193, "XB_CLOSE_PARTIAL", "header write failed"},
      {8199, "XB_CLOSE_PARTIAL", "memo file close failed"},
      {8192, "XB_UNKNOWN", "unknown result code"},
      {8301, "XB_UNKNOWN", "unknown result code"},
      {-5, "XB_UNKNOWN", "unknown result code"},
      {99999, "XB_UNKNOWN", "unknown result code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(c.name, xb_result_name(c.code));
    EXPECT_NE(nullptr, std::strstr(xb_result_text(c.code), c.text_part))
        << xb_result_text(c.code);
  }
}

}  // namespace
