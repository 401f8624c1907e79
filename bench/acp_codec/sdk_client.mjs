// The ACP SDK's own client side reading a file of agent messages: every session/update goes to
// its handler, which only counts. Prints {"messages", "seconds"}.
import { createReadStream } from "node:fs";
import { Readable, Writable } from "node:stream";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

// The SDK pinned in tests/peers, found from there (this script lives outside that folder).
const require = createRequire(process.argv[3] + "/package.json");
const { client, methods, ndJsonStream } = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const file = process.argv[2];
let count = 0;
const app = client({ name: "bench-client" }).onNotification(methods.client.session.update, () => {
  count++;
});
const sink = new WritableStream({ write() {} });
const input = Readable.toWeb(createReadStream(file, { highWaterMark: 1 << 16 }));
const t0 = process.hrtime.bigint();
const connection = app.connect(ndJsonStream(sink, input));
await connection.closed;
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
process.stdout.write(JSON.stringify({ messages: count, seconds }) + "\n");
