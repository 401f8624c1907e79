-- The switcher's providers table as its database holds it; cc-switch.db is made from this file
-- with: sqlite3 cc-switch.db < cc-switch.sql
CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,
                        settings_config TEXT NOT NULL, sort_index INTEGER, created_at INTEGER);
INSERT INTO providers VALUES
  ('c2', 'claude', 'Second', '{"env":{"ANTHROPIC_BASE_URL":" https://two.example ","ANTHROPIC_AUTH_TOKEN":"sk-two","ANTHROPIC_MODEL":"   "}}', 2, 10),
  ('c1', 'claude', 'First', '{"env":{"ANTHROPIC_BASE_URL":"https://one.example","ANTHROPIC_AUTH_TOKEN":"sk-one","ANTHROPIC_MODEL":"opus"}}', 1, 20),
  ('mine', 'claude', 'Clash', '{}', 3, 30),
  ('broken', 'claude', 'Bad JSON', 'not json', 4, 40),
  ('x1', 'codex', 'Codex', '{"auth":{"OPENAI_API_KEY":"sk-codex"},"config":"model = \"gpt-9\"\n[model_providers.zz]\nname = \"no url\"\n[model_providers.aa]\nbase_url = \"https://second.example/v1\"\n"}', 1, 1),
  ('g1', 'grokbuild', 'Grok', '{"env":{"GROK_BASE_URL":"https://g.example","GROK_API_KEY":"xai-k","GROK_MODEL":"grok-9"}}', 1, 1),
  ('o1', 'other', 'Other app', '{}', 1, 1);
