// Drives `quilm-next --memory-mcp` with the official MCP TypeScript SDK as the client and prints
// one JSON report of what the SDK saw. Used by tests/memory/sdk_test.cpp.
//
//   node memory_sdk_client.mjs session <program> <bot id> <revision|latest>
//   node memory_sdk_client.mjs notes <program> <bot id> <prefix> <count>
//
// "session" walks the handshake, the listing and add/replace/remove; "notes" adds <count>
// distinct notes and reports how many were applied and refused.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [mode, program, bot, a, b] = process.argv.slice(2);

const env = {};
for (const k of ['HOME', 'PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
  if (process.env[k] !== undefined) env[k] = process.env[k];
}
const transport = new StdioClientTransport({
  command: program, args: ['--memory-mcp', '--bot-id', bot], env, stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d.toString(); });

const sent = [];
const received = [];
const send = transport.send.bind(transport);
transport.send = (message) => {
  if (mode === 'session' && message.method === 'initialize' && a !== 'latest') {
    message = { ...message, params: { ...message.params, protocolVersion: a } };
  }
  sent.push(message);
  return send(message);
};
let handler;
Object.defineProperty(transport, 'onmessage', {
  get: () => handler,
  set: (h) => { handler = (m) => { received.push(m); h(m); }; },
});

const client = new Client({ name: 'memory-sdk-test', version: '1.0.0' });
await client.connect(transport);
const proc = transport._process;
const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
const report = {};
const call = async (args) => {
  const r = await client.callTool({ name: 'memory', arguments: args });
  return { text: r.content[0].text, isError: r.isError };
};

if (mode === 'session') {
  const initReq = sent.find((s) => s.method === 'initialize');
  report.requested = initReq.params.protocolVersion;
  report.negotiated = received.find((m) => m.id === initReq.id).result.protocolVersion;
  report.serverInfo = client.getServerVersion();
  report.instructions = client.getInstructions();
  const { tools } = await client.listTools();
  report.tools = tools;
  report.add = await call({ action: 'add', target: 'memory', content: 'prefers ninja' });
  report.replace = await call({ action: 'replace', target: 'memory', old_text: 'ninja', content: 'prefers ninja and ccache' });
  report.remove = await call({ action: 'remove', target: 'memory', old_text: 'ccache' });
  try {
    await client.callTool({ name: 'memory', arguments: { target: 'memory' } });
    report.missingAction = { error: 'no error' };
  } catch (e) {
    report.missingAction = { isMcpError: e instanceof McpError, code: e.code, message: e.message };
  }
} else {
  let applied = 0, refused = 0;
  for (let i = 0; i < Number(b); i++) {
    const r = await call({ action: 'add', target: 'memory', content: `${a}-${i}` });
    if (r.isError) refused++; else applied++;
  }
  report.applied = applied;
  report.refused = refused;
}

await client.close();
report.exitCode = await exited;
report.stderr = stderr;
process.stdout.write(JSON.stringify(report) + '\n');
