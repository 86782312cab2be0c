// Smoke test of a cross-built velmora run under user-mode emulation (scripts/cross): a
// Socket.IO client with the API's account is admitted over WebSocket and over long-polling
// with the upgrade, gets its "chat" answered, and one without credentials is refused.
// VELMORA_BINARY names the qemu wrapper; the private MariaDB and Redis come from the env.
'use strict';

const path = require('node:path');
const { createRequire } = require('node:module');
const nodeDir = path.join(__dirname, '..', 'node');
const { io } = createRequire(path.join(nodeDir, 'package.json'))('socket.io-client');
const { startVelmora, once, waitFor, API_USER, API_PASSWORD } = require(path.join(nodeDir, 'sio_helpers'));

async function main() {
  // Emulation is slow to start; the server's heartbeat stays at its default.
  const velmora = await startVelmora({ VELMORA_SIO_PING_INTERVAL_MS: '', VELMORA_SIO_PING_TIMEOUT_MS: '' });
  const open = [];
  const connect = (opts) => {
    const s = io(velmora.url, Object.assign({ reconnection: false, forceNew: true, timeout: 20000 }, opts));
    open.push(s);
    return s;
  };
  try {
    for (const transports of [['websocket'], ['polling', 'websocket']]) {
      const s = connect({ transports, auth: { username: API_USER, password: API_PASSWORD } });
      await once(s, 'connect', 20000);
      if (transports.length > 1) {
        await waitFor('the upgrade', () => s.io.engine.transport.name === 'websocket', 20000);
      }
      for (const msg of ['hello', 'é <b>&']) {
        s.emit('chat', msg);
        const [reply] = await once(s, 'reply', 20000);
        if (reply !== 'have ' + msg) throw new Error(`chat over ${transports}: got ${JSON.stringify(reply)}`);
      }
      console.log(`socket.io over ${transports.join('+')}: admitted, chat answered`);
    }
    const refused = connect({ transports: ['websocket'], auth: { username: API_USER, password: 'nope' } });
    const [err] = await once(refused, 'connect_error', 20000);
    if (err.message !== 'Authorization Required') throw new Error(`wrong password: ${err.message}`);
    console.log('socket.io with a wrong password: refused');
  } catch (e) {
    console.error(velmora.output());
    throw e;
  } finally {
    for (const s of open) s.close();
    velmora.stop();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
