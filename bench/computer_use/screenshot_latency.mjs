// Screenshot latency of quilm-computer-use through the official MCP SDK client.
//
//   node screenshot_latency.mjs <program> [iterations]
//
// Needs DISPLAY (run.sh starts an Xvfb). Prints the median and 90th percentile of `screenshot`
// and, as the floor of the protocol itself, of `list_displays`, plus their ratio.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The SDK is installed with the test peers.
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/peers/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const [program, iterationsArg] = process.argv.slice(2);
const iterations = Number(iterationsArg ?? 30);
const transport = new StdioClientTransport({ command: program, args: [], env: { DISPLAY: process.env.DISPLAY } });
const client = new Client({ name: 'cu-bench', version: '1.0.0' });
await client.connect(transport);

async function time(name, args) {
  const samples = [];
  let bytes = 0;
  await client.callTool({ name, arguments: args }); // warm-up
  for (let i = 0; i < iterations; i++) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool({ name, arguments: args });
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
    bytes = r.content[0].data?.length ?? bytes;
  }
  samples.sort((a, b) => a - b);
  const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
  return { median: q(0.5), p90: q(0.9), bytes };
}

const shot = await time('screenshot', {});
const floor = await time('list_displays', {});
await client.close();
const f = (v) => v.toFixed(2).padStart(8);
console.log(`iterations: ${iterations}`);
console.log(`screenshot     median ${f(shot.median)} ms   p90 ${f(shot.p90)} ms   base64 ${shot.bytes} bytes`);
console.log(`list_displays  median ${f(floor.median)} ms   p90 ${f(floor.p90)} ms   (round trip + display enumeration)`);
console.log(`ratio screenshot / list_displays: ${(shot.median / floor.median).toFixed(1)}x`);
