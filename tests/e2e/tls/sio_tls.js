// socket.io-client against velmora over TLS: WebSocket only (wss) and polling with the
// upgrade, the test CA trusted through NODE_EXTRA_CA_CERTS. Then a certificate change: the
// new files are put in place, SIGHUP sent, and while a new connection is shown the new
// certificate, the WebSocket opened before goes on answering. Started by tls_e2e.py:
//   node sio_tls.js URL PID NEW_CERT NEW_KEY CERT KEY USER PASSWORD
// prints one JSON line of what it saw, exits 0; on a failure prints it and exits 1.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { X509Certificate } = require('node:crypto');

const REPO = path.resolve(__dirname, '..', '..', '..');
const { io } = require(path.join(REPO, 'tests/node/node_modules/socket.io-client'));

const [url, pid, newCert, newKey, certFile, keyFile, user, password] = process.argv.slice(2);
const { hostname, port } = new URL(url);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function within(ms, what, promise) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error('timed out: ' + what); })]);
}
function once(s, ev) { return new Promise((resolve) => s.once(ev, (...a) => resolve(a))); }
function connect(transports) {
  return io(url, { transports, reconnection: false, forceNew: true, timeout: 5000, auth: { username: user, password } });
}
async function chat(s, msg) {
  const reply = once(s, 'reply');
  s.emit('chat', msg);
  return (await within(5000, 'reply to ' + msg, reply))[0];
}
// The certificate a fresh TLS connection is shown (its fingerprint).
function servedFingerprint() {
  return new Promise((resolve, reject) => {
    const c = tls.connect({ host: hostname, port: Number(port), servername: 'localhost' }, () => {
      const fp = c.getPeerCertificate().fingerprint256;
      c.end();
      resolve(fp);
    });
    c.on('error', reject);
  });
}

(async () => {
  const seen = {};
  // WebSocket only: the handshake and every frame through TLS.
  const ws = connect(['websocket']);
  await within(5000, 'wss connect', once(ws, 'connect'));
  seen.wss_transport = ws.io.engine.transport.name;
  seen.wss_reply = await chat(ws, 'over wss');
  // Polling first, then the probe and the upgrade on a second TLS connection.
  const poll = connect(['polling', 'websocket']);
  await within(5000, 'polling connect', once(poll, 'connect'));
  seen.polling_reply = await chat(poll, 'over polling');
  for (let i = 0; i < 100 && poll.io.engine.transport.name !== 'websocket'; i++) await sleep(50);
  seen.upgraded_transport = poll.io.engine.transport.name;
  seen.upgraded_reply = await chat(poll, 'after the upgrade');
  // A burst bigger than one TLS record, while the client reads: nothing lost, in order.
  const many = [];
  const got = new Promise((resolve) => {
    const all = [];
    ws.on('reply', (m) => { all.push(m); if (all.length === 200) resolve(all); });
  });
  for (let i = 0; i < 200; i++) { many.push('have ' + i + 'x'.repeat(500)); ws.emit('chat', i + 'x'.repeat(500)); }
  const burst = await within(10000, 'the burst', got);
  ws.off('reply');
  seen.burst_in_order = JSON.stringify(burst) === JSON.stringify(many);
  poll.close();

  // The certificate changes under the running process.
  const before = await servedFingerprint();
  const want = new X509Certificate(fs.readFileSync(newCert)).fingerprint256;
  fs.copyFileSync(newKey, keyFile);
  fs.copyFileSync(newCert, certFile);
  process.kill(Number(pid), 'SIGHUP');
  let after = before;
  for (let i = 0; i < 100 && after !== want; i++) { await sleep(50); after = await servedFingerprint(); }
  seen.certificate_changed = before !== after && after === want;
  seen.open_websocket_after_reload = ws.connected ? await chat(ws, 'still here') : 'disconnected';
  const fresh = connect(['websocket']);
  await within(5000, 'wss connect after the reload', once(fresh, 'connect'));
  seen.fresh_reply = await chat(fresh, 'new certificate');
  fresh.close();
  ws.close();
  console.log(JSON.stringify(seen));
  process.exit(0);
})().catch((e) => {
  console.log('FAIL ' + (e && e.stack || e));
  process.exit(1);
});
