// Quilm 中继 Worker：手机的请求经由这里，转发到桌面端保持的那条 WebSocket（agent 连接）上。
// Quilm relay worker: phone requests come in here and travel over the one WebSocket that the
// desktop keeps open to it (the agent connection).
//
// 每个手机请求都是 agent 连接上的一条编号流，桌面端在本机重放它。
// Every phone request becomes a numbered stream on the agent connection; the desktop replays it
// against its own web server. Who may use the application is decided on the desktop, never here:
// the worker only checks the relay key of the agent connection.

// 桌面端连接的路径。 / The path the desktop connects to.
const AGENT_PATH = "/agent";

// 等待桌面端回复响应头的最长时间。 / How long a phone request waits for the desktop's head.
const HEAD_TIMEOUT_MS = 30000;

// 不转发给桌面端的请求头（小写）。 / Request headers not forwarded to the desktop (lower case).
const HTTP_DROPPED = ["host", "cf-connecting-ip", "cf-ray", "upgrade", "connection"];
const SOCKET_DROPPED = HTTP_DROPPED.concat([
  "sec-websocket-key",
  "sec-websocket-version",
  "sec-websocket-extensions",
]);

const TEXT_PLAIN = "text/plain; charset=utf-8";
const NOT_CONNECTED =
  "Quilm 桌面端未连接到中继。请在电脑上打开 Quilm → 设置 → 远程访问 → 外网访问，启动中转。";

// 运行时自带的 Base64 编解码（比逐字符的 btoa/atob 快得多）；没有时退回旧写法。
// The runtime's own Base64 of typed arrays, far faster than btoa/atob and a loop over characters;
// runtimes without it take the older way.
const NATIVE_BASE64 =
  typeof Uint8Array.fromBase64 === "function" && typeof Uint8Array.prototype.toBase64 === "function";

