// The fan-out peer: a broadcast server on the npm `ws` package that sends the same event frames to
// every client as the web access server does. Started by bench_web_server with NODE_PATH set to the
// test peers' node_modules (CommonJS, because ES modules ignore NODE_PATH).
//
// It prints "port N" once it listens on 127.0.0.1. The line "emit <count> <per second> <pad bytes>" on
// standard input starts a run: events go out on schedule, each stamped with CLOCK_MONOTONIC
// nanoseconds (process.hrtime) as it is sent, the same clock the clients read. When the run has been
// sent it prints "sent N" and waits for the next line; "quit" ends it.
'use strict';
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('listening', () => process.stdout.write(`port ${wss.address().port}\n`));

function frame(seq, pad) {
  const t = process.hrtime.bigint();
  // Byte for byte the frame the web access server builds for an event with this payload.
  return Buffer.from(
    `{"type":"event","name":"bench://tick","payload":{"seq":${seq},"t":${t},"pad":"${pad}"}}`);
}

function run(count, perSecond, padBytes) {
  const pad = 'x'.repeat(padBytes);
  const stepNs = BigInt(Math.round(1e9 / perSecond));
  const start = process.hrtime.bigint();
  let seq = 0;
  const tick = () => {
    const now = process.hrtime.bigint();
    while (seq < count && start + BigInt(seq) * stepNs <= now) {
      const data = frame(seq++, pad);
      for (const c of wss.clients) if (c.readyState === 1) c.send(data, { binary: false });
    }
    // A timer, not a busy loop: the clients share the two cores. Events due meanwhile go out together.
    if (seq < count) setTimeout(tick, 0);
    else process.stdout.write(`sent ${seq}\n`);
  };
  tick();
}

wss.on('connection', (ws) => ws.on('error', () => {}));

// Commands, one a line on standard input, as the benchmark gives them to its server children.
let pending = '';
process.stdin.on('data', (d) => {
  pending += d.toString();
  for (let nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
    const words = pending.slice(0, nl).split(' ');
    pending = pending.slice(nl + 1);
    if (words[0] === 'emit') run(Number(words[1]), Number(words[2]), Number(words[3]));
    if (words[0] === 'quit') process.exit(0);
  }
});
process.stdin.on('end', () => process.exit(0));
