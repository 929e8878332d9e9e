/*
 * Fills a database with a demo tenant, its accounts and sample conversations, and reports whether
 * it wrote anything. seedDemo looks the tenant up by its code and creates the tenant and all demo
 * accounts in one transaction only when that lookup finds nothing. It then checks separately for
 * the tenant's robot configuration row and runs seedChat when that row is absent. seedChat
 * resolves agents by username, so it must run after the accounts exist. It writes the sample files
 * to the uploads folder and inserts robot, FAQ, quick-reply, upload, visitor, session and message
 * rows.
 */
#include "domain/demo.hpp"

#include "domain/demo_files.hpp"
#include "domain/passwords.hpp"
#include "util/ids.hpp"

#include <fstream>
#include <stdexcept>

namespace velmora::backend::domain {

namespace {

constexpr const char* kDemoTenantCode = "demo";
constexpr const char* kFindDemoTenant = "SELECT tenant_id FROM tenants WHERE code = ?1";
constexpr const char* kInsertDemoTenant =
    "INSERT INTO tenants (tenant_id, name, code, status, contact_name, contact_phone, welcome_message, "
    "description, created_at, updated_at) VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7, ?8, ?8)";
constexpr const char* kInsertDemoUser =
    "INSERT INTO users (tenant_id, username, phone, email, real_name, role, status, password_hash, "
    "online_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?8, ?9, ?9)";

}  // namespace

// Built once on first call. The order matters: seedDemo makes the first "agent" entry the online
// one and gives the "super_admin" entry no tenant.
const std::vector<DemoAccount>& demoAccounts() {
  static const std::vector<DemoAccount> accounts = {
      {"13800000000", "platform", "平台管理员", "super_admin"},
      {"13800000001", "demo_admin", "周经理", "tenant_admin"},
      {"13800000002", "agent_li", "李娜", "agent"},
      {"13800000003", "agent_wang", "王强", "agent"},
      {"13800000004", "agent_chen", "陈静", "agent"},
  };
  return accounts;
}

namespace {

constexpr const char* kDemoUserId = "SELECT id FROM users WHERE username = ?1";
constexpr const char* kHasChatDemo = "SELECT 1 FROM robot_config WHERE tenant_id = ?1";

// Throws rather than returning a missing id, so a run without the accounts stops before inserting
// rows that point at no user.
std::int64_t userIdOf(db::Database& db, const std::string& username) {
  auto s = db.prepare(kDemoUserId);
  s.bindAll(username);
  if (!s.step()) throw std::runtime_error("demo user missing: " + username);
  return s.getInt(0);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // Truncation replaces any earlier file of the same name. The stream state is checked once after
  // the write, which also catches a failed open.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The robot, FAQ, quick replies, visitors and conversations of the demo tenant.
void seedChat(db::Database& db, const Clock& clock, const std::string& tenantId, const std::filesystem::path& uploadsDir) {
  auto now = clock.now();
  // Turns minutes-ago into a formatted time from a single clock reading, so all seeded times are
  // consistent. Example: minutes(60 * 24 * 3) is 4320 minutes, three days before now.
  auto at = [&](std::chrono::minutes ago) { return formatTime(now - ago); };
  using std::chrono::minutes;
  const std::string created = at(minutes(0));

  // This row is the marker seedDemo checks to decide whether the chat data exists.
  db.prepare("INSERT INTO robot_config (tenant_id, enabled, welcome_msg, unknown_msg, transfer_keywords, "
             "max_unknown_times, updated_at) VALUES (?1, 1, ?2, ?3, ?4, 3, ?5)")
      .bindAll(tenantId, std::string("您好，我是 Velmora 智能助手小V，请问有什么可以帮您？"),
               std::string("抱歉，小V暂时无法回答这个问题。您可以换个说法，或输入“转人工”联系人工客服。"),
               std::string("转人工,人工客服,找客服"), created)
      .run();
  struct Faq {
    const char* keyword;
    const char* answer;
    int type;
  };
  const Faq faqs[] = {
      {"营业时间,上班时间,几点上班", "我们的人工客服时间为每天 9:00-21:00，机器人全天在线。", 1},
      {"退款,退货", "退款请在「我的订单」中选择对应订单申请，审核通过后 1-3 个工作日原路退回。", 2},
      {"发票", "电子发票会在订单完成后 24 小时内发送到您的邮箱，也可在订单详情页下载。", 2},
      {R"(^(订单|单号)\s*\d{6,}$)", "已收到您的订单号，正在为您查询，请稍候转人工客服确认物流状态。", 3},
  };
  for (const auto& f : faqs)
    db.prepare("INSERT INTO robot_faq (tenant_id, keyword, answer, match_type, status, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)")
        .bindAll(tenantId, std::string(f.keyword), std::string(f.answer), f.type, created)
        .run();

  struct Reply {
    const char* title;
    const char* category;
    const char* content;
  };
  const Reply replies[] = {
      {"欢迎语", "greeting", "您好，欢迎咨询 Velmora，请问有什么可以帮您？"},
      {"查询订单", "faq", "请提供您的订单号，我马上为您查询。"},
      {"转接说明", "transfer", "您的问题需要专员处理，正在为您转接，请稍候。"},
      {"结束语", "farewell", "感谢您的咨询，祝您生活愉快！如有问题欢迎随时联系我们。"},
      {"稍等", "other", "好的，请稍等，我确认一下。"},
  };
  // Quick replies get sort_order 0 to 4 in the listed order.
  int order = 0;
  for (const auto& r : replies)
    db.prepare("INSERT INTO quick_replies (tenant_id, title, category, content, sort_order, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)")
        .bindAll(tenantId, std::string(r.title), std::string(r.category), std::string(r.content), order++, created)
        .run();

  // Files the media messages point at.
  struct File {
    std::string storedName, fileName, contentType, bytes;
  };
  // Each stored name is a fresh UUID plus the extension, and the shown name goes to file_name. The
  // upload rows and media messages refer to these entries by their index.
  std::vector<File> files = {
      {newUuid() + ".png", "商品截图.png", "image/png", makePng(160, 120)},
      {newUuid() + ".pdf", "报价单.pdf", "application/pdf", makePdf("Velmora demo quotation - thank you for your order")},
      {newUuid() + ".txt", "物流说明.txt", "text/plain; charset=utf-8",
       "物流说明\n订单发出后 48 小时内可查询物流轨迹。\n偏远地区另加 1-2 天。\n"},
      {newUuid() + ".webm", "商品演示.webm", "video/webm", demoVideo()},
  };
  // Every seeded upload is recorded under agent_li.
  std::int64_t li = userIdOf(db, "agent_li"), wang = userIdOf(db, "agent_wang");
  for (const auto& f : files) {
    writeFile(uploadsDir / f.storedName, f.bytes);
    db.prepare("INSERT INTO uploads (stored_name, tenant_id, user_id, file_name, file_size, content_type, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bindAll(f.storedName, tenantId, li, f.fileName, static_cast<std::int64_t>(f.bytes.size()), f.contentType, created)
        .run();
  }

  struct Visitor {
    const char* name;
    const char* phone;
    const char* ip;
    const char* device;
    const char* source;
  };
  const Visitor visitors[] = {
      {"张先生", "13912345678", "203.0.113.10", "Chrome 120 / Windows 10", "https://www.example.com/products"},
      {"李女士", "", "198.51.100.22", "Safari / iPhone iOS 17", "微信小程序"},
      {"王同学", "13700001234", "203.0.113.45", "Edge 120 / Windows 11", "https://www.example.com/pricing"},
      {"", "", "198.51.100.77", "Firefox 121 / Ubuntu", "https://www.example.com/"},
      {"赵老板", "13600005678", "203.0.113.90", "Chrome 119 / macOS", "https://www.example.com/help"},
  };
  std::vector<std::string> visitorIds;
  // Only the hash of a fresh random token is stored; the token itself is dropped. First and last
  // visit are both set to three days ago.
  for (const auto& v : visitors) {
    std::string id = newUuid();
    visitorIds.push_back(id);
    db.prepare("INSERT INTO visitors (visitor_id, tenant_id, name, phone, ip, device, current_source, token_hash, "
               "first_visit_at, last_visit_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
        .bindAll(id, tenantId, std::string(v.name), std::string(v.phone), std::string(v.ip), std::string(v.device),
                 std::string(v.source), sha256Hex(randomToken(32)), at(minutes(60 * 24 * 3)))
        .run();
  }

  // sendType and msgType hold the raw values of the kSend and kMsg constants, so 3 is robot, 1
  // visitor, 0 system and 2 agent. file is an index into files, or -1 for none.
  struct Msg {
    int sendType;
    int msgType;
    std::string content;
    int file = -1;  // index into files
    std::optional<std::int64_t> sender = std::nullopt;
  };
  // visitor indexes visitors, status is the serve status 0, 1 or 2, and queued marks a waiting
  // session. unread is stored as given, not counted from the messages.
  struct Conversation {
    int visitor;
    int status;
    bool queued;
    std::optional<std::int64_t> agent;
    int startedMinutesAgo;
    int unread;
    std::vector<Msg> messages;
  };
  const std::string welcome = "您好，我是 Velmora 智能助手小V，请问有什么可以帮您？";
  // The five cases are a robot-only chat, a waiting one, two served by agents, and one ended 26
  // hours ago. The file indexes 0 to 3 in the third case follow the order of files.
  const std::vector<Conversation> conversations = {
      {0, 0, false, std::nullopt, 12, 2,
       {{3, 1, welcome}, {1, 1, "你们几点上班？"}, {3, 1, "我们的人工客服时间为每天 9:00-21:00，机器人全天在线。"},
        {1, 1, "好的，我想看看发票怎么开"}, {3, 1, "电子发票会在订单完成后 24 小时内发送到您的邮箱，也可在订单详情页下载。"}}},
      {1, 0, true, std::nullopt, 6, 2,
       {{3, 1, welcome}, {1, 1, "我买的东西坏了，转人工"}, {3, 1, "正在为您转接人工客服，请稍候…"}}},
      {2, 1, false, li, 30, 2,
       {{3, 1, welcome}, {1, 1, "人工客服"}, {3, 1, "正在为您转接人工客服，请稍候…"}, {0, 1, "客服 李娜 已接入会话"},
        {2, 1, "您好，我是李娜，请问有什么可以帮您？", -1, li}, {1, 1, "这个商品有别的颜色吗？"},
        {2, 2, "[图片]", 0, li}, {2, 4, "[文件] 报价单.pdf", 1, li}, {2, 4, "[文件] 物流说明.txt", 2, li},
        {2, 5, "[视频]", 3, li}, {1, 1, "收到，谢谢！"}, {1, 1, "什么时候能发货？"}}},
      {3, 1, false, wang, 20, 1,
       {{0, 1, "正在为您转接人工客服，请稍候…"}, {0, 1, "客服 王强 已接入会话"}, {2, 1, "您好，有什么可以帮您？", -1, wang},
        {1, 1, "我想修改收货地址"}}},
      {4, 2, false, li, 60 * 26, 0,
       {{3, 1, welcome}, {1, 1, "找客服"}, {0, 1, "客服 李娜 已接入会话"}, {2, 1, "您好，请问需要什么帮助？", -1, li},
        {1, 1, "订单 202601150001 到哪了"}, {2, 1, "已经发出，预计明天送达。", -1, li}, {0, 1, "会话已结束"}}},
  };
  // Versions continue above the current maximum, so the seeded sessions come after any existing
  // ones, and the last conversation listed gets the highest version.
  std::int64_t version = 0;
  {
    auto v = db.prepare("SELECT COALESCE(MAX(version), 0) FROM chat_sessions");
    v.step();
    version = v.getInt(0);
  }
  for (const auto& c : conversations) {
    std::string sessionId = newUuid();
    std::string start = at(minutes(c.startedMinutesAgo));
    // The row starts with placeholder state. The final status, counts and last message are set by
    // the update below, once the message ids are known.
    db.prepare("INSERT INTO chat_sessions (session_id, tenant_id, visitor_id, serve_status, serve_type, version, source, "
               "created_at, updated_at) VALUES (?1, ?2, ?3, 0, 0, 0, ?4, ?5, ?5)")
        .bindAll(sessionId, tenantId, visitorIds[c.visitor], std::string(visitors[c.visitor].source), start)
        .run();
    std::int64_t lastId = 0;
    std::string lastPreview, lastAt = start;
    int minute = c.startedMinutesAgo;
    for (const auto& m : c.messages) {
      // Messages are one minute apart, counting down from the start. A conversation started 6
      // minutes ago with three messages gets times of 6, 5 and 4 minutes ago, so the first message
      // shares the session's start time. minute stops at 0 and never goes negative.
      lastAt = at(minutes(minute > 0 ? minute-- : 0));
      std::string url, name;
      std::int64_t size = 0;
      if (m.file >= 0) {
        url = std::string("/uploads/") + files[m.file].storedName;
        name = files[m.file].fileName;
        size = static_cast<std::int64_t>(files[m.file].bytes.size());
      }
      db.prepare("INSERT INTO chat_messages (session_id, tenant_id, send_type, sender_id, msg_type, content, file_url, "
                 "file_name, file_size, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
          .bindAll(sessionId, tenantId, m.sendType, m.sender, m.msgType, m.content, url, name, size, lastAt)
          .run();
      lastId = db.lastInsertId();
      // The stored content serves as the preview. Every seeded content is short and non-empty, so
      // previewOf would return the same text.
      lastPreview = m.content;
    }
    std::optional<std::string> accepted, closed, queued;
    // Acceptance is placed 3 minutes after the start, for example 27 minutes ago for a start 30
    // minutes ago. Ended sessions close, and queued sessions enter the queue, at the last
    // message's time.
    if (c.agent) accepted = at(minutes(c.startedMinutesAgo - 3));
    if (c.status == 2) closed = lastAt;
    if (c.queued) queued = lastAt;
    // serve_type is 1 exactly when an agent is set. last_read_msg_id stays unset.
    db.prepare("UPDATE chat_sessions SET serve_status = ?2, serve_type = ?3, agent_id = ?4, last_msg_id = ?5, "
               "last_msg_content = ?6, unread_count = ?7, msg_count = ?8, version = ?9, queued_at = ?10, updated_at = ?11, "
               "accepted_at = ?12, closed_at = ?13 WHERE session_id = ?1")
        .bindAll(sessionId, c.status, c.agent ? 1 : 0, c.agent, lastId, lastPreview, c.unread,
                 static_cast<int>(c.messages.size()), ++version, queued, lastAt, accepted, closed)
        .run();
  }
}

}  // namespace

bool seedDemo(db::Database& db, const Clock& clock, const std::string& password, const std::filesystem::path& uploadsDir) {
  bool seeded = false;
  std::string tenantId;
  {
    auto s = db.prepare(kFindDemoTenant);
    s.bindAll(std::string(kDemoTenantCode));
    if (s.step()) tenantId = s.getText(0);
  }
  // An empty id means the lookup found no tenant, so the accounts are created. Otherwise the found
  // id is reused for the chat check.
  if (tenantId.empty()) {
    // A single hash serves every demo account, so they all share the given password.
    std::string hash = hashPassword(password);
    std::string now = formatTime(clock.now());
    tenantId = newUuid();
    db::Transaction tx(db);
    // The tenant and the users are inserted with status 'active', which the login route requires
    // of both.
    db.prepare(kInsertDemoTenant)
        .bindAll(tenantId, std::string("Velmora演示企业"), std::string(kDemoTenantCode), std::string("周经理"),
                 std::string("13800000001"), std::string("您好，欢迎咨询 Velmora 演示企业！"),
                 std::string("用于体验的演示企业"), now)
        .run();
    bool firstAgent = true;
    for (const auto& a : demoAccounts()) {
      std::optional<std::string> tenant;
      // Every role except super_admin belongs to the demo tenant.
      if (a.role != "super_admin") tenant = tenantId;
      // One agent starts online, so that waiting conversations have someone to go to.
      int presence = 0;
      if (a.role == "agent" && firstAgent) {
        presence = 1;
        firstAgent = false;
      }
      // Email addresses are built from the username.
      db.prepare(kInsertDemoUser)
          .bindAll(tenant, a.username, a.phone, a.username + "@demo.velmora.com", a.realName, a.role, hash, presence, now)
          .run();
    }
    tx.commit();
    seeded = true;
  }
  // Conversations came later than the accounts: a folder seeded before gets them now, once.
  bool hasChat = false;
  {
    auto s = db.prepare(kHasChatDemo);
    s.bindAll(tenantId);
    hasChat = s.step();
  }
  // This check runs whether or not the accounts were just created. A database seeded with accounts
  // alone gets its conversations on a later run, and one that already has chat data is left
  // untouched.
  if (!hasChat) {
    db::Transaction tx(db);
    seedChat(db, clock, tenantId, uploadsDir);
    tx.commit();
    seeded = true;
  }
  // True when either the accounts or the chat data were written on this call.
  return seeded;
}

}  // namespace velmora::backend::domain