// 字节转标准 Base64（带填充）。 / Bytes to standard Base64 with padding.
function base64FromBytes(bytes) {
  if (NATIVE_BASE64) return bytes.toBase64();
  let binary = "";
  // 分块拼接，避免参数过多。 / In chunks: one call with millions of arguments would overflow.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Base64 转字节；解不开时当作空。 / Base64 to bytes; text that does not decode gives no bytes.
// 两种写法接受同样的文本：忽略空白，可省略填充，末尾多余的位不检查。
// Both ways take the same texts: white space is skipped, padding may be left out, and the unused
// bits of the last character are not checked.
function bytesFromBase64(text) {
  const given = typeof text === "string" ? text : "";
  try {
    if (NATIVE_BASE64) return Uint8Array.fromBase64(given);
    const binary = atob(given);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return new Uint8Array(0);
  }
}

// 比较两个密钥的 SHA-256 摘要，耗时与内容无关。
// Compares the SHA-256 digests of both keys, so the time taken says nothing about how much of a
// guessed key was right (the digests also give both sides the same length).
async function sameKey(given, expected) {
  const encoder = new TextEncoder();
  const [a, b] = await Promise.all([
    crypto.subtle.digest("SHA-256", encoder.encode(given)),
    crypto.subtle.digest("SHA-256", encoder.encode(expected)),
  ]);
  return crypto.subtle.timingSafeEqual(a, b);
}

// 复制请求头，跳过列出的名字。 / Copies request headers except the listed names.
function copyHeaders(headers, dropped) {
  const out = {};
  for (const [name, value] of headers) {
    const lower = name.toLowerCase();
    if (!dropped.includes(lower)) out[lower] = value;
  }
  return out;
}

function plain(status, body, contentType) {
  const headers = contentType ? { "content-type": contentType } : {};
  return new Response(body, { status, headers });
}

// 这些状态的响应不能带正文。 / Responses with these statuses cannot carry a body.
function nullBodyStatus(status) {
  return status === 101 || status === 204 || status === 205 || status === 304;
}

export default {
  async fetch(request, env) {
    const relayKey = env.RELAY_KEY;
    if (typeof relayKey !== "string" || relayKey === "") {
      return plain(500, "relay key is not configured");
    }
    const url = new URL(request.url);
    if (url.pathname === AGENT_PATH) {
      const key = url.searchParams.get("key") ?? "";
      if (!(await sameKey(key, relayKey))) return plain(403, "forbidden");
      return env.RELAY.get(env.RELAY.idFromName(key)).fetch(request);
    }
    // 手机请求不在这里检查：桌面端的访问控制决定谁能用。
    // Phone requests pass unchecked: the desktop's gate decides who may use the application.
    return env.RELAY.get(env.RELAY.idFromName(relayKey)).fetch(request);
  },
};

// 每个中转密钥一个实例，持有桌面端的连接和所有流。
// One object per relay key: it holds the desktop's socket and every open stream. Nothing is
// stored; the state lives as long as the platform keeps the object in memory.
export class Relay {
  constructor(state, env) {
    this.state = state;
    this.env = env;
    this.agent = null;
    this.nextId = 1;
    this.streams = new Map();
  }

  // 只在 agent 连接打开时发送，否则丢弃。 / Sends a frame while the agent socket is open, else drops it.
  send(frame) {
    const agent = this.agent;
    if (!agent || agent.readyState !== 1) return;
    try {
      agent.send(JSON.stringify(frame));
    } catch {
      // 连接正在关闭。 / The socket is closing; the close event cleans up.
    }
  }

  async fetch(request) {
    const url = new URL(request.url);
    const upgrade = request.headers.get("Upgrade");
    if (url.pathname === AGENT_PATH) {
      if (upgrade !== "websocket") return plain(426, "expected a websocket");
      return this.attachAgent();
    }
    if (!this.agent || this.agent.readyState !== 1) {
      return plain(503, NOT_CONNECTED, TEXT_PLAIN);
    }
    if (upgrade === "websocket") return this.tunnelSocket(request, url);
    return this.tunnelHttp(request, url);
  }

  // 接入桌面端；新连接替换旧连接。 / Attaches the desktop; a new connection replaces the old one.
  attachAgent() {
    const [client, server] = Object.values(new WebSocketPair());
    server.accept();
    const previous = this.agent;
    if (previous && previous !== server) {
      try {
        previous.close(1012, "replaced by a new agent connection");
      } catch {
        // 旧连接已经断了。 / The old socket is already gone.
      }
    }
    this.agent = server;
    server.addEventListener("message", (event) => this.onAgentFrame(event.data));
    const gone = () => {
      // 已被替换的连接关闭时什么也不变。 / The close of a replaced socket changes nothing.
      if (this.agent !== server) return;
      this.agent = null;
      const handlers = Array.from(this.streams.values());
      this.streams.clear();
      for (const handler of handlers) handler({ t: "close" });
    };
    server.addEventListener("close", () => {
      gone();
      // 回应对方的关闭帧。 / Answer the desktop's close so its closing handshake completes.
      try {
        server.close(1000);
      } catch {
        // 已经关闭。 / Already closed.
      }
    });
    server.addEventListener("error", gone);
    return new Response(null, { status: 101, webSocket: client });
  }

  // 桌面端发来的帧交给对应流的处理函数。 / Hands a desktop frame to its stream's handler.
  onAgentFrame(data) {
    let frame;
    try {
      const text = typeof data === "string" ? data : new TextDecoder().decode(data);
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (!frame || typeof frame !== "object") return;
    const handler = this.streams.get(frame.id);
    if (handler) handler(frame);
  }

  // 一条 HTTP 流：整个请求发给桌面端，响应流式返回给手机。
  // One HTTP stream: the whole request goes to the desktop, the response streams back to the phone.
  async tunnelHttp(request, url) {
    const id = this.nextId++;
    const body = new Uint8Array(await request.arrayBuffer());
    const headers = copyHeaders(request.headers, HTTP_DROPPED);

    let controller;
    let ended = false;
    const stream = new ReadableStream({
      type: "bytes",
      start: (c) => {
        controller = c;
      },
      // 手机取消时告诉桌面端；表项留到桌面端的 close 或 error。
      // The phone went away: tell the desktop; the entry stays until its close or error.
      cancel: () => {
        ended = true;
        this.send({ t: "close", id });
      },
    });
    const endBody = () => {
      if (ended) return;
      ended = true;
      try {
        controller.close();
      } catch {
        // 已经结束。 / Already ended.
      }
    };

    let head = null;
    let headArrived;
    const headPromise = new Promise((resolve) => {
      headArrived = resolve;
    });
    const setHead = (value) => {
      if (head) return;
      head = value;
      headArrived();
    };

    this.streams.set(id, (frame) => {
      switch (frame.t) {
        case "head":
          setHead({ status: frame.status, headers: frame.headers ?? {} });
          break;
        case "data":
          if (ended) break;
          try {
            controller.enqueue(bytesFromBase64(frame.b64));
          } catch {
            // 正文已关闭。 / The body is already closed.
          }
          break;
        case "close":
        case "error":
          this.streams.delete(id);
          setHead({ status: 502, headers: { "content-type": TEXT_PLAIN } });
          endBody();
          break;
      }
    });

    this.send({ t: "open", id, method: request.method, path: url.pathname + url.search, headers });
    if (body.length > 0) this.send({ t: "body", id, b64: base64FromBytes(body) });
    this.send({ t: "end", id });

    let timer;
    const timedOut = new Promise((resolve) => {
      timer = setTimeout(resolve, HEAD_TIMEOUT_MS);
    });
    await Promise.race([headPromise, timedOut]);
    clearTimeout(timer);
    if (!head) {
      setHead({ status: 504, headers: { "content-type": TEXT_PLAIN } });
      this.streams.delete(id);
      this.send({ t: "close", id });
      endBody();
    }

    try {
      const responseBody = nullBodyStatus(head.status) ? null : stream;
      return new Response(responseBody, { status: head.status, headers: head.headers });
    } catch {
      // 桌面端给了无法作答的状态或头：结束这条流。
      // The desktop sent a status or header no response can carry: end the stream.
      if (this.streams.get(id)) {
        this.streams.delete(id);
        this.send({ t: "close", id });
      }
      endBody();
      return plain(502, "", TEXT_PLAIN);
    }
  }

  // 一条 socket 流：手机的 WebSocket 与桌面端逐条消息互转。
  // One socket stream: phone WebSocket messages and desktop data frames, one for one.
  tunnelSocket(request, url) {
    const id = this.nextId++;
    const [client, server] = Object.values(new WebSocketPair());
    server.accept();
    const headers = copyHeaders(request.headers, SOCKET_DROPPED);

    const handler = (frame) => {
      switch (frame.t) {
        case "data": {
          const bytes = bytesFromBase64(frame.b64);
          try {
            if (frame.text === false) server.send(bytes);
            else server.send(new TextDecoder().decode(bytes));
          } catch {
            // 手机已断开。 / The phone is gone.
          }
          break;
        }
        case "close":
        case "error":
          this.streams.delete(id);
          try {
            server.close(1012, "relay stream closed");
          } catch {
            // 已经关闭。 / Already closed.
          }
          break;
      }
    };
    this.streams.set(id, handler);

    this.send({ t: "open", id, ws: true, path: url.pathname + url.search, headers });

    const encoder = new TextEncoder();
    server.addEventListener("message", (event) => {
      if (typeof event.data === "string") {
        this.send({ t: "data", id, b64: base64FromBytes(encoder.encode(event.data)), text: true });
      } else {
        this.send({ t: "data", id, b64: base64FromBytes(new Uint8Array(event.data)), text: false });
      }
    });
    const phoneGone = () => {
      if (this.streams.get(id) !== handler) return;
      this.streams.delete(id);
      this.send({ t: "close", id });
    };
    server.addEventListener("close", () => {
      phoneGone();
      try {
        server.close(1000);
      } catch {
        // 已经关闭。 / Already closed.
      }
    });
    server.addEventListener("error", phoneGone);
    return new Response(null, { status: 101, webSocket: client });
  }
}
