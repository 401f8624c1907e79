// Preloaded with `node --import` into a peer server that listens wherever it likes: every HTTP
// server of the process binds 127.0.0.1 on a free port instead, and reports it on standard error
// as "QUILM_PORT <n>", so that tests stay on the loopback interface without guessing ports.
import http from 'node:http';

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const callback = args.find((a) => typeof a === 'function');
  this.once('listening', () => process.stderr.write(`QUILM_PORT ${this.address().port}\n`));
  return callback ? listen.call(this, 0, '127.0.0.1', callback) : listen.call(this, 0, '127.0.0.1');
};
