// The conformance fixture driven by the real npm socket.io-client and engine.io-client:
// both transports and the upgrade, binary both ways, acknowledgements, namespaces.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { io, Manager } = require('socket.io-client');
const { Socket: EngineSocket } = require('engine.io-client');
const { startFixture, once, waitFor } = require('./sio_helpers');

let fixture;
before(async () => { fixture = await startFixture(); });
after(() => fixture.stop());

const TRANSPORTS = [
  { name: 'polling only', transports: ['polling'], final: 'polling' },
  { name: 'websocket only', transports: ['websocket'], final: 'websocket' },
  { name: 'polling with upgrade', transports: ['polling', 'websocket'], final: 'websocket' },
];

function connect(nsp, opts) {
  return io(fixture.url + nsp, Object.assign({ reconnection: false, forceNew: true }, opts));
}

for (const t of TRANSPORTS) {
  test(`events, binary and acknowledgements, ${t.name}`, async () => {
    const s = connect('/', { transports: t.transports, auth: { token: 'abc', n: [1, 2] } });
    try {
      const [auth] = await once(s, 'auth');
      assert.deepEqual(auth, { token: 'abc', n: [1, 2] });
      if (t.final === 'websocket' && t.transports.length > 1) {
        await waitFor('the upgrade', () => s.io.engine.transport.name === 'websocket');
      }
      assert.equal(s.io.engine.transport.name, t.final);

      const big = Buffer.alloc(70000, 7);
      s.emit('message', 'text', 42, null, { nested: [Buffer.from([1, 2, 3]), 'x'] }, big);
      const back = await once(s, 'message-back');
      assert.equal(back.length, 5);
      assert.deepEqual(back.slice(0, 3), ['text', 42, null]);
      assert.deepEqual(Buffer.from(back[3].nested[0]), Buffer.from([1, 2, 3]));
      assert.equal(back[3].nested[1], 'x');
      assert.ok(Buffer.from(back[4]).equals(big));

      const acked = await s.timeout(3000).emitWithAck('message-with-ack', 'a', { b: 'é<&>' });
      assert.deepEqual(acked, 'a');
      const both = await new Promise((resolve) => s.emit('message-with-ack', 1, Buffer.from('bin'), (...a) => resolve(a)));
      assert.equal(both[0], 1);
      assert.deepEqual(Buffer.from(both[1]), Buffer.from('bin'));
    } finally {
      s.close();
    }
  });
}

test('namespaces: /custom, an unknown one, and leaving one while keeping the other', async () => {
  const manager = new Manager(fixture.url, { reconnection: false, transports: ['websocket'] });
  const root = manager.socket('/');
  const custom = manager.socket('/custom');
  const missing = manager.socket('/missing');
  try {
    const [[rootAuth], [customAuth], [err]] = await Promise.all(
      [once(root, 'auth'), once(custom, 'auth'), once(missing, 'connect_error')]);
    assert.deepEqual(rootAuth, {});
    assert.deepEqual(customAuth, {});
    assert.equal(err.message, 'Invalid namespace');

    custom.emit('message', 'to custom');
    assert.deepEqual(await once(custom, 'message-back'), ['to custom']);

    custom.disconnect();
    root.emit('message', 'still here');
    assert.deepEqual(await once(root, 'message-back'), ['still here']);
    assert.equal(manager.engine.readyState, 'open');
  } finally {
    manager.engine && manager.engine.close();
  }
});

test('heartbeats keep an answering client connected', async () => {
  const s = connect('/', { transports: ['websocket'] });
  await once(s, 'connect');
  // Pings are answered by the client, so the connection outlives several heartbeats.
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(s.connected, true);
  s.close();
});

test('a client that joins no namespace is closed after the connect time-out', async () => {
  const e = new EngineSocket(fixture.url, { path: '/socket.io/', transports: ['websocket'] });
  await once(e, 'open');
  const started = Date.now();
  const [reason] = await once(e, 'close', 5000);
  const waited = Date.now() - started;
  assert.ok(waited >= 800 && waited < 3000, `closed after ${waited} ms (${reason})`);
});

for (const transports of [['polling'], ['websocket'], ['polling', 'websocket']]) {
  test(`raw Engine.IO echo over ${transports.join('+')}`, async () => {
    const e = new EngineSocket(fixture.url, { path: '/engine.io/', transports });
    try {
      await once(e, 'open');
      const got = [];
      e.on('message', (m) => got.push(m));
      e.send('hello ☃');
      e.send(Buffer.from([0, 255, 30, 10]));
      e.send('x'.repeat(100000));
      await waitFor('three echoes', () => got.length >= 3);
      assert.equal(got[0], 'hello ☃');
      assert.deepEqual(Buffer.from(got[1]), Buffer.from([0, 255, 30, 10]));
      assert.equal(got[2], 'x'.repeat(100000));
    } finally {
      e.close();
    }
  });
}
