// A minimal MCP server on standard streams for end-to-end tests: it writes the value of one
// environment variable to a file when it starts (so a test can see what reached it), answers
// `initialize` and `tools/list` (no tools), and ends with its input.
//
//   node mcp_env_probe.mjs VARIABLE OUTPUT_FILE
import fs from 'node:fs';

const [variable, output] = process.argv.slice(2);
fs.writeFileSync(output, process.env[variable] ?? '<unset>');

let buffer = '';
function reply(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n');
}
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl).trim();
    buffer = buffer.slice(nl + 1);
    if (!line) continue;
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    if (msg.id === undefined) continue;  // notifications
    if (msg.method === 'initialize') {
      reply(msg.id, {
        protocolVersion: msg.params?.protocolVersion ?? '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'env-probe', version: '1.0.0' },
      });
    } else if (msg.method === 'tools/list') {
      reply(msg.id, { tools: [] });
    } else {
      reply(msg.id, {});
    }
  }
});
process.stdin.on('end', () => process.exit(0));
