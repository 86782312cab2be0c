// Shared pieces of the fan-out end-to-end scripts: a private PBX root and configuration, the
// fake Asterisk AMI server, the real velmora binary and socket.io-client connections, all
// with bounded waits.
'use strict';

const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { io } = require('socket.io-client');

const REPO = process.env.VELMORA_REPO || path.resolve(__dirname, '../..');
const BINARY = process.env.VELMORA_BINARY || process.argv[2];
const USER = 'panel';
const PASSWORD = 'pa55&word';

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

async function waitFor(what, predicate, timeoutMs = 20000, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// The fake AMI server as a child process, driven over its JSON-lines control port.
class FakeAmi {
  static async start() {
    const proc = spawn('python3', [path.join(REPO, 'tests/fakes/fake_ami/fake_ami.py'),
      '--user', 'admin', '--secret', 'secret'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
      let buf = '';
      const timer = setTimeout(() => reject(new Error('fake AMI did not start')), 20000);
      proc.stdout.on('data', (d) => {
        buf += d;
        const nl = buf.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(buf.slice(0, nl));
        }
      });
      proc.on('exit', () => reject(new Error('fake AMI exited')));
    });
    const ports = JSON.parse(line);
    const fake = new FakeAmi(proc, ports.ami_port);
    await fake.connect(ports.control_port);
    return fake;
  }

  constructor(proc, amiPort) {
    this.proc = proc;
    this.amiPort = amiPort;
    this.pending = [];
    this.buf = '';
  }

  connect(port) {
    return new Promise((resolve, reject) => {
      this.sock = net.createConnection({ host: '127.0.0.1', port }, resolve);
      this.sock.on('error', reject);
      this.sock.on('data', (d) => {
        this.buf += d;
        let nl;
        while ((nl = this.buf.indexOf('\n')) >= 0) {
          const reply = JSON.parse(this.buf.slice(0, nl));
          this.buf = this.buf.slice(nl + 1);
          this.pending.shift()(reply);
        }
      });
    });
  }

  // Commands are answered in order, one line each.
  cmd(c) {
    return new Promise((resolve) => {
      this.pending.push(resolve);
      this.sock.write(JSON.stringify(c) + '\n');
    });
  }

  async must(c) {
    const r = await this.cmd(c);
    assert.ok(r.ok, `fake AMI command ${c.cmd} failed: ${JSON.stringify(r)}`);
    return r;
  }

  event(headers) { return this.must({ cmd: 'event', headers }); }

  wait(what, count, timeout = 20, extra = {}) {
    return this.cmd(Object.assign({ cmd: 'wait', what, count, timeout }, extra));
  }

  close() {
    try { this.sock.destroy(); } catch (e) { /* already gone */ }
    this.proc.kill('SIGKILL');
  }
}

// A temporary VELMORA_ROOT with the PBX files read at start, and the server configuration
// pointing at the private MariaDB and Redis of the test run and at the fake AMI.
async function makeRoot(amiPort) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-fanout-'));
  const write = (rel, text, mode) => {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text, mode ? { mode } : undefined);
    return p;
  };
  write('etc/asterisk/ntp.conf', '[ntp]\nTZNAME=UTC\n');
  write('etc/asterisk/corvana.conf',
    `[general]\nenable=yes\napitype=CRM_vtiger\nusername=${USER}\npassword=${PASSWORD}\n`);
  write('push.json', '{"events":[],"allEventPushUrl":""}\n');
  const webport = await freePort();
  const env = process.env;
  const conf = {
    asteriskAMIHost: '127.0.0.1',
    asteriskAMIPort: String(amiPort),
    asteriskAMIUser: 'admin',
    asteriskAMISecret: 'secret',
    mysqlDBHost: env.VELMORA_TEST_MYSQL_HOST || '127.0.0.1',
    mysqlDBUser: env.VELMORA_TEST_MYSQL_USER || 'velmora',
    mysqlDBSecret: env.VELMORA_TEST_MYSQL_PASSWORD || '',
    mysqlDBName: env.VELMORA_TEST_MYSQL_DB || 'pbx',
    redisDBHost: env.VELMORA_TEST_REDIS_HOST || '127.0.0.1',
    redisDBPort: env.VELMORA_TEST_REDIS_PORT || '6379',
    logInfoPath: path.join(root, 'log/info.log'),
    logErrorPath: path.join(root, 'log/error.log'),
    webhost: '127.0.0.1',
    pushConfig: path.join(root, 'push.json'),
    i18nPath: path.join(root, 'i18n'),
  };
  const yaml = Object.entries(conf).map(([k, v]) => `${k}: ${JSON.stringify(v)}\n`).join('') +
    `webport: ${webport}\n`;
  const config = write('config.yaml', yaml, 0o600);
  return { root, config, webport };
}

