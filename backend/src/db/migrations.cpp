#include "db/migrations.hpp"

#include <string>

namespace velmora::backend::db {

namespace {

// Times are RFC 3339 UTC text of fixed width ("2026-01-02T03:04:05Z"), so they compare as text.
constexpr const char* kSchemaV1 = R"SQL(
CREATE TABLE tenants (
  tenant_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT UNIQUE,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','inactive','suspended','deleted')),
  max_agents INTEGER NOT NULL DEFAULT 10,
  max_users INTEGER NOT NULL DEFAULT 20,
  max_admins INTEGER NOT NULL DEFAULT 3,
  max_replies INTEGER NOT NULL DEFAULT 200,
  max_robot_faq INTEGER NOT NULL DEFAULT 200,
  contact_name TEXT NOT NULL DEFAULT '',
  contact_phone TEXT NOT NULL DEFAULT '',
  contact_email TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  welcome_message TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  service_time TEXT NOT NULL DEFAULT '9:00-21:00',
  require_contact_before_transfer INTEGER NOT NULL DEFAULT 0,
  remark TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT REFERENCES tenants(tenant_id),
  username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  phone TEXT UNIQUE,
  email TEXT NOT NULL DEFAULT '',
  real_name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL CHECK (role IN ('super_admin','tenant_admin','agent')),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active','inactive')),
  password_hash TEXT NOT NULL,
  online_status INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX users_tenant ON users(tenant_id, id);

CREATE TABLE tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  remember INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  renewed_at TEXT,
  revoked_at TEXT
);
CREATE INDEX tokens_user ON tokens(user_id);

CREATE TABLE login_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  tenant_id TEXT,
  username TEXT NOT NULL,
  user_role TEXT NOT NULL,
  operation TEXT NOT NULL CHECK (operation IN ('login','logout')),
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX login_logs_user ON login_logs(user_id, created_at, id);

CREATE TABLE sms_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  code TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  consumed_at TEXT
);
CREATE INDEX sms_codes_phone ON sms_codes(phone, id);

CREATE TABLE captchas (
  captcha_id TEXT PRIMARY KEY,
  answer INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

CREATE TABLE visitors (
  visitor_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  name TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  current_source TEXT NOT NULL DEFAULT '',
  -- SHA-256 of the visitor's bearer token; the token itself is handed out once.
  token_hash TEXT NOT NULL UNIQUE,
  first_visit_at TEXT NOT NULL,
  -- Every visitor call refreshes it (at most every 30 s); "online" is a recent one.
  last_visit_at TEXT NOT NULL
);
CREATE INDEX visitors_tenant ON visitors(tenant_id);

CREATE TABLE chat_sessions (
  session_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  visitor_id TEXT NOT NULL REFERENCES visitors(visitor_id),
  agent_id INTEGER REFERENCES users(id),
  serve_status INTEGER NOT NULL DEFAULT 0 CHECK (serve_status IN (0,1,2)),
  serve_type INTEGER NOT NULL DEFAULT 0 CHECK (serve_type IN (0,1)),
  robot_unknown_count INTEGER NOT NULL DEFAULT 0,
  last_msg_id INTEGER,
  last_msg_content TEXT NOT NULL DEFAULT '',
  last_read_msg_id INTEGER,
  unread_count INTEGER NOT NULL DEFAULT 0,
  msg_count INTEGER NOT NULL DEFAULT 0,
  -- Service-wide change counter: every change of a session takes the next value, so the
  -- agents' lists page newest-change first with it as the cursor.
  version INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  -- Set while the session waits for an agent (robot off, transfer keyword, robot gave up).
  queued_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  -- When the current agent took it (accept or transfer).
  accepted_at TEXT,
  closed_at TEXT
);
CREATE INDEX chat_sessions_agent ON chat_sessions(tenant_id, agent_id, serve_status, version);
CREATE INDEX chat_sessions_status ON chat_sessions(tenant_id, serve_status, version);
CREATE INDEX chat_sessions_visitor ON chat_sessions(visitor_id);
CREATE INDEX chat_sessions_version ON chat_sessions(version);
CREATE INDEX chat_sessions_accepted ON chat_sessions(tenant_id, agent_id, accepted_at);
CREATE INDEX chat_sessions_closed ON chat_sessions(tenant_id, agent_id, closed_at);

CREATE TABLE chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES chat_sessions(session_id),
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  send_type INTEGER NOT NULL,
  sender_id INTEGER,
  msg_type INTEGER NOT NULL DEFAULT 1,
  content TEXT NOT NULL DEFAULT '',
  file_url TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  file_size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX chat_messages_session ON chat_messages(session_id, id);

-- Stored files: DIR/uploads/<stored_name>; the name is random, the rest is what serving needs.
CREATE TABLE uploads (
  stored_name TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  user_id INTEGER REFERENCES users(id),
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE quick_replies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  title TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'faq',
  content TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX quick_replies_tenant ON quick_replies(tenant_id, sort_order, id);

CREATE TABLE robot_config (
  tenant_id TEXT PRIMARY KEY REFERENCES tenants(tenant_id),
  enabled INTEGER NOT NULL DEFAULT 1,
  welcome_msg TEXT NOT NULL DEFAULT '',
  unknown_msg TEXT NOT NULL DEFAULT '',
  transfer_keywords TEXT NOT NULL DEFAULT '',
  max_unknown_times INTEGER NOT NULL DEFAULT 3 CHECK (max_unknown_times BETWEEN 1 AND 10),
  updated_at TEXT NOT NULL
);

CREATE TABLE robot_faq (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  keyword TEXT NOT NULL,
  answer TEXT NOT NULL,
  match_type INTEGER NOT NULL DEFAULT 1,
  status INTEGER NOT NULL DEFAULT 1,
  hit_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX robot_faq_tenant ON robot_faq(tenant_id, status, id);
)SQL";

// Tickets: the ticket records with their processing log, the tenant's categories (a tree) and
// SLA policies, and the per-day serial counters behind ticket numbers.
constexpr const char* kSchemaV2 = R"SQL(
CREATE TABLE ticket_categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  -- NULL for a root; a parent with children cannot be deleted before them.
  parent_id INTEGER REFERENCES ticket_categories(id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  ticket_type TEXT NOT NULL DEFAULT ''
    CHECK (ticket_type IN ('', 'complaint', 'consult', 'bug', 'request', 'after_sales', 'other')),
  sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order BETWEEN 0 AND 999),
  is_enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX ticket_categories_tenant ON ticket_categories(tenant_id, parent_id, sort_order, id);

-- Times in minutes; working hours as "HH:mm", working days as ISO weekday numbers "1,2,3,4,5".
CREATE TABLE ticket_slas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  first_resp_time INTEGER NOT NULL DEFAULT 30 CHECK (first_resp_time BETWEEN 1 AND 10080),
  resolve_time INTEGER NOT NULL DEFAULT 480 CHECK (resolve_time BETWEEN 1 AND 10080),
  escalation_time INTEGER NOT NULL DEFAULT 60 CHECK (escalation_time BETWEEN 1 AND 10080),
  work_hours_start TEXT NOT NULL DEFAULT '09:00',
  work_hours_end TEXT NOT NULL DEFAULT '18:00',
  work_days TEXT NOT NULL DEFAULT '1,2,3,4,5',
  is_default INTEGER NOT NULL DEFAULT 0,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX ticket_slas_tenant ON ticket_slas(tenant_id, id);

-- The last serial handed out per tenant and calendar day ("20260305"): a number is never given
-- twice, not even after its ticket was deleted.
CREATE TABLE ticket_counters (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  day TEXT NOT NULL,
  last_serial INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, day)
) WITHOUT ROWID;

CREATE TABLE tickets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  ticket_no TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'new'
    CHECK (status IN ('new', 'processing', 'pending', 'resolved', 'closed', 'reopened')),
  priority TEXT NOT NULL DEFAULT 'medium' CHECK (priority IN ('low', 'medium', 'high', 'urgent')),
  source TEXT NOT NULL CHECK (source IN ('chat', 'form', 'manual', 'api', 'phone', 'email')),
  category_id INTEGER REFERENCES ticket_categories(id) ON DELETE SET NULL,
  -- Joined by ",", no empty pieces.
  tags TEXT NOT NULL DEFAULT '',
  assignee_id INTEGER REFERENCES users(id),
  assignee_name TEXT NOT NULL DEFAULT '',
  creator_id INTEGER REFERENCES users(id),
  creator_name TEXT NOT NULL DEFAULT '',
  visitor_id TEXT REFERENCES visitors(visitor_id),
  visitor_name TEXT NOT NULL DEFAULT '',
  session_id TEXT REFERENCES chat_sessions(session_id),
  -- The policy the deadline was computed from, if any.
  sla_id INTEGER REFERENCES ticket_slas(id) ON DELETE SET NULL,
  sla_deadline TEXT,
  first_resp_at TEXT,
  resolved_at TEXT,
  closed_at TEXT,
  eval_score INTEGER CHECK (eval_score BETWEEN 1 AND 5),
  eval_comment TEXT NOT NULL DEFAULT '',
  evaluated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (tenant_id, ticket_no)
);
CREATE INDEX tickets_tenant ON tickets(tenant_id, id);
CREATE INDEX tickets_assignee ON tickets(tenant_id, assignee_id, id);
CREATE INDEX tickets_creator ON tickets(tenant_id, creator_id, id);
CREATE INDEX tickets_session ON tickets(session_id);

CREATE TABLE ticket_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket_id INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  action TEXT NOT NULL CHECK (action IN ('create', 'accept', 'assign', 'transfer', 'reply', 'resolve', 'close',
                                         'reopen', 'evaluate')),
  operator_id INTEGER REFERENCES users(id),
  operator_name TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  internal_note INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX ticket_logs_ticket ON ticket_logs(ticket_id, id);
)SQL";

