// Load program of the backend benchmark.
//   load seed DB OUTDIR AGENTS SESSIONS   fixture rows straight into a running service's database:
//       a tenant (robot off), AGENTS online agents with bearer tokens, SESSIONS sessions served
//       by the first agent; writes tokens.txt, tenant.txt, session.txt into OUTDIR
//   load latency PORT OUTDIR RATE SECONDS VISITORS
//       a WebSocket echo round trip on loopback (the floor), then every agent's socket signed
//       in, VISITORS visitor sessions each accepted by one agent, and visitor messages (REST)
//       at RATE per second; prints p50/p99 of message -> message_receive at the agent
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Random version 4 UUID: the version nibble in byte 6 is forced to 4 and the top bits of byte 8 to
// binary 10. The 16 bytes then print as the usual 8-4-4-4-12 lowercase hex groups, 36 characters
// plus the terminator that out has room for.
std::string uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Lowercase hex SHA-256 of s, 64 characters long; the tokens table stores only this digest of each
// bearer token.
std::string sha256Hex(const std::string& s) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  std::string out;
  // Room for two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (auto c : h) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Owns one SQLite connection for the seeding run. The destructor closes it, so an exception thrown
// mid-seed leaves the transaction uncommitted.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
    // The service runs against the same file, so writes wait up to 30 s for its lock instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 30000);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }
  // Runs one statement with every argument bound as text to ?1, ?2 and so on, in order. It steps
  // once and expects SQLITE_DONE, so it suits INSERTs but not queries that return rows.
  void run(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    // Finalizes the statement on every exit, including the throws below.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (std::size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  }
};

int seed(const std::string& dbPath, const std::string& outDir, int agents, int sessions) {
  Db db(dbPath);
  const std::string now = "2026-01-01T00:00:00Z", far = "2099-01-01T00:00:00Z";
  std::string tenant = uuid();
  // IMMEDIATE takes the write lock up front, so all rows land in one transaction that is committed
  // at the end.
  db.exec("BEGIN IMMEDIATE");
  db.run("INSERT INTO tenants (tenant_id, name, status, max_agents, max_users, created_at, updated_at) "
         "VALUES (?1, 'bench', 'active', 1000, 1000, ?2, ?2)", {tenant, now});
  std::ofstream tokens(outDir + "/tokens.txt");
  std::string firstAgent;
  for (int i = 0; i < agents; ++i) {
    std::string name = "bench_agent_" + std::to_string(i);
    db.run("INSERT INTO users (tenant_id, username, real_name, role, status, password_hash, online_status, created_at, "
           "updated_at) VALUES (?1, ?2, ?2, 'agent', 'active', 'x', 1, ?3, ?3)", {tenant, name, now});
    // The agent's user id is the rowid SQLite just assigned; every seeded session is served by the
    // first one.
    std::string id = std::to_string(sqlite3_last_insert_rowid(db.db));
    if (firstAgent.empty()) firstAgent = id;
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    std::string token;
    // Each of the 32 random bytes picks one of 32 characters by its low five bits, giving a
    // 32-character token. Only its hash goes to the database; the plain token goes to tokens.txt
    // as "id token" for the latency run.
    for (auto c : raw) token += "0123456789abcdefghijklmnopqrstuv"[c & 31];
    db.run("INSERT INTO tokens (user_id, token_hash, remember, created_at, expires_at) VALUES (?1, ?2, 1, ?3, ?4)",
           {id, sha256Hex(token), now, far});
    tokens << id << " " << token << "\n";
  }
  std::string lastSession;
  for (int i = 0; i < sessions; ++i) {
    std::string visitor = uuid(), session = uuid(), n = std::to_string(i);
    db.run("INSERT INTO visitors (visitor_id, tenant_id, name, token_hash, first_visit_at, last_visit_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?5)", {visitor, tenant, "访客" + n, sha256Hex(uuid()), now});
    // The version subquery reads the highest version so far, so each inserted session gets the
    // next number: 1, 2, 3 and so on in a table that starts empty.
    db.run("INSERT INTO chat_sessions (session_id, tenant_id, visitor_id, agent_id, serve_status, serve_type, "
           "last_msg_content, version, created_at, updated_at, accepted_at) "
           "VALUES (?1, ?2, ?3, ?4, 1, 1, ?5, (SELECT COALESCE(MAX(version), 0) + 1 FROM chat_sessions), ?6, ?6, ?6)",
           {session, tenant, visitor, firstAgent, "你好 " + n, now});
    lastSession = session;
  }
  db.exec("COMMIT");
  // With SESSIONS at zero, lastSession stays empty and session.txt holds only a newline.
  std::ofstream(outDir + "/tenant.txt") << tenant << "\n";
  std::ofstream(outDir + "/session.txt") << lastSession << "\n";
  return 0;
}

