// The fixture's Engine.IO and Socket.IO wire behaviour under raw HTTP and WebSocket
// requests: handshake, error answers, batching, heartbeats, the upgrade, bad input, and
// hostile clients (request smuggling, ping floods, attachment hoarding, bad close codes).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startFixture, request, rawWs, pollingHandshake, waitFor, rawHttp, rawUpgrade, clientFrame, rss } =
  require('./sio_helpers');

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

test('polling: a close packet from the client ends the held GET with a noop, then the session', async () => {
  for (const prefix of ['/engine.io/', '/socket.io/']) {
    const { url } = await pollingHandshake(fx.port, prefix);
    const held = request(fx.port, 'GET', url);
    await new Promise((r) => setTimeout(r, 50));
    const post = await request(fx.port, 'POST', url, '1');
    assert.deepEqual([post.status, post.body], [200, 'ok'], prefix);
    assert.equal((await held).body, '6', prefix);
    const after = await request(fx.port, 'GET', url);
    assert.deepEqual([after.status, JSON.parse(after.body).code], [400, 1], prefix);
  }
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

const placeholders = (n) => Array.from({ length: n }, (_, i) => `,{"_placeholder":true,"num":${i}}`).join('');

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
    ['eleven attachments', ['40', `4511-["message"${placeholders(11)}]`]],
    ['attachments over 1 MB together', ['40', `452-["message"${placeholders(2)}]`, Buffer.alloc(600000), Buffer.alloc(400001)]],
    // Refused at the header: not one attachment is held for a namespace the client is not in.
    ['binary packet before joining', [`451-["message"${placeholders(1)}]`]],
    ['binary packet for a namespace not joined', ['40', `451-/custom,["message"${placeholders(1)}]`]],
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

test('ten attachments of 1 MB together are the most a packet may carry', async () => {
  const { ws, msgs } = await rawWs(fx.port, '/socket.io/?EIO=4&transport=websocket');
  ws.send('40');
  ws.send(`4510-["message"${placeholders(10)}]`);
  for (let i = 0; i < 10; ++i) ws.send(Buffer.alloc(100000, i));
  await waitFor('the echo', () => msgs.filter((m) => Buffer.isBuffer(m)).length === 10);
  assert.ok(msgs.some((m) => typeof m === 'string' && m.startsWith('4510-["message-back"')));
  ws.close();
});

test('requests with untrusted framing or over the limits get their status, then the close', async () => {
  const smuggled = 'GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n';
  const post = (te) => `POST /socket.io/?EIO=4&transport=polling&sid=x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ${te}\r\n\r\n`;
  const cases = [
    ['gzip', post('gzip') + smuggled, 400],
    ['xchunked', post('xchunked') + smuggled, 400],
    ['chunked, gzip', post('chunked, gzip') + smuggled, 400],
    ['gzip, chunked', post('gzip, chunked') + smuggled, 400],
    // Answered from the announced length, before any of the body.
    ['body far over the limit', 'POST /socket.io/?EIO=4&transport=polling&sid=x HTTP/1.1\r\nHost: x\r\n' +
      'Content-Length: 100000000\r\n\r\n', 413],
    ['not HTTP', 'HELLO THERE\r\n\r\n', 400],
    ['head over the limit', `GET /socket.io/ HTTP/1.1\r\nHost: x\r\nX-Pad: ${'p'.repeat(20000)}\r\n\r\n`, 431],
  ];
  for (const [name, bytes, status] of cases) {
    const got = await rawHttp(fx.port, bytes);
    assert.ok(got.startsWith(`HTTP/1.1 ${status} `), `${name}: ${got.slice(0, 80)}`);
    assert.equal(got.split('HTTP/1.1 ').length, 2, `${name}: exactly one answer`);
    assert.ok(!got.endsWith('<still open>'), `${name}: closed`);
  }
});

test('close codes: the client\'s own code is echoed, a reserved one answered with 1002', async () => {
  for (const [code, reply] of [[1000, 1000], [1001, 1001], [3000, 3000], [4999, 4999], [1016, 1002],
    [2999, 1002], [1005, 1002], [5000, 1002]]) {
    const { sock, rest } = await rawUpgrade(fx.port, '/engine.io/?EIO=4&transport=websocket');
    const parts = [rest];
    const closed = new Promise((r) => sock.on('close', r));
    sock.on('data', (d) => parts.push(d));
    sock.on('error', () => {});
    sock.resume();
    sock.write(clientFrame(0x8, Buffer.from([code >> 8, code & 255])));
    const timer = setTimeout(() => sock.destroy(), 3000);
    await closed;
    clearTimeout(timer);
    const all = Buffer.concat(parts);
    assert.deepEqual([...all.subarray(all.length - 4)], [0x88, 2, reply >> 8, reply & 255], String(code));
  }
});

test('a WebSocket client that floods pings and never reads is closed, with memory bounded', async () => {
  const before = rss(fx.pid);
  const { sock } = await rawUpgrade(fx.port, '/engine.io/?EIO=4&transport=websocket');
  let closed = false;
  const gone = new Promise((r) => sock.on('close', () => { closed = true; r(); }));
  sock.on('error', () => {});
  const ping = clientFrame(0x9, Buffer.alloc(125, 0x70));
  // About 1 MB of pings, and an Engine.IO pong sent blind: the heartbeat alone must not be
  // what ends the connection.
  const chunk = Buffer.concat([...Array(8000).fill(ping), clientFrame(0x1, Buffer.from('3'))]);
  let sent = 0;
  while (!closed && sent < 128 * 1024 * 1024) {
    sent += chunk.length;
    if (!sock.write(chunk)) await Promise.race([new Promise((r) => sock.once('drain', r)), gone]);
  }
  assert.ok(closed, `still open after ${sent >> 20} MB of pings`);
  assert.ok(sent < 64 * 1024 * 1024, `closed only after ${sent >> 20} MB of pings`);
  const grew = rss(fx.pid) - before;
  // AddressSanitizer keeps freed memory in quarantine and adds its own: its figures say
  // nothing about the server's bound.
  const bound = (process.env.ASAN_OPTIONS ? 160 : 48) * 1024 * 1024;
  assert.ok(grew < bound, `the server grew by ${grew >> 20} MB`);
  // A well-behaved client is served as before.
  const { url } = await pollingHandshake(fx.port);
  assert.equal((await request(fx.port, 'POST', url, '40')).status, 200);
});