// Versions ascend from 1. migrate() takes the last entry as the newest version and skips every
// entry at or below the database's version, so a script already applied to a file is never run on
// it again. A schema change therefore belongs in a new entry such as {3, ...} appended here.
// Editing kSchemaV1 or kSchemaV2 would reach only databases created afterwards, and older files
// would keep the old shape under the same version number.
constexpr Migration kLadder[] = {
    {1, kSchemaV1},
    {2, kSchemaV2},
};

}  // namespace

// The span views the static array, so it stays valid for the whole run. Some rules live only in
// these scripts and SQLite enforces them for every caller: usernames are unique regardless of
// letter case (Alice and alice collide). Each phone may belong to one user, while any number of
// users may have none. Ticket numbers are unique per tenant, and a deleted user takes its tokens
// and login log rows along. The references and cascades hold only because Database::open turns
// foreign keys on.
std::span<const Migration> schemaMigrations() { return kLadder; }

// Each step moves the database from the previous version in its own transaction. A step that
// throws leaves every earlier step committed and ends the loop, so the next start resumes at the
// step that failed.
void migrate(Database& db, std::span<const Migration> ladder) {
  // A file just created by Database::open reads 0, SQLite's default, so every step runs on it.
  int current = db.userVersion();
  // An empty ladder gives 0, so with it only a database still at version 0 is accepted.
  int latest = ladder.empty() ? 0 : ladder.back().version;
  // Example: a file at version 3 against this ladder (latest 2) throws here before anything is
  // written. Code 0 is no SQLite code, so isUniqueViolation and isConstraintViolation are both
  // false for this error.
  if (current > latest)
    throw DbError(0, "database schema version " + std::to_string(current) +
                         " is newer than this build knows (" + std::to_string(latest) + ")");
  // Trace: at version 1 the first entry is skipped and only kSchemaV2 runs, ending at 2; at
  // version 0 both run, each in its own transaction.
  for (const auto& step : ladder) {
    if (step.version <= current) continue;
    // SQLite schema statements are transactional, so if a later CREATE in the script fails, the
    // tables and indexes made earlier in the same script are undone with the transaction.
    Transaction tx(db);
    // exec() runs the whole multi-statement script and throws at the first failing statement; the
    // destructor of tx then issues ROLLBACK.
    db.exec(step.sql);
    // The version is written inside the same transaction, so the schema and its number commit or
    // roll back together and never disagree.
    db.setUserVersion(step.version);
    // Only after this commit does the database count as being at step.version.
    tx.commit();
    // Keeps the skip test in step with the committed version, so a later entry that repeats this
    // version is skipped rather than run twice.
    current = step.version;
  }
}

}  // namespace velmora::backend::db
