// Socket.IO fan-out at fixed broadcast rates: N WebSocket clients of socket.io-client,
// against velmora and the Node.js socket.io 4.8 reference (bench/node/reference_server.js),
// in the same run. Reports server CPU seconds, deliveries per server CPU-second, resident
// memory, losses and latency, then an overload run at a rate the client harness cannot
// drain. velmora runs in two modes, each twice (with its default gathering of broadcasts,
// and with no broadcast ever held back: VELMORA_SIO_BROADCAST_MAX_WAIT_MS=0, no overload
// run):
//   - product: the real `velmora web -config ...` with amiWithoutCrm, on the MariaDB and
//     Redis of `scripts/services` (source its env file first), logged in to a fake Asterisk
//     (fake_ami.js) that emits the events; the product turns each into one broadcast to
//     every client, which signs in with the account of the integration settings. The CPU
//     and memory are the velmora process's, its whole AMI chain included.
//   - library: velmora's socket_io library alone (socketio_fanout_server, 2 I/O threads),
//     broadcasting itself, as the reference does.
//
//   node bench/socketio_fanout/run.js BUILD_DIR [clients=500] [seconds=10] [kinds]
// kinds: a comma-separated subset of product,product-nowait,library,library-nowait,reference
// (the reference always runs last, for the ratios); "product@15" or "library@15" runs with
// VELMORA_SIO_BROADCAST_MAX_WAIT_MS=15, for sweeps. SIO_BENCH_OVERLOAD=0 leaves out the
// overload runs.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const REPO = path.resolve(__dirname, '../..');
const { io } = require(path.join(REPO, 'tests/node/node_modules/socket.io-client'));

const BUILD = process.argv[2] || path.join(REPO, 'build');
const CLIENTS = Number(process.argv[3] || 500);
const SECONDS = Number(process.argv[4] || 10);
const PAD = 200;
const TICK = 100;  // clock ticks per second of /proc/PID/stat

const KINDS = (process.argv[5] || 'product,product-nowait,library,library-nowait').split(',')
  .filter((k) => k && k !== 'reference').concat(['reference']);
const AMI_USER = 'admin';
const AMI_SECRET = 'ami-secret-sio-bench';
const API_USER = 'pms';
const API_PASS = 'pms-sio-bench-pass';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;
}
function userSeconds(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[11]) / TICK;
}
function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

function watch(proc) {
  const w = { out: '' };
  proc.stdout.on('data', (d) => { w.out += d; });
  return w;
}

async function waitFor(pred, what, ms = 20000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) if (pred()) return;
  throw new Error(`timed out waiting for ${what}`);
}

