// A scripted model server for end-to-end tests of agent programs.
//
// It listens on 127.0.0.1 (port 0 unless --port is given), prints one line
//   {"listening":{"host":"127.0.0.1","port":N}}
// on standard output, and answers each model request with the next turn of a script file. Every
// request is appended to the request log (one JSON line each: method, path, headers, body), so a
// test can check what the agent sent, for example the result of a tool call.
//
//   node server.mjs --script turns.json [--log requests.jsonl] [--port N] [--stamps stamps.tsv]
//
// With --stamps, every message delta written in the Responses or chat-completions form is noted
// with the CLOCK_MONOTONIC nanoseconds just before its write (one "<turn index>\t<delta>\t<ns>"
// line each, appended before the answer's last event), for benchmarks that time what happens
// downstream.
//
// Script: {"turns": [turn, ...]}. A turn is consumed by one model request, in order; requests
// beyond the script get HTTP 500 with {"error":{"message":"script exhausted"}}. A turn:
//   {"id": "resp_1",                          (optional; generated when absent)
//    "output": [                              streamed in order
//      {"type": "message", "deltas": ["Hel", "lo"]},
//      {"type": "reasoning", "text": "...",     (with "deltas": [...], also streamed as summary
//       "deltas": ["..", "."]},                 text deltas in the Responses form)
//      {"type": "function_call", "name": "shell", "call_id": "call_1", "arguments": {...}}],
//    "usage": {"input_tokens": 10, "output_tokens": 5, ...},
//    "hold": true}                            (optional: the output is streamed, then the response
//                                              stays open until the client goes away, like a
//                                              model that keeps thinking)
//
// A turn may instead answer an error: {"status": 529, "body": {...}} is sent as that status with
// the body as JSON (an overloaded model, to make an agent retry), whatever the dialect; a "body"
// that is a string is sent as it stands (as a gateway's plain-text error page would be).
//
// In the chat-completions dialect an output entry {"type": "error", "message": "..."} is an error
// reported inside the stream: one "data:" payload {"error": {"message": ...}} after the entries
// before it, and the stream ends there (no finish reason, no usage, no [DONE]).
//
// Dialects: a POST to a path ending in "/responses" is answered in the OpenAI Responses streaming
// form (server-sent events); one ending in "/chat/completions" in the chat-completions streaming
// form ("data:" chunks, usage in a last chunk with no choices, then "data: [DONE]"; with "stream":
// false in the request, one JSON chat.completion instead); one ending in
// "/messages" in the Anthropic Messages streaming form (message_start, content blocks with text,
// thinking and tool-use input deltas, message_delta with the stop reason and usage, message_stop;
// a function_call becomes a tool_use block whose input arrives in several pieces). A turn's
// optional "model" names the model the Messages answer reports (else the request's model). Other
// dialects are added beside these with their own path and writer; the script format stays.
// Other requests (model lists and the like) get 404, so agents fall back to their defaults.
import http from 'node:http';
import fs from 'node:fs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const scriptPath = arg('--script');
if (!scriptPath) {
  process.stderr.write('usage: server.mjs --script FILE [--log FILE] [--port N]\n');
  process.exit(2);
}
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const turns = Array.isArray(script.turns) ? script.turns : [];
const logPath = arg('--log');
const port = Number(arg('--port', '0'));
const stampsPath = arg('--stamps');
let next = 0;

// The delta stamps of the answer being written (see --stamps).
let stamps = [];
function stamp(index, delta) {
  if (stampsPath) stamps.push(`${index}\t${delta}\t${process.hrtime.bigint()}`);
}
function flushStamps() {
  if (!stampsPath || stamps.length === 0) return;
  fs.appendFileSync(stampsPath, stamps.join('\n') + '\n');
  stamps = [];
}

function logRequest(req, body) {
  if (!logPath) return;
  let parsed = body;
  try { parsed = JSON.parse(body); } catch { /* keep the text */ }
  const line = JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body: parsed });
  fs.appendFileSync(logPath, line + '\n');
}

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

