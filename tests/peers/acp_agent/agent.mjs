#!/usr/bin/env node
// A scripted Agent Client Protocol agent for the end-to-end tests, built on the protocol's
// official TypeScript SDK: the SDK answers (and schema-checks) the client's requests, while the
// script decides what the agent says during a prompt turn.
//
//   node agent.mjs --script <script.json> --log <log.jsonl> [ignored arguments...]
//
// Every line the client writes is appended to the log as it arrived ({"in": <message>}), first a
// {"pid": <process id>} line. The script (all keys optional):
//   {"sessionId": "s-1",                       the id session/new answers
//    "newSession": {...},                      members added to the session/new (and load) reply
//    "fail": {"<method>": {"code", "message"}},  requests answered with that error (session/prompt
//                                              after its steps)
//    "prompt": [step, ...],                    what the agent does during session/prompt
//    "newSessionSteps": [step, ...],           what it does before it answers session/new
//    "promptResult": {"stopReason": "end_turn", "_meta": {...}}}
// Steps: {"update": <update>} sends session/update {sessionId, update}; {"request": {"method",
// "params"}} sends a request of the agent and waits for the client's reply (logged as
// {"reply": <message>}); {"waitCancel": true} waits for session/cancel and ends the turn with
// stopReason "cancelled"; {"raw": "<text>"} writes a raw line; {"stderr": "<text>"};
// {"exit": <code>}; {"sleep": <ms>}; {"flood": {"update": <update>, "intervalMs": <ms>}} sends that
// update for ever, each write awaited (0: as fast as the client reads), and never goes on.
import { appendFileSync, readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream, RequestError } from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const script = JSON.parse(readFileSync(arg("--script"), "utf8"));
const logPath = arg("--log");
const log = (entry) => logPath && appendFileSync(logPath, JSON.stringify(entry) + "\n");
log({ pid: process.pid });

let nextAgentId = 1;
const waiting = new Map(); // agent request id -> resolve
let cancelled = null;
let cancelWaiter = null;

// The client's bytes, split into lines: every line is logged; replies to the agent's own
// requests are taken out here, the rest goes to the SDK.
let pending = "";
const toSdk = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          log({ unparsed: line });
          continue;
        }
        log({ in: message });
        if (message && message.method === undefined && waiting.has(message.id)) {
          const resolve = waiting.get(message.id);
          waiting.delete(message.id);
          resolve(message);
          continue;
        }
        controller.enqueue(new TextEncoder().encode(line + "\n"));
      }
    });
    process.stdin.on("end", () => controller.close());
  },
});

const writeRaw = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const failIfScripted = (method) => {
  const f = script.fail && script.fail[method];
  if (f) throw new RequestError(f.code, f.message);
};

const sessionId = script.sessionId ?? "s-1";

async function runSteps(steps) {
  for (const step of steps) {
    if (step.flood) {
      const line = JSON.stringify({ jsonrpc: "2.0", method: "session/update",
                                    params: { sessionId, update: step.flood.update } }) + "\n";
      for (;;) {
        await new Promise((r) => process.stdout.write(line, r));
        if (step.flood.intervalMs) await sleep(step.flood.intervalMs);
      }
    } else if (step.update) {
      writeRaw({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update: step.update } });
    } else if (step.request) {
      const id = `agent-${nextAgentId++}`;
      const reply = new Promise((resolve) => waiting.set(id, resolve));
      writeRaw({ jsonrpc: "2.0", id, method: step.request.method, params: step.request.params ?? {} });
      log({ reply: await reply });
    } else if (step.waitCancel) {
      if (!cancelled) await new Promise((r) => (cancelWaiter = r));
      return { stopReason: "cancelled" };
    } else if (step.raw !== undefined) {
      process.stdout.write(step.raw + "\n");
    } else if (step.stderr !== undefined) {
      process.stderr.write(step.stderr + "\n");
    } else if (step.exit !== undefined) {
      await new Promise((r) => process.stderr.write("", r));
      process.exit(step.exit);
    } else if (step.sleep !== undefined) {
      await sleep(step.sleep);
    }
  }
  return null;
}

async function runPrompt() {
  const ended = await runSteps(script.prompt ?? []);
  if (ended) return ended;
  return script.promptResult ?? { stopReason: "end_turn" };
}

const app = agent({ name: "scripted-acp-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    failIfScripted("initialize");
    return { protocolVersion: params.protocolVersion, agentCapabilities: { loadSession: true } };
  })
  .onRequest(methods.agent.session.new, async () => {
    await runSteps(script.newSessionSteps ?? []);
    failIfScripted("session/new");
    return { sessionId, ...(script.newSession ?? {}) };
  })
  .onRequest(methods.agent.session.load, () => {
    failIfScripted("session/load");
    return { ...(script.newSession ?? {}) };
  })
  .onRequest(methods.agent.session.setMode, () => {
    failIfScripted("session/set_mode");
    return {};
  })
  .onRequest(methods.agent.session.setConfigOption, () => {
    failIfScripted("session/set_config_option");
    return { configOptions: [] };
  })
  .onRequest(methods.agent.session.prompt, async () => {
    const result = await runPrompt();
    failIfScripted("session/prompt");
    return result;
  })
  .onNotification(methods.agent.session.cancel, () => {
    cancelled = true;
    if (cancelWaiter) cancelWaiter();
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), toSdk));
await connection.closed;