function freePort() {
  return new Promise((resolve) => {
    const srv = require('node:net').createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = require('node:net').connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// The real binary on a private root: the integration settings hold the API account the
// Socket.IO clients sign in with; the AMI session comes from fake_ami.js.
async function startProduct(env) {
  for (const v of ['VELMORA_TEST_MYSQL_HOST', 'VELMORA_TEST_MYSQL_USER', 'VELMORA_TEST_MYSQL_DB', 'VELMORA_TEST_REDIS_HOST', 'VELMORA_TEST_REDIS_PORT']) {
    if (!process.env[v]) throw new Error(`${v} is not set: scripts/services start DIR && source DIR/env`);
  }
  const ami = spawn(process.execPath, [path.join(__dirname, 'fake_ami.js'), AMI_USER, AMI_SECRET], { stdio: ['pipe', 'pipe', 'inherit'] });
  const amiOut = watch(ami);
  await waitFor(() => /listening on (\d+)/.test(amiOut.out), 'the fake AMI');
  const amiPort = Number(/listening on (\d+)/.exec(amiOut.out)[1]);
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'velmora-sio-bench-'));
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'etc/asterisk'), { recursive: true });
  for (const d of ['log', 'i18n']) fs.mkdirSync(path.join(dir, d));
  fs.writeFileSync(path.join(root, 'etc/asterisk/corvana.conf'),
    `[general]\nenable = yes\napitype = none\nusername = ${API_USER}\npassword = ${API_PASS}\n`);
  fs.writeFileSync(path.join(root, 'etc/asterisk/ntp.conf'), '[ntp]\nTZNAME = UTC\n');
  fs.writeFileSync(path.join(dir, 'push.json'), JSON.stringify({ events: [], allEventPushUrl: '' }));
  const e = process.env;
  const webport = await freePort();
  const config = {
    identityKey: '', pbxnumber: 'bench',
    asteriskAMIHost: '127.0.0.1', asteriskAMIPort: String(amiPort), asteriskAMIUser: AMI_USER, asteriskAMISecret: AMI_SECRET,
    mysqlDBHost: e.VELMORA_TEST_MYSQL_HOST, mysqlDBUser: e.VELMORA_TEST_MYSQL_USER,
    mysqlDBSecret: e.VELMORA_TEST_MYSQL_PASSWORD || '', mysqlDBName: e.VELMORA_TEST_MYSQL_DB,
    redisDBHost: e.VELMORA_TEST_REDIS_HOST, redisDBPort: e.VELMORA_TEST_REDIS_PORT, redisDBSecret: '',
    logInfoPath: path.join(dir, 'log/info.log'), logErrorPath: path.join(dir, 'log/error.log'),
    webhost: '127.0.0.1', webport, pushConfig: path.join(dir, 'push.json'), i18nPath: path.join(dir, 'i18n'),
    amiWithoutCrm: true,
    // Every client of the benchmark comes from one address, all at once.
    sioMaxPending: CLIENTS + 100, sioMaxPendingPerAddress: CLIENTS + 100,
  };
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, JSON.stringify(config), { mode: 0o600 });
  const out = fs.openSync(path.join(dir, 'velmora.out'), 'w');
  const proc = spawn(path.join(BUILD, 'velmora'), ['--release', 'web', '-config', configPath],
    { stdio: ['ignore', out, out], env: { ...env, VELMORA_ROOT: root } });
  await waitFor(() => /^login$/m.test(amiOut.out), 'velmora to log in to the fake AMI', 60000);
  for (let i = 0; i < 500 && !(await canConnect(webport)); ++i) await sleep(20);
  await sleep(500);  // the start-up sync
  return {
    proc, port: webport, driver: ami, doneCount: () => (amiOut.out.match(/broadcast done/g) || []).length,
    event: 'UserEvent', sentAt: (m) => Number(m.T), seqOf: (m) => Number(m.Seq), auth: { username: API_USER, password: API_PASS },
    stop: () => { proc.kill('SIGKILL'); ami.kill('SIGKILL'); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

async function startServer(kind) {
  const env = { ...process.env };
  if (kind.endsWith('-nowait')) env.VELMORA_SIO_BROADCAST_MAX_WAIT_MS = '0';
  if (kind.includes('@')) env.VELMORA_SIO_BROADCAST_MAX_WAIT_MS = kind.split('@')[1];
  if (kind.startsWith('product')) return startProduct(env);
  const proc = kind.startsWith('library')
    ? spawn(path.join(BUILD, 'bench/socketio_fanout/socketio_fanout_server'), ['0'], { stdio: ['pipe', 'pipe', 'inherit'], env })
    : spawn(process.execPath, [path.join(REPO, 'bench/node/reference_server.js'), '--port', '0',
      '--ping-interval-ms', '20000', '--ping-timeout-ms', '60000', '--connect-timeout-ms', '45000'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const w = watch(proc);
  await waitFor(() => /listening on (\d+)/.test(w.out), `the ${kind} server`);
  const port = Number(/listening on (\d+)/.exec(w.out)[1]);
  return { proc, port, driver: proc, doneCount: () => (w.out.match(/broadcast done/g) || []).length,
    event: 'tick', sentAt: (m) => m.t, seqOf: (m) => m.seq, auth: undefined, stop: () => proc.kill('SIGKILL') };
}

async function connectAll(server) {
  const clients = [];
  for (let i = 0; i < CLIENTS; ++i) {
    const s = io(`http://127.0.0.1:${server.port}`, { transports: ['websocket'], reconnection: false, forceNew: true, auth: server.auth });
    // Every event must arrive, once, in the order sent.
    const c = { s, got: 0, lat: [], disconnected: false, next: 0, disorder: 0 };
    s.on(server.event, (m) => {
      c.got++;
      c.lat.push(Date.now() - server.sentAt(m));
      if (server.seqOf(m) !== c.next) c.disorder++;
      c.next = server.seqOf(m) + 1;
    });
    s.on('disconnect', () => { c.disconnected = true; });
    clients.push(c);
    if (i % 50 === 49) await sleep(50);
  }
  for (let i = 0; i < 1000 && clients.some((c) => !c.s.connected); ++i) await sleep(20);
  return clients;
}

function pct(sorted, p) { return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN; }

async function fixedRun(server, clients, rate) {
  const count = rate * SECONDS;
  for (const c of clients) { c.got = 0; c.lat = []; c.next = 0; c.disorder = 0; }
  const pid = server.proc.pid;
  const cpu0 = cpuSeconds(pid);
  const user0 = userSeconds(pid);
  let rss = rssMiB(pid);
  const done = server.doneCount();
  server.driver.stdin.write(`broadcast ${rate} ${count} ${PAD}\n`);
  const deadline = Date.now() + (SECONDS + 15) * 1000;
  while (Date.now() < deadline) {
    rss = Math.max(rss, rssMiB(pid));
    if (server.doneCount() > done && clients.every((c) => c.got >= count || c.disconnected)) break;
    await sleep(100);
  }
  const cpu = cpuSeconds(pid) - cpu0;
  const user = userSeconds(pid) - user0;
  const delivered = clients.reduce((a, c) => a + c.got, 0);
  const lat = clients.flatMap((c) => c.lat).sort((a, b) => a - b);
  const disorder = clients.reduce((a, c) => a + c.disorder, 0);
  return { rate, cpu, delivered, expected: count * clients.length, perCpu: delivered / cpu, user, rss, disorder,
    p50: pct(lat, 0.5), p99: pct(lat, 0.99), max: lat[lat.length - 1] };
}

async function overloadRun(server, clients, rate, seconds) {
  const pid = server.proc.pid;
  const samples = [];
  const done = server.doneCount();
  server.driver.stdin.write(`broadcast ${rate} ${rate * seconds} ${PAD * 5}\n`);
  const start = Date.now();
  while (Date.now() - start < (seconds + 5) * 1000) {
    samples.push(rssMiB(pid));
    await sleep(250);
  }
  return { rate, rssStart: samples[0], rssPeak: Math.max(...samples), rssEnd: samples[samples.length - 1],
    finished: server.doneCount() > done, disconnected: clients.filter((c) => c.disconnected).length };
}

async function bench(kind) {
  const server = await startServer(kind);
  const clients = await connectAll(server);
  const connected = clients.filter((c) => c.s.connected).length;
  await sleep(1000);
  const idle = rssMiB(server.proc.pid);
  const runs = [];
  for (const rate of [50, 100]) runs.push(await fixedRun(server, clients, rate));
  const overload = kind.endsWith('-nowait') || process.env.SIO_BENCH_OVERLOAD === '0' ? null : await overloadRun(server, clients, 3000, 5);
  for (const c of clients) c.s.close();
  server.stop();
  return { kind, connected, idle, runs, overload };
}

(async () => {
  const results = [];
  for (const kind of KINDS) results.push(await bench(kind));
  console.log(`clients ${CLIENTS}, ${SECONDS} s per rate, payload pad ${PAD} bytes, WebSocket transport`);
  console.log('| server | rate/s | delivered / expected | server CPU s | deliveries per CPU-s | peak RSS MiB | latency p50 / p99 / max ms |');
  console.log('|---|---|---|---|---|---|---|');
  for (const r of results) {
    for (const x of r.runs) {
      console.log(`| ${r.kind} | ${x.rate} | ${x.delivered} / ${x.expected}${x.disorder ? ` (${x.disorder} out of order)` : ''} | ${x.cpu.toFixed(2)} | ${Math.round(x.perCpu)} | ${x.rss.toFixed(1)} | ${x.p50} / ${x.p99} / ${x.max} |`);
    }
  }
  const n = results[results.length - 1];
  for (const v of results.slice(0, -1)) {
    for (let i = 0; i < v.runs.length; ++i) {
      const [a, b] = [v.runs[i], n.runs[i]];
      console.log(`${v.kind} rate ${a.rate}/s: deliveries per CPU-second ${(a.perCpu / b.perCpu).toFixed(1)}x the reference ` +
        `(${(1e6 / a.perCpu).toFixed(1)} µs of ${v.kind} CPU per delivery, ${(1e6 * a.user / a.delivered).toFixed(1)} of it in user space); peak RSS ${(a.rss / b.rss).toFixed(2)} of the reference; ` +
        `latency p50 ${(a.p50 / b.p50).toFixed(2)}, p99 ${(a.p99 / b.p99).toFixed(2)} of the reference's`);
    }
  }
  console.log(`idle RSS with ${CLIENTS} clients: ${results.map((r) => `${r.kind} ${r.idle.toFixed(1)} MiB`).join(', ')}`);
  console.log('overload (3000 broadcasts/s of 1 KB for 5 s):');
  for (const r of results) {
    const o = r.overload;
    if (!o) continue;
    console.log(`  ${r.kind}: RSS start ${o.rssStart.toFixed(1)} MiB, peak ${o.rssPeak.toFixed(1)} MiB, end ${o.rssEnd.toFixed(1)} MiB; ` +
      `clients disconnected ${o.disconnected}/${CLIENTS}; broadcaster finished in time: ${o.finished}`);
  }
  process.exit(0);
})();