// The OpenAI Responses streaming form.
function responses(res, turn, index) {
  const id = turn.id ?? `resp_${index + 1}`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const base = { id, object: 'response', status: 'in_progress', output: [] };
  sse(res, 'response.created', { response: base });
  const output = [];
  (turn.output ?? []).forEach((entry, outputIndex) => {
    const itemId = entry.id ?? `item_${index + 1}_${outputIndex}`;
    if (entry.type === 'message') {
      const deltas = entry.deltas ?? [entry.text ?? ''];
      sse(res, 'response.output_item.added', {
        output_index: outputIndex,
        item: { type: 'message', id: itemId, role: 'assistant', status: 'in_progress', content: [] },
      });
      sse(res, 'response.content_part.added', {
        item_id: itemId, output_index: outputIndex, content_index: 0,
        part: { type: 'output_text', text: '', annotations: [] },
      });
      for (const delta of deltas) {
        stamp(index, delta);
        sse(res, 'response.output_text.delta', {
          item_id: itemId, output_index: outputIndex, content_index: 0, delta,
        });
      }
      const text = deltas.join('');
      sse(res, 'response.output_text.done', {
        item_id: itemId, output_index: outputIndex, content_index: 0, text,
      });
      const item = {
        type: 'message', id: itemId, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text, annotations: [] }],
      };
      sse(res, 'response.output_item.done', { output_index: outputIndex, item });
      output.push(item);
    } else if (entry.type === 'reasoning') {
      const item = {
        type: 'reasoning', id: itemId,
        summary: [{ type: 'summary_text', text: entry.text ?? (entry.deltas ?? []).join('') }],
      };
      sse(res, 'response.output_item.added', { output_index: outputIndex, item: { ...item, summary: [] } });
      if (entry.deltas) {
        // The summary streamed as the hosted models stream it: one part, its text in pieces.
        const at = { item_id: itemId, output_index: outputIndex, summary_index: 0 };
        sse(res, 'response.reasoning_summary_part.added', { ...at, part: { type: 'summary_text', text: '' } });
        for (const delta of entry.deltas) sse(res, 'response.reasoning_summary_text.delta', { ...at, delta });
        sse(res, 'response.reasoning_summary_text.done', { ...at, text: item.summary[0].text });
        sse(res, 'response.reasoning_summary_part.done', { ...at, part: item.summary[0] });
      }
      sse(res, 'response.output_item.done', { output_index: outputIndex, item });
      output.push(item);
    } else if (entry.type === 'function_call') {
      const args = typeof entry.arguments === 'string' ? entry.arguments : JSON.stringify(entry.arguments ?? {});
      const item = {
        type: 'function_call', id: itemId, call_id: entry.call_id ?? `call_${index + 1}_${outputIndex}`,
        name: entry.name, arguments: args, status: 'completed',
      };
      sse(res, 'response.output_item.added', { output_index: outputIndex, item: { ...item, arguments: '' } });
      sse(res, 'response.function_call_arguments.delta', { item_id: itemId, output_index: outputIndex, delta: args });
      sse(res, 'response.function_call_arguments.done', { item_id: itemId, output_index: outputIndex, arguments: args });
      sse(res, 'response.output_item.done', { output_index: outputIndex, item });
      output.push(item);
    }
  });
  flushStamps();
  if (turn.hold) return;  // never completes; the client ends it
  sse(res, 'response.completed', {
    response: { ...base, status: 'completed', output, usage: turn.usage ?? null },
  });
  res.end();
}

// The chat-completions streaming form.
function chatCompletions(res, turn, index) {
  const id = turn.id ?? `chatcmpl_${index + 1}`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const chunk = (delta, extra = {}) => {
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', choices: [{ index: 0, delta, ...extra }] })}\n\n`);
  };
  let calls = 0;
  for (const entry of turn.output ?? []) {
    if (entry.type === 'error') {
      res.write(`data: ${JSON.stringify({ error: { message: entry.message ?? '' } })}\n\n`);
      res.end();
      return;
    }
    if (entry.type === 'message') {
      for (const delta of entry.deltas ?? [entry.text ?? '']) {
        stamp(index, delta);
        chunk({ content: delta });
      }
    } else if (entry.type === 'reasoning') {
      chunk({ reasoning_content: entry.text ?? '' });
    } else if (entry.type === 'function_call') {
      const args = typeof entry.arguments === 'string' ? entry.arguments : JSON.stringify(entry.arguments ?? {});
      const callIndex = calls++;
      chunk({ tool_calls: [{ index: callIndex, id: entry.call_id ?? `call_${index + 1}_${callIndex}`, type: 'function',
                             function: { name: entry.name, arguments: '' } }] });
      chunk({ tool_calls: [{ index: callIndex, function: { arguments: args } }] });
    }
  }
  flushStamps();  // before the end of the answer, so that a client that has the end has the stamps
  chunk({}, { finish_reason: calls > 0 ? 'tool_calls' : 'stop' });
  if (turn.usage) res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', choices: [], usage: turn.usage })}\n\n`);
  res.write('data: [DONE]\n\n');
  res.end();
}

