// Drives quilm-computer-use with the official MCP TypeScript SDK as the client and prints one JSON
// report of what the SDK saw. Used by tests/computer_use/sdk_test.cpp.
//
//   node cu_sdk_client.mjs <program> <revision|latest>
//
// With a revision, the client's initialize request asks for that revision instead of the SDK's
// newest one (the SDK itself always asks for its newest).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [program, revision] = process.argv.slice(2);

const env = {};
for (const k of ['DISPLAY', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
  if (process.env[k] !== undefined) env[k] = process.env[k];
}
const transport = new StdioClientTransport({ command: program, args: [], env, stderr: 'pipe' });
let stderr = '';
transport.stderr.on('data', (d) => { stderr += d.toString(); });

// Record what crosses the wire, and ask for an older revision when told to.
const sent = [];
const received = [];
const send = transport.send.bind(transport);
transport.send = (message) => {
  if (message.method === 'initialize' && revision !== 'latest') {
    message = { ...message, params: { ...message.params, protocolVersion: revision } };
  }
  sent.push(message);
  return send(message);
};
let handler;
Object.defineProperty(transport, 'onmessage', {
  get: () => handler,
  set: (h) => { handler = (m) => { received.push(m); h(m); }; },
});

const report = {};
async function expectError(what, fn) {
  try {
    await fn();
    report[what] = { error: 'no error' };
  } catch (e) {
    report[what] = { isMcpError: e instanceof McpError, code: e.code, message: e.message };
  }
}

const client = new Client({ name: 'cu-sdk-test', version: '1.0.0' });
await client.connect(transport);
const proc = transport._process;
const init = received.find((m) => m.id === sent.find((s) => s.method === 'initialize').id);
report.requested = sent.find((s) => s.method === 'initialize').params.protocolVersion;
report.negotiated = init.result.protocolVersion;
report.serverInfo = client.getServerVersion();
report.capabilities = client.getServerCapabilities();
report.instructionsLength = [...(client.getInstructions() ?? '')].length;

const { tools, nextCursor } = await client.listTools();
report.toolNames = tools.map((t) => t.name);
report.nextCursor = nextCursor ?? null;
report.toolKeys = [...new Set(tools.flatMap((t) => Object.keys(t)))];
report.schemas = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));

const shot = await client.callTool({ name: 'screenshot', arguments: {} });
report.screenshot = {
  isError: shot.isError,
  types: shot.content.map((c) => c.type),
  mimeType: shot.content[0].mimeType,
  dataLength: shot.content[0].data?.length ?? 0,
  text: shot.content[1]?.text,
};
const moved = await client.callTool({ name: 'mouse_move', arguments: { x: 10, y: 20 } });
report.mouseMove = { isError: moved.isError, content: moved.content };
const refused = await client.callTool({ name: 'left_click', arguments: { x: 'ten' } });
report.refused = { isError: refused.isError, content: refused.content };

await expectError('unknownTool', () => client.callTool({ name: 'Screenshot', arguments: {} }));
await expectError('toolFailure', () => client.callTool({ name: 'get_app_state', arguments: {} }));
await expectError('unknownMethod', () => client.readResource({ uri: 'file:///x' }));
report.ping = await client.ping();

await client.close();
// close() ends the program's input and waits for it to exit.
report.exitCode = proc.exitCode;
report.signal = proc.signalCode;
report.stderr = stderr;
process.stdout.write(JSON.stringify(report) + '\n');
