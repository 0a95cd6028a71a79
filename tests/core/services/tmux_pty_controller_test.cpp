#include "core/services/tmux_pty_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace quillane {
namespace {

TEST(SanitizeSessionNameTest, KeepsLettersMarksDigitsHyphensAndUnderscoresOfAnyScript) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"ql-main", "ql-main"},
           Case{"my shell; rm -rf /", "myshellrm-rf"},
           Case{"проект_1", "проект_1"},
           Case{"日本語 ターミナル", "日本語ターミナル"},
           Case{"cafe\u0301", "cafe\u0301"},  // the combining accent is a mark
           Case{"  ;!/.  ", "ql-main"},
           Case{"", "ql-main"},
           Case{"\xff\xfe", "ql-main"},  // bytes that are not UTF-8 are dropped
           Case{std::string(40, 'a'), std::string(32, 'a')},
           // 32 user-perceived characters, each a letter with a combining mark.
           Case{[] {
                  std::string s;
                  for (int i = 0; i < 33; ++i) s += "e\u0301";
                  return s;
                }(),
                [] {
                  std::string s;
                  for (int i = 0; i < 32; ++i) s += "e\u0301";
                  return s;
                }()},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TmuxPTYController::sanitizeSessionName(c.in), c.out);
  }
}

}  // namespace
}  // namespace quillane
