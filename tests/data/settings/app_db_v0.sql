-- app.db as an early version left it: workspaces without sort order, pinning, groups, meta, kind
-- or parent; web devices without names; sessions and accepted frames without their later columns;
-- and the usage table that later moved to its own database.
PRAGMA journal_mode = DELETE;
CREATE TABLE workspaces (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  last_opened_at INTEGER
);
INSERT INTO workspaces VALUES ('w1', '/src/alpha', 'alpha', 1700000000000);
INSERT INTO workspaces VALUES ('w2', '/src/beta', 'beta', NULL);
CREATE TABLE sessions (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER,
  updated_at INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT,
  PRIMARY KEY (engine, session_id)
);
INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms)
  VALUES ('claude', 's1', '/src/alpha', '/h/s1.jsonl', 10, 20);
CREATE TABLE web_devices (
  id TEXT PRIMARY KEY,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  approved_at INTEGER
);
INSERT INTO web_devices VALUES ('d1', 'Phone', 1, 2, NULL);
CREATE TABLE accepted_internal_frames (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  frame_hash TEXT NOT NULL,
  PRIMARY KEY (engine, session_id, frame_hash)
);
INSERT INTO accepted_internal_frames VALUES ('claude', 's1', 'h1');
CREATE TABLE session_models (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
-- A stamp written by a clock far ahead of today's.
INSERT INTO session_models VALUES ('claude', 's1', 'opus', 4000000000000000);
CREATE TABLE usage_ledger (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  tokens INTEGER NOT NULL
);
CREATE INDEX idx_usage_ledger_ts ON usage_ledger(ts);
INSERT INTO usage_ledger(ts, tokens) VALUES (1, 100), (2, 200);