// Nearest rank with rounding, taken on a sorted copy. For 3000 samples and p = 0.99 the index is
// 0.99 × 2999 + 0.5 = 2969.51, truncated to 2969. An empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Round trips of a 64-byte text frame to an echo server on loopback.
std::vector<double> echoFloor(int rounds) {
  net::io_context ioc;
  // Port 0 lets the system pick a free loopback port, which is read back just below.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  // Serves exactly one connection and echoes each message with the same text or binary flag. The
  // read fails once the client closes, which ends the loop so the join below returns.
  std::thread server([&] {
    tcp::socket s(ioc);
    acceptor.accept(s);
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    beast::flat_buffer b;
    beast::error_code ec;
    for (;;) {
      ws.read(b, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      if (ec) break;
      b.consume(b.size());
    }
  });
  net::io_context cio;
  websocket::stream<tcp::socket> ws(cio);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  std::string msg(64, 'e');
  beast::flat_buffer b;
  std::vector<double> out;
  // Each sample is one write plus the matching read, in milliseconds.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    ws.write(net::buffer(msg));
    ws.read(b);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    b.consume(b.size());
  }
  ws.close(websocket::close_code::normal);
  server.join();
  return out;
}

// Blocking HTTP/1.1 client over one kept-alive loopback connection, used for sequential calls
// only.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) : stream_(ioc_), port_(port) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  json call(const std::string& method, const std::string& target, const std::string& body, const std::string& token) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    // buffer_ is a member so that bytes read past one response stay for the next call.
    http::read(stream_, buffer_, res);
    // The reply must be JSON; a parse error throws and ends the run through main.
    return json::parse(res.body());
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  unsigned short port_;
};

