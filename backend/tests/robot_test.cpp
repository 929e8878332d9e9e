// The robot's matching rules, as pure functions: which FAQ entry answers, when a visitor asks
// for a person, and tenant-written expressions that must neither crash nor hang on visitor text.
#include "domain/robot.hpp"

#include <gtest/gtest.h>

namespace velmora::backend::domain {
namespace {

TEST(RobotMatching, TheRightEntryAnswers) {
  const std::vector<FaqEntry> faq = {
      {1, "营业时间, 几点上班", "hours", kMatchExact},
      {2, "退款", "refund-short", kMatchFuzzy},
      {3, "退款进度", "refund-progress", kMatchFuzzy},
      {4, R"(^order\s*#?\d{4,}$)", "order", kMatchRegex},
      {5, "Hello", "hello-exact", kMatchExact},
      {6, "(unclosed", "broken", kMatchRegex},
      {7, "营业时间", "hours-again", kMatchExact},
  };
  struct Case {
    const char* text;
    std::optional<std::size_t> entry;
  };
  const Case cases[] = {
      {"营业时间", 0},
      {"  几点上班？！ ", 0},          // trailing punctuation and blanks do not matter
      {"营业时间是几点", std::nullopt},  // exact means the whole message
      {"我的退款进度怎样", 2},            // the longest fuzzy keyword wins
      {"退款", 0 + 1},
      {"ORDER #12345", 3},                // expressions ignore case
      {"order 12", std::nullopt},
      {"hello", 4},                       // exact ignores ASCII case
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickAnswer(faq, c.text), c.entry) << c.text;
  // An exact match beats a fuzzy one that also matches.
  EXPECT_EQ(pickAnswer({{1, "退款", "fuzzy", kMatchFuzzy}, {2, "退款", "exact", kMatchExact}}, "退款"), 1u);
}

TEST(RobotMatching, TransferKeywordsAndTheirSeparators) {
  EXPECT_EQ(splitKeywords("转人工, 人工客服，我要找人,,  "), (std::vector<std::string>{"转人工", "人工客服", "我要找人"}));
  struct Case {
    const char* keywords;
    const char* text;
    bool human;
  };
  const Case cases[] = {
      {"转人工,人工客服", "请帮我转人工谢谢", true},
      {"转人工,人工客服", "我要找人工客服", true},
      {"转人工,人工客服", "人工智能", false},
      {"Agent", "I want an AGENT", true},
      {"", "转人工", false},
      {" , ，", "anything", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asksForHuman(c.keywords, c.text), c.human) << c.keywords << " / " << c.text;
}

TEST(RobotMatching, ExpressionsAreEvaluatedSafely) {
  struct Case {
    const char* what;
    std::string pattern, text;
    RegexResult result;
  };
  const std::string attack(kRegexMaxInput - 1, 'a');
  const Case cases[] = {
      {"plain match", "退.款", "我要退1款", RegexResult::kMatch},
      {"catastrophic backtracking finishes", "(a+)+$", attack + "!", RegexResult::kNoMatch},
      {"nested quantifiers without a match", "^(a|aa)+b$", attack, RegexResult::kNoMatch},
      {"back-references are refused", R"((a)\1)", "aa", RegexResult::kRefused},
      {"a broken pattern is refused", "([a-", "a", RegexResult::kRefused},
      {"a huge repetition is refused", "a{1000}{1000}", "a", RegexResult::kRefused},
      {"deep nesting within the pattern bound", std::string(120, '(') + "a" + std::string(120, ')'), "a",
       RegexResult::kMatch},
      {"an over-long pattern is refused", std::string(kRegexMaxPattern + 1, 'a'), "a", RegexResult::kRefused},
      {"over-long visitor text is not evaluated", "a", std::string(kRegexMaxInput + 1, 'a'), RegexResult::kRefused},
      {"an empty pattern is refused", "", "a", RegexResult::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(regexMatches(c.pattern, c.text), c.result) << c.what;
}

}  // namespace
}  // namespace velmora::backend::domain
