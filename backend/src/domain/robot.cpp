/*
 * Runs the robot's turn. robotAnswer first checks the transfer keywords, then asks pickAnswer for
 * an FAQ entry, and otherwise sends the unknown reply and counts it, queueing through queueSession
 * when needed. Text is compared after normalizeText, keyword lists go through splitKeywords, and
 * expression entries run through regexMatches under size limits. Every reply is appended as a
 * robot message in the caller's transaction.
 */
#include "domain/robot.hpp"

#include "util/text.hpp"

#include <regex>

namespace velmora::backend::domain {

namespace {

constexpr const char* kSelectConfig =
    "SELECT enabled, welcome_msg, unknown_msg, transfer_keywords, max_unknown_times FROM robot_config WHERE tenant_id = ?1";
constexpr const char* kSelectFaq =
    "SELECT id, keyword, answer, match_type FROM robot_faq WHERE tenant_id = ?1 AND status = 1 ORDER BY id";
constexpr const char* kCountHit = "UPDATE robot_faq SET hit_count = hit_count + 1 WHERE id = ?1";

// Trailing punctuation a visitor adds to a question does not stop an exact match.
std::string withoutTrailingPunctuation(std::string s) {
  static const std::string_view marks[] = {"?", "？", "!", "！", ".", "。", "~", "～"};
  // Repeats until neither a mark nor trailing space comes off, so `price ? !` becomes `price`.
  // Full-width marks match as their multi-byte UTF-8 sequences.
  for (bool again = true; again;) {
    again = false;
    for (auto m : marks)
      if (s.size() >= m.size() && s.compare(s.size() - m.size(), m.size(), m) == 0) {
        s.erase(s.size() - m.size());
        again = true;
      }
    auto t = trim(s);
    if (t.size() != s.size()) {
      s = t;
      again = true;
    }
  }
  return s;
}

}  // namespace

std::vector<std::string> splitKeywords(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    auto t = normalizeText(current);
    if (!t.empty()) out.push_back(std::move(t));
    current.clear();
  };
  static constexpr std::string_view kFullWidthComma = "，";
  // Scans byte by byte and matches the full-width comma as its whole byte sequence, so other
  // multi-byte text passes intact; `Price, 价格，` gives price and 价格.
  for (std::size_t i = 0; i < list.size();) {
    if (list[i] == ',') {
      flush();
      ++i;
    } else if (list.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
      flush();
      i += kFullWidthComma.size();
    } else {
      current.push_back(list[i++]);
    }
  }
  flush();
  return out;
}

std::string normalizeText(std::string_view text) {
  std::string s = trim(text);
  // Only the bytes A to Z change; bytes of multi-byte UTF-8 characters lie outside that range and
  // stay as they are.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool asksForHuman(std::string_view transferKeywords, std::string_view text) {
  std::string t = normalizeText(text);
  // A keyword anywhere inside the normalized text counts, and an empty keyword list never matches.
  for (const auto& k : splitKeywords(transferKeywords))
    if (t.find(k) != std::string::npos) return true;
  return false;
}

RegexResult regexMatches(std::string_view pattern, std::string_view text) {
  // The size checks come before compiling, so an over-long pattern or input is refused without
  // building a regex.
  if (pattern.empty() || pattern.size() > kRegexMaxPattern || text.size() > kRegexMaxInput) return RegexResult::kRefused;
  try {
    // __polynomial (libstdc++) runs the breadth-first matcher: time linear in the input for a
    // given pattern and no recursion per input character, so visitor text cannot make it run
    // long or exhaust the stack; patterns with back-references are refused when compiled.
    std::regex re(pattern.begin(), pattern.end(),
                  std::regex::ECMAScript | std::regex::icase | std::regex_constants::__polynomial);
    return std::regex_search(text.begin(), text.end(), re) ? RegexResult::kMatch : RegexResult::kNoMatch;
  } catch (const std::exception&) {
    return RegexResult::kRefused;
  }
}

