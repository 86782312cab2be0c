// A sample of the fan-out catalogue end to end: AMI events from the fake server reach a
// socket.io-client as the catalogue's records, with the do-not-disturb key in the real Redis.
'use strict';

const assert = require('assert');
const WebSocket = require('ws');
const { connectClient, redisGet, waitFor, withVelmora, USER, PASSWORD } = require('./fanout_harness');

// A bare WebSocket speaking Engine.IO 4 / Socket.IO 5 by hand, to see the bytes on the wire.
async function rawClient(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
  const frames = [];
  ws.on('message', (data) => {
    const text = data.toString();
    if (text === '2') ws.send('3');
    else frames.push(text);
  });
  await waitFor('the open packet', () => frames.some((f) => f.startsWith('0{')));
  ws.send('40' + JSON.stringify({ username: USER, password: PASSWORD }));
  await waitFor('the namespace join', () => frames.some((f) => f.startsWith('40{')));
  return { ws, frames };
}

function keys(obj) { return Object.keys(obj); }

withVelmora(async ({ fake, site }) => {
  const client = connectClient(site.webport);
  // Events in order: every push is awaited by its position among all received events. The
  // welcome can arrive in the same read as the connect reply, before the await below
  // resumes, so positions count from the very first event.
  let seen = 0;
  await client.connected;
  async function next(name) {
    await waitFor(name, () => client.received.length > seen);
    const got = client.received[seen++];
    assert.strictEqual(got.event, name, `expected ${name}, got ${got.event} ${JSON.stringify(got.args)}`);
    assert.strictEqual(got.args.length, 1);
    return got.args[0];
  }
  await next('CustomBridgeEvent');  // the welcome
  const raw = await rawClient(site.webport);

  await fake.event({
    Event: 'DialBegin', Privilege: 'call,all', Channel: 'PJSIP/1001-00000001', ChannelState: '4',
    ChannelStateDesc: 'Ring', CallerIDNum: '1001', CallerIDName: 'Tom & Jerry <tj>', ConnectedLineNum: '1002',
    ConnectedLineName: 'Desk', Language: 'en', AccountCode: '', Context: 'from-internal', Exten: '1002',
    Priority: '1', Uniqueid: '1.1', Linkedid: '1.1', DestChannel: 'PJSIP/1002-00000002',
    DestCallerIDNum: '1002', DestConnectedLineNum: '1001', DialString: '1002',
  });
  const dial = await next('DialBegin');
  assert.deepStrictEqual(keys(dial), ['event', 'channel', 'channelState', 'channelStateDesc', 'callerIDNum',
    'callerIDName', 'connectedLineNum', 'connectedLineName', 'accountCode', 'context', 'exten', 'priority',
    'uniqueid', 'linkedid', 'destChannel', 'destChannelState', 'destChannelStateDesc', 'destCallerIDNum',
    'destCallerIDName', 'destConnectedLineNum', 'destConnectedLineName', 'destLanguage', 'destAccountCode',
    'destContext', 'destExten', 'destPriority', 'destUniqueid', 'destLinkedid', 'dialString', 'forward']);
  assert.strictEqual(dial.callerIDNum, '1001');
  assert.strictEqual(dial.callerIDName, 'Tom & Jerry <tj>');
  assert.strictEqual(dial.destConnectedLineNum, '1001');

  await fake.event({ Event: 'UserEvent', Privilege: 'user,all', UserEvent: 'WakeUpStatus', Status: 'answered',
    ResTime: '0700', ConnectedLineName: 'Room 1001', ConnectedLineNum: '1001' });
  assert.deepStrictEqual(await next('WakeUpStatus'),
    { status: 'answered', resTime: '0700', connectedLineName: 'Room 1001', connectedLineNum: '1001' });

  await fake.event({ Event: 'UserEvent', UserEvent: 'SetDND', Context: 'default', Exten: '7302', DNDStatus: '1' });
  assert.deepStrictEqual(await next('SetDND'),
    { context: 'default', exten: '7302', event: 'SetDND', dndStatus: '1' });
  assert.strictEqual(redisGet('extension-dnd-7302'), 'yes');
  await fake.event({ Event: 'UserEvent', UserEvent: 'SetDND', Context: 'default', Exten: '7302', DNDStatus: '0' });
  assert.strictEqual((await next('SetDND')).dndStatus, '0');
  assert.strictEqual(redisGet('extension-dnd-7302'), '');

  // Nothing for a mailbox without an extension: the next push is the one after it.
  await fake.event({ Event: 'MessageWaiting', Mailbox: '1001', New: '1', Old: '0' });
  await fake.event({ Event: 'MessageWaiting', Mailbox: '1001@default', New: '2', Old: '0' });
  assert.deepStrictEqual(await next('MessageWaiting'),
    { event: 'MessageWaiting', extension: '1001', new: '2', old: '0', mainbox: '1001@default' });

  await fake.event({ Event: 'SuccessfulAuth', Privilege: 'security,all', AccountID: '1001',
    RemoteAddress: 'IPV4/UDP/192.168.1.23/5060' });
  assert.strictEqual((await next('SuccessfulAuth')).address, '192.168.1.23');
  await fake.event({ Event: 'SuccessfulAuth', AccountID: '1001', RemoteAddress: 'IPV6/UDP/fd00::1' });
  assert.strictEqual((await next('SuccessfulAuth')).address, 'IPV6/UDP/fd00::1');

  // A user event of another kind: the whole header map, "Event" still "UserEvent".
  await fake.event([['Event', 'UserEvent'], ['UserEvent', 'Paging'], ['Zone', 'lobby'], ['Zone', 'bar']]);
  assert.deepStrictEqual(await next('UserEvent'), { Event: 'UserEvent', UserEvent: 'Paging', Zone: 'lobby\nbar' });

  // On the wire, "<", ">" and "&" inside strings travel as \u escapes.
  await fake.event({ Event: 'Hangup', CallerIDNum: '1001', CallerIDName: 'Tom & Jerry <tj>', Cause: '16' });
  const hangup = await next('Hangup');
  assert.strictEqual(hangup.callerIDName, 'Tom & Jerry <tj>');
  assert.strictEqual(hangup.callerIDNumber, '1001');
  const frame = await waitFor('the raw Hangup', () => raw.frames.find((f) => f.startsWith('42["Hangup"')));
  assert.ok(frame.includes('"callerIDName":"Tom \\u0026 Jerry \\u003ctj\\u003e"'), frame);
  raw.ws.close();
  client.close();
});