// The chat-completions form of a request that asked for no stream ("stream": false): one JSON
// answer with the turn's message text (its deltas joined).
function chatCompletion(res, turn, index) {
  const id = turn.id ?? `chatcmpl_${index + 1}`;
  let text = '';
  for (const entry of turn.output ?? []) {
    if (entry.type === 'message') text += (entry.deltas ?? [entry.text ?? '']).join('');
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({
    id, object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
    usage: turn.usage ?? null,
  }));
}

// The Anthropic Messages streaming form.
function messages(res, turn, index, request) {
  const id = turn.id ?? `msg_${index + 1}`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const usage = turn.usage ?? {};
  const model = turn.model ?? request?.model ?? 'scripted-model';
  sse(res, 'message_start', {
    message: {
      id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: usage.input_tokens ?? 0, output_tokens: 1,
               cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
    },
  });
  let calls = 0;
  (turn.output ?? []).forEach((entry, blockIndex) => {
    if (entry.type === 'message') {
      sse(res, 'content_block_start', { index: blockIndex, content_block: { type: 'text', text: '' } });
      for (const text of entry.deltas ?? [entry.text ?? '']) {
        sse(res, 'content_block_delta', { index: blockIndex, delta: { type: 'text_delta', text } });
      }
    } else if (entry.type === 'reasoning') {
      sse(res, 'content_block_start', { index: blockIndex, content_block: { type: 'thinking', thinking: '' } });
      sse(res, 'content_block_delta', { index: blockIndex, delta: { type: 'thinking_delta', thinking: entry.text ?? '' } });
      sse(res, 'content_block_delta', { index: blockIndex, delta: { type: 'signature_delta', signature: 'c2lnbmF0dXJl' } });
    } else if (entry.type === 'function_call') {
      calls++;
      const args = typeof entry.arguments === 'string' ? entry.arguments : JSON.stringify(entry.arguments ?? {});
      sse(res, 'content_block_start', {
        index: blockIndex,
        content_block: { type: 'tool_use', id: entry.call_id ?? `toolu_${index + 1}_${blockIndex}`, name: entry.name, input: {} },
      });
      // In pieces, as a model streams it.
      const step = Math.max(1, Math.ceil(args.length / 3));
      for (let i = 0; i < args.length; i += step) {
        sse(res, 'content_block_delta', { index: blockIndex, delta: { type: 'input_json_delta', partial_json: args.slice(i, i + step) } });
      }
    }
    sse(res, 'content_block_stop', { index: blockIndex });
  });
  if (turn.hold) return;  // never completes; the client ends it
  sse(res, 'message_delta', {
    delta: { stop_reason: calls > 0 ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: usage.output_tokens ?? 0 },
  });
  sse(res, 'message_stop', {});
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    logRequest(req, body);
    const path = (req.url ?? '').split('?')[0];
    const writer = path.endsWith('/responses') ? responses
      : path.endsWith('/chat/completions') ? chatCompletions
      : path.endsWith('/messages') ? messages : null;
    if (req.method === 'POST' && writer) {
      if (next >= turns.length) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'script exhausted' } }));
        return;
      }
      const index = next++;
      const turn = turns[index];
      if (turn.status) {
        const text = typeof turn.body === 'string';
        res.writeHead(turn.status, { 'content-type': text ? 'text/plain' : 'application/json' });
        res.end(text ? turn.body : JSON.stringify(turn.body ?? {}));
        return;
      }
      let request = null;
      try { request = JSON.parse(body); } catch { /* not JSON: no request model */ }
      if (writer === chatCompletions && request?.stream === false) {
        chatCompletion(res, turn, index);
        return;
      }
      writer(res, turn, index, request);
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: { message: 'not scripted' } }));
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ listening: { host: '127.0.0.1', port: server.address().port } }) + '\n');
});
// Ends with its parent's standard input, so a test that dies leaves no server behind.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