class Velmora {
  constructor(site) {
    this.site = site;
    this.outPath = path.join(site.root, 'stdout.txt');
    this.errPath = path.join(site.root, 'stderr.txt');
    const out = fs.openSync(this.outPath, 'w');
    const err = fs.openSync(this.errPath, 'w');
    this.proc = spawn(BINARY, ['web', '-config', site.config], {
      env: Object.assign({}, process.env, { VELMORA_ROOT: site.root }),
      stdio: ['ignore', out, err],
    });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = false;
    this.proc.on('exit', () => { this.exited = true; });
  }

  output() {
    return fs.readFileSync(this.outPath, 'utf8') + fs.readFileSync(this.errPath, 'utf8');
  }

  async waitListening() {
    await waitFor('the HTTP port', () => new Promise((resolve) => {
      if (this.exited) throw new Error(`velmora exited:\n${this.output()}`);
      const s = net.createConnection({ host: '127.0.0.1', port: this.site.webport });
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    }));
  }

  stop() {
    if (!this.exited) this.proc.kill('SIGKILL');
  }
}

// A socket.io-client connection that keeps every event it receives, in order.
function connectClient(port, opts = {}) {
  const socket = io(`http://127.0.0.1:${port}`, Object.assign({
    auth: { username: USER, password: PASSWORD },
    transports: ['websocket'],
    reconnection: false,
    timeout: 10000,
  }, opts));
  const received = [];
  socket.onAny((event, ...args) => received.push({ event, args }));
  const client = {
    socket,
    received,
    connected: new Promise((resolve, reject) => {
      socket.on('connect', resolve);
      socket.on('connect_error', reject);
    }),
    // The n-th event named `name` (counting from 1), waiting for it.
    nth(name, n, timeoutMs) {
      return waitFor(`${name} #${n}`, () => {
        const hits = received.filter((r) => r.event === name);
        return hits.length >= n ? hits[n - 1] : null;
      }, timeoutMs);
    },
    count(name) { return received.filter((r) => r.event === name).length; },
    close() { socket.close(); },
  };
  return client;
}

function redisGet(key) {
  const out = execFileSync('redis-cli', ['-h', process.env.VELMORA_TEST_REDIS_HOST || '127.0.0.1',
    '-p', process.env.VELMORA_TEST_REDIS_PORT || '6379', '--raw', 'GET', key]).toString();
  return out.replace(/\n$/, '');
}

// Runs `body` with a fake AMI and velmora logged in to it and its start-up sync done; stops
// everything afterwards whatever happens, and exits non-zero on failure.
async function withVelmora(body) {
  let fake;
  let velmora;
  let site;
  const timer = setTimeout(() => { console.error('overall time limit reached'); process.exit(2); }, 240000);
  try {
    if (!BINARY) throw new Error('VELMORA_BINARY not set');
    fake = await FakeAmi.start();
    site = await makeRoot(fake.amiPort);
    velmora = new Velmora(site);
    await velmora.waitListening();
    const login = await fake.wait('logins', 1, 30);
    assert.ok(login.ok, `velmora did not log in to the fake AMI:\n${velmora.output()}`);
    // The sync empties the cache before it asks for the extension states; once that last
    // action has arrived the sync no longer races the test's own cache checks.
    await fake.wait('actions', 1, 15, { action: 'ExtensionStateList' });
    await body({ fake, velmora, site });
    console.log('ok');
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    if (velmora) console.error(`--- velmora output ---\n${velmora.output()}`);
    process.exitCode = 1;
  } finally {
    clearTimeout(timer);
    if (velmora) velmora.stop();
    if (fake) fake.close();
    if (site && !process.exitCode) fs.rmSync(site.root, { recursive: true, force: true });
  }
  process.exit(process.exitCode || 0);
}

module.exports = { FakeAmi, makeRoot, Velmora, connectClient, redisGet, waitFor, withVelmora, USER, PASSWORD };