std::optional<std::size_t> pickAnswer(const std::vector<FaqEntry>& entries, std::string_view text) {
  std::string t = normalizeText(text);
  if (t.empty()) return std::nullopt;
  // Exact matching ignores trailing punctuation on both sides, while fuzzy matching uses the
  // normalized text as it is.
  std::string exact = withoutTrailingPunctuation(t);
  std::optional<std::size_t> fuzzy, regex;
  std::size_t fuzzyLength = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.matchType == kMatchRegex) {
      // Expressions see the raw visitor text, not the normalized form, and are no longer tried
      // once one has matched.
      if (!regex && regexMatches(trim(e.keyword), text) == RegexResult::kMatch) regex = i;
      continue;
    }
    for (const auto& k : splitKeywords(e.keyword)) {
      if (e.matchType == kMatchFuzzy) {
        // Only a strictly longer keyword replaces the current pick, so equal lengths keep the
        // earliest entry. In `price list please`, the keywords `price` and `price list` pick the
        // second.
        if (t.find(k) != std::string::npos && k.size() > fuzzyLength) {
          fuzzy = i;
          fuzzyLength = k.size();
        }
      } else if (withoutTrailingPunctuation(k) == exact) {
        return i;  // entries come in id order: the first exact match wins
      }
    }
  }
  if (fuzzy) return fuzzy;
  return regex;
}

std::optional<RobotConfig> loadRobotConfig(db::Database& db, const std::string& tenantId) {
  auto s = db.prepare(kSelectConfig);
  s.bindAll(tenantId);
  // A tenant with no config row gives nullopt.
  if (!s.step()) return std::nullopt;
  RobotConfig c;
  c.enabled = s.getInt(0) == 1;
  c.welcome = s.getText(1);
  c.unknown = s.getText(2);
  c.transferKeywords = s.getText(3);
  c.maxUnknown = static_cast<int>(s.getInt(4));
  return c;
}

std::vector<FaqEntry> loadFaq(db::Database& db, const std::string& tenantId) {
  std::vector<FaqEntry> out;
  auto s = db.prepare(kSelectFaq);
  s.bindAll(tenantId);
  while (s.step()) out.push_back(FaqEntry{s.getInt(0), s.getText(1), s.getText(2), static_cast<int>(s.getInt(3))});
  return out;
}

void queueSession(db::Database& db, const Services& services, SessionRow& session) {
  session.serveStatus = kServeRobot;
  session.queuedAt = formatTime(services.clock.now());
  saveSession(db, services, session);
}

RobotTurn robotAnswer(db::Database& db, const Services& services, SessionRow& session, const RobotConfig& config,
                      std::string_view visitorText) {
  RobotTurn turn;
  auto say = [&](std::string text) {
    NewMessage m;
    m.sendType = kSendRobot;
    m.content = std::move(text);
    turn.replies.push_back(appendMessage(db, services, session, std::move(m)));
  };
  // The transfer check comes before the FAQ, so a message with a transfer keyword is queued even
  // when an entry would answer it.
  if (asksForHuman(config.transferKeywords, visitorText)) {
    say(kQueuedNotice);
    queueSession(db, services, session);
    turn.queued = true;
    return turn;
  }
  auto faq = loadFaq(db, session.tenantId);
  if (auto hit = pickAnswer(faq, visitorText)) {
    // The hit is counted in the same transaction as the reply.
    db.prepare(kCountHit).bindAll(faq[*hit].id).run();
    say(faq[*hit].answer);
    return turn;
  }
  session.robotUnknownCount += 1;
  say(config.unknown.empty() ? kDefaultUnknown : config.unknown);
  // After as many unknown replies as the tenant allows, a person takes over.
  if (session.robotUnknownCount >= config.maxUnknown) {
    say(kQueuedNotice);
    queueSession(db, services, session);
    turn.queued = true;
  }
  return turn;
}

}  // namespace velmora::backend::domain
