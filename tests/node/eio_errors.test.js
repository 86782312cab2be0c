// The fixture's Engine.IO and Socket.IO wire behaviour under raw HTTP and WebSocket
// requests: handshake, error answers, batching, heartbeats, the upgrade, bad input.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startFixture, request, rawWs, pollingHandshake, waitFor } = require('./sio_helpers');

let fx;
before(async () => { fx = await startFixture(); });
after(() => fx.stop());

const RS = '\x1e';
const withoutSid = (s) => s.replace(/"sid":"[^"]+"/g, '"sid":"X"');

test('handshake over polling and over WebSocket', async () => {
  const res = await request(fx.port, 'GET', '/socket.io/?EIO=4&transport=polling');
  assert.equal(res.status, 200);
  assert.equal(res.type, 'text/plain; charset=UTF-8');
  assert.equal(withoutSid(res.body),
    '0{"sid":"X","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000}');
  assert.match(JSON.parse(res.body.slice(1)).sid, /^[A-Za-z0-9_-]{20}$/);

  const { ws, msgs } = await rawWs(fx.port, '/socket.io/?EIO=4&transport=websocket');
  await waitFor('the open packet', () => msgs.length >= 1);
  assert.equal(withoutSid(msgs[0]),
    '0{"sid":"X","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000}');
  ws.close();
});

test('refused requests get HTTP 400 with the protocol error', async () => {
  const { url } = await pollingHandshake(fx.port);
  const cases = [
    ['GET', '/socket.io/', 0, 'Transport unknown'],
    ['GET', '/socket.io/?EIO=4&transport=carrier-pigeon', 0, 'Transport unknown'],
    ['GET', '/socket.io/?EIO=3&transport=polling', 5, 'Unsupported protocol version'],
    ['GET', '/socket.io/?transport=polling', 5, 'Unsupported protocol version'],
    ['GET', '/socket.io/?EIO=4&transport=polling&sid=unknown', 1, 'Session ID unknown'],
    ['POST', '/socket.io/?EIO=4&transport=polling', 2, 'Bad handshake method'],
    ['GET', '/socket.io/?EIO=4&transport=websocket', 3, 'Bad request'],
    ['GET', url.replace('transport=polling', 'transport=websocket'), 3, 'Bad request'],
    ['GET', '/engine.io/?EIO=4&transport=polling&sid=unknown', 1, 'Session ID unknown'],
  ];
  for (const [method, path, code, message] of cases) {
    const res = await request(fx.port, method, path, method === 'POST' ? '40' : undefined);
    assert.equal(res.status, 400, path);
    assert.equal(res.type, 'application/json', path);
    assert.deepEqual(JSON.parse(res.body), { code, message }, path);
  }
  for (const [path, code] of [['/socket.io/?EIO=4&transport=websocket&sid=unknown', 1],
    ['/socket.io/?EIO=3&transport=websocket', 5], ['/socket.io/?EIO=4&transport=polling', 3]]) {
    const res = await rawWs(fx.port, path);
    assert.equal(res.status, 400, path);
    assert.equal(JSON.parse(res.body).code, code, path);
  }
});

test('polling: POST answers ok, packets are batched with the record separator, binary as base64', async () => {
  const { url } = await pollingHandshake(fx.port);
  await request(fx.port, 'POST', url, '40');
  const post = await request(fx.port, 'POST', url, `42["message","a"]${RS}451-["message",{"_placeholder":true,"num":0}]${RS}bAQID`);
  assert.deepEqual([post.status, post.type, post.body], [200, 'text/html', 'ok']);
  const got = await request(fx.port, 'GET', url);
  assert.equal(withoutSid(got.body), ['40{"sid":"X"}', '42["auth",{}]', '42["message-back","a"]',
    '451-["message-back",{"_placeholder":true,"num":0}]', 'bAQID'].join(RS));
});

test('polling: a held GET is answered when data comes, a second GET closes the session', async () => {
  const { url } = await pollingHandshake(fx.port);
  await request(fx.port, 'POST', url, '40');
  await request(fx.port, 'GET', url);
  const answered = request(fx.port, 'GET', url);
  await new Promise((r) => setTimeout(r, 50));
  await request(fx.port, 'POST', url, '42["message","late"]');
  assert.equal((await answered).body, '42["message-back","late"]');
  const held = request(fx.port, 'GET', url);
  await new Promise((r) => setTimeout(r, 50));
  const second = await request(fx.port, 'GET', url);
  assert.equal(second.status, 400);
  assert.equal((await held).body, '1');
  assert.equal(JSON.parse((await request(fx.port, 'GET', url)).body).code, 1);
});

