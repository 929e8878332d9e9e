// Tenant isolation and roles over every operation that takes an id: each call made with another
// tenant's ids, or with too weak a role, is refused and changes nothing.
#include "chat.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// Builds two tenants, each with an agent and a tenant admin, plus a platform administrator with no
// tenant, then gives tenant B a served session, an upload and a quick reply, and tenant A its own
// served session. Each case sends one request across the tenant line or with too weak a role and
// checks only the envelope code: 404 where a foreign id is involved, 403 for a role refusal, 400
// for a foreign file in an otherwise allowed message, 401 without a token. The snapshot string,
// read by direct SQL before and after, shows that no refused call changed the rows it aimed at,
// and the owner's own reads still succeed afterwards.
TEST(Isolation, ForeignIdsAndWeakRolesAreRefusedWithNothingChanged) {
  TestServer server;
  auto api = server.api();
  std::string a = server.createTenant("甲公司"), b = server.createTenant("乙公司");
  server.createUser(std::nullopt, "root", "13800000030", "super_admin");
  server.createUser(a, "alice", "13800000031", "agent", "active", 1);
  server.createUser(a, "boss", "13800000032", "tenant_admin", "active", 1);
  std::int64_t bobId = server.createUser(b, "bob", "13800000033", "agent", "active", 1);
  server.createUser(b, "bboss", "13800000034", "tenant_admin", "active", 1);
  // login is given the username here, while other tests pass a phone number.
  std::string alice = server.login("alice"), boss = server.login("boss"), bob = server.login("bob"),
              bboss = server.login("bboss"), root = server.login("root");

  // Tenant B: a served session, an upload, a quick reply. Tenant A: alice's own session.
  auto inB = openVisitor(server, b, "乙的访客");
  ASSERT_EQ(api.send("PUT", "/user/sessions/" + inB.sessionId + "/accept", "", bob).code(), 0);
  auto fileB = upload(server.port(), bob, "b.png", "PNGDATA").data()["url"].get<std::string>();
  auto replyB = api.post("/tenant/replies", {{"title", "乙"}, {"content", "乙的话术"}}, bboss).data()["id"].get<std::int64_t>();
  auto inA = openVisitor(server, a, "甲的访客");
  ASSERT_EQ(api.send("PUT", "/user/sessions/" + inA.sessionId + "/accept", "", alice).code(), 0);

  // Joins session B's serve status, agent, counts and version, session A's message count, B's
  // quick reply text and A's agent into one string, so any write by a refused call shows up as a
  // difference.
  auto snapshot = [&] {
    return server.scalar("SELECT serve_status || '/' || agent_id || '/' || msg_count || '/' || unread_count || '/' || version "
                         "FROM chat_sessions WHERE session_id = ?1", inB.sessionId) +
           server.scalar("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1", inA.sessionId) +
           server.scalar("SELECT title || content FROM quick_replies WHERE tenant_id = ?1", b) +
           server.scalar("SELECT agent_id FROM chat_sessions WHERE session_id = ?1", inA.sessionId);
  };
  std::string before = snapshot();

  const std::string sB = "/user/sessions/" + inB.sessionId;
  const std::string rB = "/tenant/replies/" + std::to_string(replyB);
  struct Case {
    const char* what;
    std::string token, method, target;
    json body;
    int code;
  };
  // Foreign ids answer 404 like missing ones, so a caller cannot tell another tenant's id from one
  // that does not exist.
  const std::vector<Case> cases = {
      {"accept B's session", alice, "PUT", sB + "/accept", nullptr, 404},
      {"close B's session", boss, "PUT", sB + "/close", nullptr, 404},
      {"transfer B's session", boss, "PUT", sB + "/transfer", {{"to_user_id", bobId}}, 404},
      {"read B's messages", alice, "GET", sB + "/messages", nullptr, 404},
      {"mark B's session read", alice, "PUT", sB + "/read", nullptr, 404},
      {"B's visitor card", alice, "GET", "/user/visitor-card?session_id=" + inB.sessionId, nullptr, 404},
      {"write into B's session", alice, "POST", "/user/messages", {{"session_id", inB.sessionId}, {"content", "越界"}}, 404},
      {"B's file in A's session", alice, "POST", "/user/messages",
       {{"session_id", inA.sessionId}, {"content", "[图片]"}, {"msg_type", 2}, {"file_url", fileB}}, 400},
      {"transfer A's session to B's agent", alice, "PUT", "/user/sessions/" + inA.sessionId + "/transfer",
       {{"to_user_id", bobId}}, 404},
      {"edit B's quick reply", boss, "PUT", rB, {{"title", "改"}, {"content", "改"}}, 404},
      {"delete B's quick reply", boss, "DELETE", rB, nullptr, 404},
      {"a visitor of B reading A's session", inB.token, "GET", "/visitor/messages/" + inA.sessionId, nullptr, 404},
      {"an agent editing quick replies", alice, "POST", "/tenant/replies", {{"title", "t"}, {"content", "c"}}, 403},
      {"an agent deleting quick replies", bob, "DELETE", rB, nullptr, 403},
      {"the platform administrator has no workspace", root, "GET", "/user/sessions", nullptr, 403},
      {"the platform administrator uploads", root, "POST", "/upload", nullptr, 403},
      {"anonymous session list", "", "GET", "/user/sessions", nullptr, 401},
      {"anonymous accept", "", "PUT", sB + "/accept", nullptr, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null body is sent as an empty string, and an empty token sends the request without
    // credentials.
    auto r = api.send(c.method, c.target, c.body.is_null() ? "" : c.body.dump(), c.token);
    EXPECT_EQ(r.code(), c.code) << r.body;
  }
  EXPECT_EQ(snapshot(), before);
  // The owner still has everything.
  EXPECT_EQ(api.get(sB + "/messages", bob).code(), 0);
  // Tenant B still holds exactly the one reply created above, despite the refused edit and delete.
  EXPECT_EQ(api.get("/tenant/replies", bob).data()["total"], 1);
}

}  // namespace
}  // namespace velmora::test
