// The tenant's chat robot: greets a new visitor, answers from the FAQ (exact, fuzzy or regular
// expression match), gives the unknown reply otherwise, and hands the session to the agents'
// queue on a transfer keyword or after too many unknown replies.
#pragma once

#include "domain/chat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::backend::domain {

inline constexpr int kMatchExact = 1;
inline constexpr int kMatchFuzzy = 2;
inline constexpr int kMatchRegex = 3;

// Visitor text longer than this is never run through a tenant's regular expression, and longer
// patterns are not compiled: both keep one evaluation small.
inline constexpr std::size_t kRegexMaxInput = 512;
inline constexpr std::size_t kRegexMaxPattern = 256;

struct RobotConfig {
  bool enabled = false;
  std::string welcome;
  std::string unknown;
  std::string transferKeywords;
  int maxUnknown = 3;
};

struct FaqEntry {
  std::int64_t id = 0;
  std::string keyword;
  std::string answer;
  int matchType = kMatchExact;
};

// Keywords separated by commas (ASCII or full-width), trimmed, empty ones dropped.
std::vector<std::string> splitKeywords(std::string_view list);
// Trimmed, ASCII letters folded to lower case.
std::string normalizeText(std::string_view text);
bool asksForHuman(std::string_view transferKeywords, std::string_view text);

enum class RegexResult { kMatch, kNoMatch, kRefused };
// ECMAScript syntax, case-insensitive, evaluated in polynomial time (no back-references);
// a pattern that does not compile, a too long input or pattern, or any error is kRefused.
RegexResult regexMatches(std::string_view pattern, std::string_view text);

// The entry that answers `text`, by precedence: an exact match, then the fuzzy match with the
// longest keyword, then the first matching expression; ties go to the lowest id.
std::optional<std::size_t> pickAnswer(const std::vector<FaqEntry>& entries, std::string_view text);

std::optional<RobotConfig> loadRobotConfig(db::Database& db, const std::string& tenantId);
std::vector<FaqEntry> loadFaq(db::Database& db, const std::string& tenantId);

inline constexpr const char* kDefaultWelcome = "您好，请问有什么可以帮您？";
inline constexpr const char* kDefaultUnknown = "抱歉，我暂时无法回答这个问题。您可以换个说法，或输入“转人工”联系人工客服。";
inline constexpr const char* kQueuedNotice = "正在为您转接人工客服，请稍候…";

struct RobotTurn {
  std::vector<MessageRow> replies;
  bool queued = false;  // the session now waits for an agent
};

// Puts the session in the agents' queue (inside the caller's transaction).
void queueSession(db::Database& db, const Services& services, SessionRow& session);

// The robot's answer to a visitor message of a robot-served session (inside the caller's
// transaction).
RobotTurn robotAnswer(db::Database& db, const Services& services, SessionRow& session, const RobotConfig& config,
                      std::string_view visitorText);

}  // namespace velmora::backend::domain