test('a client that does not answer pings is closed after pingInterval + pingTimeout', async () => {
  const { url } = await pollingHandshake(fx.port);
  await request(fx.port, 'POST', url, '40');
  await request(fx.port, 'GET', url);
  const started = Date.now();
  assert.equal((await request(fx.port, 'GET', url)).body, '2');
  assert.equal((await request(fx.port, 'GET', url)).body, '1');
  const waited = Date.now() - started;
  assert.ok(waited >= 400 && waited < 1500, `closed after ${waited} ms`);
  assert.equal(JSON.parse((await request(fx.port, 'GET', url)).body).code, 1);
});

test('upgrade: 2probe/3probe, the held GET released with a noop, then polling refused and a second WebSocket closed', async () => {
  const { url, open } = await pollingHandshake(fx.port);
  await request(fx.port, 'POST', url, '40');
  await request(fx.port, 'GET', url);
  const held = request(fx.port, 'GET', url);
  const wsPath = `/socket.io/?EIO=4&transport=websocket&sid=${open.sid}`;
  const { ws, msgs } = await rawWs(fx.port, wsPath);
  ws.send('2probe');
  await waitFor('3probe', () => msgs.includes('3probe'));
  assert.equal((await held).body, '6');
  ws.send('5');
  ws.send('42["message","over ws"]');
  await waitFor('the echo over WebSocket', () => msgs.includes('42["message-back","over ws"]'));
  const refused = await request(fx.port, 'GET', url);
  assert.deepEqual([refused.status, JSON.parse(refused.body).code], [400, 3]);
  const second = await rawWs(fx.port, wsPath);
  assert.ok(second.ws, 'the handshake itself succeeds');
  await second.ws.closed;
  ws.send('42["message","still"]');
  await waitFor('the first WebSocket still served', () => msgs.includes('42["message-back","still"]'));
  ws.close();
});

test('malformed packets close the connection', async () => {
  const cases = [
    ['Engine.IO packet type', ['9']],
    ['Socket.IO packet type', ['40', '49']],
    ['bad JSON', ['40', '42["message"']],
    ['event payload not an array', ['40', '42{"a":1}']],
    ['event without a name', ['40', '42[]']],
    ['packet for a namespace not joined', ['42/custom,["message"]']],
    ['binary data out of sequence', ['40', Buffer.from([1])]],
    ['text where an attachment was due', ['40', '451-["message",{"_placeholder":true,"num":0}]', '42["message"]']],
    ['placeholder out of range', ['40', '451-["message",{"_placeholder":true,"num":5}]', Buffer.from([1])]],
    ['ping from the client', ['2']],
  ];
  for (const [name, frames] of cases) {
    const { ws } = await rawWs(fx.port, '/socket.io/?EIO=4&transport=websocket');
    for (const f of frames) ws.send(f);
    const timer = setTimeout(() => assert.fail(`${name}: still open`), 3000);
    await ws.closed;
    clearTimeout(timer);
  }
  // Over polling the same rule holds: the session is gone afterwards.
  const { url } = await pollingHandshake(fx.port);
  await request(fx.port, 'POST', url, '40');
  await request(fx.port, 'POST', url, '42["message"');
  await waitFor('the session to end', async () => (await request(fx.port, 'GET', url)).body.endsWith('1'));
});

test('payloads beyond maxPayload are refused and end the session', async () => {
  const { url } = await pollingHandshake(fx.port);
  const res = await request(fx.port, 'POST', url, '4' + 'x'.repeat(1000001));
  assert.equal(res.status, 413);
  assert.equal(JSON.parse((await request(fx.port, 'GET', url)).body).code, 1);

  const { ws } = await rawWs(fx.port, '/engine.io/?EIO=4&transport=websocket');
  ws.send('4' + 'x'.repeat(1000001));
  await ws.closed;
});

test('DISCONNECT of one namespace keeps the connection and the other namespace', async () => {
  const { ws, msgs } = await rawWs(fx.port, '/socket.io/?EIO=4&transport=websocket');
  ws.send('40');
  ws.send('40/custom,');
  await waitFor('both joins', () => msgs.filter((m) => /^40/.test(m)).length === 2);
  ws.send('41/custom,');
  ws.send('42["message","root"]');
  ws.send('42/custom,3["message-with-ack","late"]');
  // A packet for the namespace just left is a protocol error, like any other.
  await ws.closed;
  assert.ok(msgs.includes('42["message-back","root"]'));
});
