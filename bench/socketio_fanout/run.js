// Socket.IO fan-out at fixed broadcast rates: N WebSocket clients of socket.io-client,
// against velmora's socket_io library (socketio_fanout_server) and the Node.js socket.io
// 4.8 reference (bench/node/reference_server.js), in the same run. Reports server CPU
// seconds, deliveries per server CPU-second, resident memory, losses and latency, then an
// overload run at a rate the client harness cannot drain. velmora runs twice: with its
// default gathering of broadcasts, and with no broadcast ever held back
// (VELMORA_SIO_BROADCAST_MAX_WAIT_MS=0, no overload run).
//
//   node bench/socketio_fanout/run.js BUILD_DIR [clients=500] [seconds=10]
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;
}
function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

async function startServer(kind) {
  const env = { ...process.env };
  if (kind === 'velmora-nowait') env.VELMORA_SIO_BROADCAST_MAX_WAIT_MS = '0';
  const proc = kind.startsWith('velmora')
    ? spawn(path.join(BUILD, 'bench/socketio_fanout/socketio_fanout_server'), ['0'], { stdio: ['pipe', 'pipe', 'inherit'], env })
    : spawn(process.execPath, [path.join(REPO, 'bench/node/reference_server.js'), '--port', '0',
      '--ping-interval-ms', '20000', '--ping-timeout-ms', '60000', '--connect-timeout-ms', '45000'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  for (let i = 0; i < 500 && !/listening on (\d+)/.test(out); ++i) await sleep(20);
  const port = Number(/listening on (\d+)/.exec(out)[1]);
  return { proc, port, doneCount: () => (out.match(/broadcast done/g) || []).length };
}

async function connectAll(port) {
  const clients = [];
  for (let i = 0; i < CLIENTS; ++i) {
    const s = io(`http://127.0.0.1:${port}`, { transports: ['websocket'], reconnection: false, forceNew: true });
    const c = { s, got: 0, lat: [], disconnected: false };
    s.on('tick', (m) => { c.got++; c.lat.push(Date.now() - m.t); });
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
  for (const c of clients) { c.got = 0; c.lat = []; }
  const pid = server.proc.pid;
  const cpu0 = cpuSeconds(pid);
  let rss = rssMiB(pid);
  const done = server.doneCount();
  server.proc.stdin.write(`broadcast ${rate} ${count} ${PAD}\n`);
  const deadline = Date.now() + (SECONDS + 15) * 1000;
  while (Date.now() < deadline) {
    rss = Math.max(rss, rssMiB(pid));
    if (server.doneCount() > done && clients.every((c) => c.got >= count || c.disconnected)) break;
    await sleep(100);
  }
  const cpu = cpuSeconds(pid) - cpu0;
  const delivered = clients.reduce((a, c) => a + c.got, 0);
  const lat = clients.flatMap((c) => c.lat).sort((a, b) => a - b);
  return { rate, cpu, delivered, expected: count * clients.length, perCpu: delivered / cpu, rss,
    p50: pct(lat, 0.5), p99: pct(lat, 0.99), max: lat[lat.length - 1] };
}

async function overloadRun(server, clients, rate, seconds) {
  const pid = server.proc.pid;
  const samples = [];
  const done = server.doneCount();
  server.proc.stdin.write(`broadcast ${rate} ${rate * seconds} ${PAD * 5}\n`);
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
  const clients = await connectAll(server.port);
  const connected = clients.filter((c) => c.s.connected).length;
  await sleep(1000);
  const idle = rssMiB(server.proc.pid);
  const runs = [];
  for (const rate of [50, 100]) runs.push(await fixedRun(server, clients, rate));
  const overload = kind === 'velmora-nowait' ? null : await overloadRun(server, clients, 3000, 5);
  for (const c of clients) c.s.close();
  server.proc.kill('SIGKILL');
  return { kind, connected, idle, runs, overload };
}

(async () => {
  const results = [];
  for (const kind of ['velmora', 'velmora-nowait', 'reference']) results.push(await bench(kind));
  console.log(`clients ${CLIENTS}, ${SECONDS} s per rate, payload pad ${PAD} bytes, WebSocket transport`);
  console.log('| server | rate/s | delivered / expected | server CPU s | deliveries per CPU-s | peak RSS MiB | latency p50 / p99 / max ms |');
  console.log('|---|---|---|---|---|---|---|');
  for (const r of results) {
    for (const x of r.runs) {
      console.log(`| ${r.kind} | ${x.rate} | ${x.delivered} / ${x.expected} | ${x.cpu.toFixed(2)} | ${Math.round(x.perCpu)} | ${x.rss.toFixed(1)} | ${x.p50} / ${x.p99} / ${x.max} |`);
    }
  }
  const n = results[results.length - 1];
  for (const v of results.slice(0, -1)) {
    for (let i = 0; i < v.runs.length; ++i) {
      const [a, b] = [v.runs[i], n.runs[i]];
      console.log(`${v.kind} rate ${a.rate}/s: deliveries per CPU-second ${(a.perCpu / b.perCpu).toFixed(1)}x the reference ` +
        `(${(1e6 / a.perCpu).toFixed(1)} µs of velmora CPU per delivery); peak RSS ${(a.rss / b.rss).toFixed(2)} of the reference; ` +
        `latency p50 ${(a.p50 / b.p50).toFixed(2)}, p99 ${(a.p99 / b.p99).toFixed(2)} of the reference's`);
    }
  }
  console.log(`idle RSS with ${CLIENTS} clients: velmora ${results[0].idle.toFixed(1)} MiB, reference ${n.idle.toFixed(1)} MiB`);
  console.log('overload (3000 broadcasts/s of 1 KB for 5 s):');
  for (const r of results) {
    const o = r.overload;
    if (!o) continue;
    console.log(`  ${r.kind}: RSS start ${o.rssStart.toFixed(1)} MiB, peak ${o.rssPeak.toFixed(1)} MiB, end ${o.rssEnd.toFixed(1)} MiB; ` +
      `clients disconnected ${o.disconnected}/${CLIENTS}; broadcaster finished in time: ${o.finished}`);
  }
  process.exit(0);
})();
