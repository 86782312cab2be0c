// velmora's own Socket.IO server, through the real binary and the real socket.io-client:
// access control, the root namespace's "chat" and "bye", and a client that stops reading.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { io } = require('socket.io-client');
const { startVelmora, once, rawWs, waitFor, API_USER, API_PASSWORD } = require('./sio_helpers');

let velmora;
before(async () => { velmora = await startVelmora(); });
after(() => velmora && velmora.stop());

const basic = (user, password) => 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

function connect(opts) {
  return io(velmora.url, Object.assign({ reconnection: false, forceNew: true, timeout: 5000 }, opts));
}

const ADMITTED = [
  { name: 'WebSocket only, auth payload', transports: ['websocket'], auth: { username: API_USER, password: API_PASSWORD } },
  { name: 'polling with upgrade, Authorization header', transports: ['polling', 'websocket'],
    extraHeaders: { Authorization: basic(API_USER, API_PASSWORD) } },
];

for (const c of ADMITTED) {
  test(`admitted: ${c.name}; chat answers "have " + message`, async () => {
    const s = connect(c);
    try {
      await once(s, 'connect');
      if (c.transports.length > 1) await waitFor('the upgrade', () => s.io.engine.transport.name === 'websocket');
      for (const msg of ['hello', '', 'é <b>&']) {
        s.emit('chat', msg);
        assert.deepEqual(await once(s, 'reply'), ['have ' + msg]);
      }
    } finally {
      s.close();
    }
  });
}

for (const transports of [['websocket'], ['polling']]) {
  test(`bye over ${transports}: "bye" with "", the acknowledgement "", then the close`, async () => {
    const s = connect({ transports, auth: { username: API_USER, password: API_PASSWORD } });
    try {
      await once(s, 'connect');
      const bye = once(s, 'bye');
      const disconnected = once(s, 'disconnect');
      const ack = await s.timeout(3000).emitWithAck('bye');
      assert.equal(ack, '');
      assert.deepEqual(await bye, ['']);
      assert.equal((await disconnected)[0], 'io server disconnect');
    } finally {
      s.close();
    }
  });
}

test('a client that stops reading is disconnected while another keeps being served', async () => {
  const healthy = connect({ transports: ['websocket'], auth: { username: API_USER, password: API_PASSWORD } });
  try {
    await once(healthy, 'connect');
    const { ws, msgs } = await rawWs(velmora.port, '/socket.io/?EIO=4&transport=websocket', { pong: false });
    ws.send(`40${JSON.stringify({ username: API_USER, password: API_PASSWORD })}`);
    await waitFor('the join', () => msgs.some((m) => typeof m === 'string' && m.startsWith('40{"sid"')));
    ws._socket.pause();  // reads nothing from now on, so answers no heartbeat either
    await waitFor('the stalled client to be dropped', () => /closed ping timeout/.test(velmora.output()), 5000);
    for (let i = 0; i < 3; ++i) {
      healthy.emit('chat', `still ${i}`);
      assert.deepEqual(await once(healthy, 'reply'), [`still ${i}`].map((m) => 'have ' + m));
    }
    assert.equal(healthy.connected, true);
    ws.terminate();
  } finally {
    healthy.close();
  }
});

test('chat and disconnect are logged', async () => {
  const s = connect({ transports: ['websocket'], auth: { username: API_USER, password: API_PASSWORD } });
  await once(s, 'connect');
  s.emit('chat', 'log me');
  await once(s, 'reply');
  s.close();
  await waitFor('the log lines', () => /chat: log me/.test(velmora.output()) && /closed client namespace disconnect/.test(velmora.output()));
});

// Last: its ten wrong sign-ins block this address, as they would block a guesser.
test('refused without a valid account, and nothing is received; then the address is blocked', async () => {
  const cases = [
    { name: 'no credentials' },
    { name: 'wrong password in auth', auth: { username: API_USER, password: 'nope' } },
    { name: 'user only in auth', auth: { username: API_USER } },
    { name: 'password of a number', auth: { username: API_USER, password: 123 } },
    { name: 'wrong Authorization header', extraHeaders: { Authorization: basic(API_USER, 'nope') } },
    { name: 'Authorization not Basic', extraHeaders: { Authorization: `Bearer ${API_PASSWORD}` } },
  ];
  for (const c of cases) {
    for (const transports of [['websocket'], ['polling']]) {
      const s = connect(Object.assign({ transports }, c));
      const received = [];
      s.onAny((e) => received.push(e));
      try {
        const [err] = await once(s, 'connect_error');
        assert.equal(err.message, 'Authorization Required', `${c.name} over ${transports}`);
        s.emit('chat', 'sneaky');
        await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(received, [], c.name);
      } finally {
        s.close();
      }
    }
  }
  // Ten failed sign-ins (a request without credentials is no attempt): further attempts
  // from this address are refused for a minute, the right password too.
  const s = connect({ transports: ['websocket'], auth: { username: API_USER, password: API_PASSWORD } });
  try {
    const [err] = await once(s, 'connect_error');
    assert.equal(err.message, 'Too Many Requests');
  } finally {
    s.close();
  }
});
