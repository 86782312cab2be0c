// Resident memory of velmora at idle and with N Socket.IO clients connected (WebSocket,
// authenticated, joined). VELMORA_BINARY names the binary or the qemu wrapper that execs
// it; the figure is the resident set of that process, so under emulation it includes the
// emulator and its translated code.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const nodeDir = path.join(__dirname, '..', '..', 'tests', 'node');
const { io } = createRequire(path.join(nodeDir, 'package.json'))('socket.io-client');
const { startVelmora, once, API_USER, API_PASSWORD } = require(path.join(nodeDir, 'sio_helpers'));

const CLIENTS = Number(process.env.CLIENTS || 100);
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

async function main() {
  // All the clients hand-shake at once from one address, before any has signed in.
  const velmora = await startVelmora({ VELMORA_SIO_PING_INTERVAL_MS: '', VELMORA_SIO_PING_TIMEOUT_MS: '' },
    { sioMaxPending: CLIENTS + 16, sioMaxPendingPerAddress: CLIENTS + 16 });
  const clients = [];
  try {
    // One client in and out first, so the idle figure includes what serving at all costs.
    const first = io(velmora.url, { transports: ['websocket'], reconnection: false, forceNew: true, timeout: 30000,
      auth: { username: API_USER, password: API_PASSWORD } });
    await once(first, 'connect', 30000);
    first.close();
    await settle(3000);
    const idle = rssKiB(velmora.pid);
    for (let i = 0; i < CLIENTS; i++) {
      clients.push(io(velmora.url, { transports: ['websocket'], reconnection: false, forceNew: true, timeout: 60000,
        auth: { username: API_USER, password: API_PASSWORD } }));
    }
    await Promise.all(clients.map((s) => once(s, 'connect', 60000)));
    await settle(3000);
    const busy = rssKiB(velmora.pid);
    console.log(JSON.stringify({ idle_kib: idle, clients: CLIENTS, with_clients_kib: busy }));
  } finally {
    for (const s of clients) s.close();
    velmora.stop();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