int latency(unsigned short port, const std::string& outDir, double rate, double seconds, int visitors) {
  auto floor = echoFloor(3000);

  std::vector<std::pair<std::string, std::string>> agents;  // id, token
  {
    std::ifstream in(outDir + "/tokens.txt");
    std::string id, token;
    while (in >> id >> token) agents.emplace_back(id, token);
  }
  std::string tenant;
  std::ifstream(outDir + "/tenant.txt") >> tenant;

  // Every agent's socket, signed in, read on one io thread.
  net::io_context ioc;
  // Held through unique_ptr so the raw pointers captured by the read handlers stay valid while the
  // vector grows.
  struct Socket {
    explicit Socket(net::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
  };
  std::vector<std::unique_ptr<Socket>> sockets;
  std::mutex mutex;
  std::map<long, Clock::time_point> sentAt;
  std::vector<double> samples;
  std::atomic<long> received{0};
  // Re-arms itself after each frame. An error, including the one that ioc.stop causes, ends that
  // socket's chain.
  std::function<void(Socket*)> doRead = [&](Socket* s) {
    s->ws.async_read(s->buffer, [&, s](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto now = Clock::now();
      std::string frame = beast::buffers_to_string(s->buffer.data());
      s->buffer.consume(s->buffer.size());
      // The search string is 17 characters long, so atol starts at the digits: a frame with
      // content "bench-42" gives sequence 42.
      auto at = frame.find("\"content\":\"bench-");
      if (at != std::string::npos && frame.find("\"event\":\"message_receive\"") != std::string::npos) {
        long seq = std::atol(frame.c_str() + at + 17);
        std::lock_guard lock(mutex);
        if (auto it = sentAt.find(seq); it != sentAt.end()) {
          samples.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          // Erasing the entry counts each message once, even if more than one agent socket sees
          // it.
          sentAt.erase(it);
          ++received;
        }
      }
      doRead(s);
    });
  };
  for (const auto& [id, token] : agents) {
    auto s = std::make_unique<Socket>(ioc);
    beast::get_lowest_layer(s->ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    // Sign-in travels as a request frame on the socket itself. Its reply is read synchronously
    // before the async reads start, so nothing else can arrive in between.
    json auth{{"method", "GET"}, {"path", "/api/v1/current-user"}, {"headers", {{"X-Request-ID", "auth"}, {"Authorization", "Bearer " + token}}}};
    s->ws.write(net::buffer(auth.dump()));
    s->ws.read(s->buffer);
    if (beast::buffers_to_string(s->buffer.data()).find("\"code\":0") == std::string::npos)
      throw std::runtime_error("socket sign-in refused");
    s->buffer.consume(s->buffer.size());
    sockets.push_back(std::move(s));
  }
  for (auto& s : sockets) doRead(s.get());
  // From here on only this thread touches the sockets; sentAt and samples are shared with the
  // sending loop through mutex.
  std::thread reader([&] { ioc.run(); });

  // Visitor sessions, each accepted by one agent.
  HttpClient http(port);
  struct Visitor {
    std::string session, token;
  };
  std::vector<Visitor> vs;
  for (int i = 0; i < visitors; ++i) {
    auto r = http.call("POST", "/api/v1/visitor/session", json{{"tenant_id", tenant}, {"name", "压测" + std::to_string(i)}}.dump(), "");
    if (r["code"] != 0) throw std::runtime_error("visitor session refused: " + r.dump());
    vs.push_back({r["data"]["session_id"], r["data"]["token"]});
    // Agents take visitors in turn: with 3 agents, visitors 0, 3, 6 and so on go to the first
    // agent.
    const auto& agent = agents[static_cast<std::size_t>(i) % agents.size()];
    auto a = http.call("PUT", "/api/v1/user/sessions/" + vs.back().session + "/accept", "", agent.second);
    if (a["code"] != 0) throw std::runtime_error("accept refused: " + a.dump());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Open-loop schedule: message i is due at start + i / rate, so at rate 200 message 7 is due at
  // 35 ms. sleep_until returns at once when the loop is behind, so a slow call delays later sends
  // without shifting their due times.
  long total = static_cast<long>(rate * seconds);
  // Warm-up is a tenth of the run, capped at 50: 1000 messages give 50 and 200 give 20. Below 10
  // messages it is 0, and samples are never cleared.
  long warmup = std::min<long>(50, total / 10);
  auto start = Clock::now();
  for (long i = 0; i < total; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    std::this_thread::sleep_until(due);
    const auto& v = vs[static_cast<std::size_t>(i) % vs.size()];
    {
      std::lock_guard lock(mutex);
      // Stamped before the POST so that a receive arriving before the reply is still matched.
      sentAt[i] = Clock::now();
    }
    auto r = http.call("POST", "/api/v1/visitor/messages/" + v.session, json{{"content", "bench-" + std::to_string(i)}}.dump(), v.token);
    if (r["code"] != 0) throw std::runtime_error("visitor message refused: " + r.dump());
    // After the last warm-up message, a short pause lets its receives come in, then those samples
    // are dropped. received is not reset, so lost below covers the whole run.
    if (i + 1 == warmup) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mutex);
      samples.clear();
    }
  }
  // Waits up to 5 s more for outstanding receives; elapsed includes this wait.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received < total && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Stopping the context before the join lets the reader thread leave run.
  ioc.stop();
  reader.join();

  std::lock_guard lock(mutex);
  std::printf("ws_echo_p50_ms=%.3f ws_echo_p99_ms=%.3f\n", percentile(floor, 0.5), percentile(floor, 0.99));
  std::printf("msg_p50_ms=%.3f msg_p99_ms=%.3f msg_max_ms=%.3f measured=%zu lost=%ld sockets=%zu rate=%.0f elapsed_s=%.1f\n",
              percentile(samples, 0.5), percentile(samples, 0.99), samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()),
              samples.size(), total - received.load(), sockets.size(), rate, elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // randombytes_buf and crypto_hash_sha256 need libsodium to be initialised first.
  if (sodium_init() < 0) return 1;
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    // Each mode needs its exact argument count. Anything else falls through to the usage line and
    // exit status 2, while a thrown error gives 1.
    if (mode == "seed" && argc == 6) return seed(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "latency" && argc == 7)
      return latency(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], std::atof(argv[4]), std::atof(argv[5]),
                     std::atoi(argv[6]));
  } catch (const std::exception& e) {
    std::cerr << "load: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: load seed DB OUTDIR AGENTS SESSIONS | load latency PORT OUTDIR RATE SECONDS VISITORS\n";
  return 2;
}
