// Shared pieces of the Socket.IO server tests: start the conformance fixture or the real
// velmora binary on a free port, raw HTTP and WebSocket requests, bounded waits.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

async function waitFor(what, predicate, timeoutMs = 10000, stepMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Resolves with the first event `name` of `emitter`, or rejects after timeoutMs.
function once(emitter, name, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no "${name}" within ${timeoutMs} ms`)), timeoutMs);
    emitter.once(name, (...args) => { clearTimeout(t); resolve(args); });
  });
}

// The conformance fixture, started with the settings the reference comparison uses.
async function startFixture(extra = []) {
  const bin = process.env.SIO_FIXTURE;
  if (!bin) throw new Error('SIO_FIXTURE names the socketio_echo_server binary');
  const proc = spawn(bin, ['--port', '0', '--ping-interval-ms', '300', '--ping-timeout-ms', '200',
    '--max-payload', '1000000', '--connect-timeout-ms', '1000', ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const port = await waitFor('the fixture to listen', () => {
    const m = /listening on (\d+)/.exec(out);
    return m && Number(m[1]);
  });
  return { port, pid: proc.pid, url: `http://127.0.0.1:${port}`, stop: () => proc.kill('SIGKILL') };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const API_USER = 'panel';
const API_PASSWORD = 'pa55:w&rd';

// The velmora binary with a private PBX root: the API account above, no CRM (so no AMI
// session), the private MariaDB and Redis of the test run, short heartbeats.
// `config`: further keys of the server configuration.
async function startVelmora(env = {}, extraConfig = {}) {
  const bin = process.env.VELMORA_BINARY;
  if (!bin) throw new Error('VELMORA_BINARY names the velmora binary');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-sio-'));
  const write = (rel, text, mode) => {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text, mode ? { mode } : undefined);
    return p;
  };
  write('etc/asterisk/ntp.conf', '[ntp]\nTZNAME=UTC\n');
  write('etc/asterisk/corvana.conf', `[general]\nusername=${API_USER}\npassword=${API_PASSWORD}\n`);
  write('push.json', '{"events":[],"allEventPushUrl":""}\n');
  const port = await freePort();
  const e = process.env;
  const conf = {
    mysqlDBHost: e.VELMORA_TEST_MYSQL_HOST || '127.0.0.1',
    mysqlDBUser: e.VELMORA_TEST_MYSQL_USER || 'velmora',
    mysqlDBSecret: e.VELMORA_TEST_MYSQL_PASSWORD || '',
    mysqlDBName: e.VELMORA_TEST_MYSQL_DB || 'pbx',
    redisDBHost: e.VELMORA_TEST_REDIS_HOST || '127.0.0.1',
    redisDBPort: e.VELMORA_TEST_REDIS_PORT || '6379',
    logInfoPath: path.join(root, 'log/info.log'),
    logErrorPath: path.join(root, 'log/error.log'),
    webhost: '127.0.0.1',
    pushConfig: path.join(root, 'push.json'),
    i18nPath: path.join(root, 'i18n'),
    ...extraConfig,
  };
  const yaml = Object.entries(conf).map(([k, v]) => `${k}: ${JSON.stringify(v)}\n`).join('') + `webport: ${port}\n`;
  const config = write('config.yaml', yaml, 0o600);
  let output = '';
  const proc = spawn(bin, ['web', '-config', config], {
    env: Object.assign({}, process.env, { VELMORA_ROOT: root, VELMORA_SIO_PING_INTERVAL_MS: '300',
      VELMORA_SIO_PING_TIMEOUT_MS: '300' }, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  await waitFor('velmora to listen', () => new Promise((resolve, reject) => {
    if (exited) return reject(new Error(`velmora exited:\n${output}`));
    const s = net.createConnection({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), 20000);
  return {
    port,
    pid: proc.pid,
    url: `http://127.0.0.1:${port}`,
    output: () => output,
    stop: () => { if (!exited) proc.kill('SIGKILL'); fs.rmSync(root, { recursive: true, force: true }); },
  };
}

// One HTTP request on a fresh connection: {status, type, body}.
function request(port, method, pathAndQuery, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathAndQuery, agent: false, headers }, (res) => {
      let data = '';
      res.setEncoding('latin1');
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A raw WebSocket that answers heartbeats and keeps what it receives (binary as Buffer).
// Resolves with {ws, msgs} once open, or {status, body} when the upgrade is refused.
function rawWs(port, pathAndQuery, { pong = true, headers = {} } = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${pathAndQuery}`, { headers });
    const msgs = [];
    ws.closed = new Promise((r) => ws.on('close', (code) => r(code)));
    ws.on('unexpected-response', (req, res) => {
      let d = '';
      res.on('data', (c) => { d += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: d }));
    });
    ws.on('open', () => resolve({ ws, msgs }));
    ws.on('message', (m, binary) => {
      if (!binary && pong && m.toString() === '2') return ws.send('3');
      msgs.push(binary ? Buffer.from(m) : m.toString());
    });
    ws.on('error', () => {});
  });
}

// Opens a polling session; returns its sid and a function for the session's URL.
async function pollingHandshake(port, prefix = '/socket.io/') {
  const res = await request(port, 'GET', `${prefix}?EIO=4&transport=polling`);
  if (res.status !== 200 || res.body[0] !== '0') throw new Error(`handshake failed: ${res.status} ${res.body}`);
  const open = JSON.parse(res.body.slice(1));
  return { open, url: `${prefix}?EIO=4&transport=polling&sid=${encodeURIComponent(open.sid)}` };
}

// Raw bytes on a fresh TCP connection; resolves with everything the server sent before it
// closed (latin1), followed by "<still open>" if it had not closed within timeoutMs.
function rawHttp(port, bytes, timeoutMs = 3000) {
  return new Promise((resolve) => {
    const sock = net.createConnection({ host: '127.0.0.1', port }, () => sock.write(bytes));
    let got = '';
    const t = setTimeout(() => { sock.destroy(); resolve(got + '<still open>'); }, timeoutMs);
    sock.setEncoding('latin1');
    sock.on('data', (d) => { got += d; });
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(t); resolve(got); });
  });
}

// A WebSocket opened by hand, so that a test can send any frame and read (or not) at will.
// Resolves with the paused socket and the bytes that came after the 101 answer.
function rawUpgrade(port, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection({ host: '127.0.0.1', port }, () => {
      sock.write(`GET ${pathAndQuery} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
        'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    });
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      sock.off('data', onData);
      sock.pause();
      if (!/^HTTP\/1\.1 101/.test(buf.toString('latin1'))) return reject(new Error(buf.toString('latin1')));
      resolve({ sock, rest: buf.subarray(end + 4) });
    };
    sock.on('data', onData);
    sock.on('error', reject);
  });
}

// One client frame (final, masked with a zero key, so the payload goes as it is).
function clientFrame(opcode, payload) {
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len])
    : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255]);
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}

// Resident memory of a process, in bytes.
function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

module.exports = { waitFor, once, startFixture, startVelmora, request, rawWs, pollingHandshake, rawHttp, rawUpgrade,
  clientFrame, rss, API_USER, API_PASSWORD };
