// Bridge snapshots end to end: the fake AMI server plays a bridge's life, velmora tracks it
// and every socket.io-client receives the whole table as "CustomBridgeEvent" after each
// change, a client joining mid-call gets the current table first, and a reconnection to
// Asterisk empties the table.
'use strict';

const assert = require('assert');
const { connectClient, waitFor, withVelmora } = require('./fanout_harness');

function bridgeEvent(kind, id, channel, extra = {}) {
  const h = [['Event', kind], ['Privilege', 'call,all'], ['BridgeUniqueid', id], ['BridgeType', 'basic'],
    ['BridgeTechnology', 'simple_bridge'], ['BridgeCreator', '<unknown>'], ['BridgeName', '<unknown>'],
    ['BridgeNumChannels', kind === 'BridgeEnter' ? '1' : '0']];
  if (channel) {
    const n = channel.slice(6, 10);
    h.push(['Channel', channel], ['ChannelState', '6'], ['ChannelStateDesc', 'Up'], ['CallerIDNum', n],
      ['CallerIDName', `Room ${n} <&>`], ['ConnectedLineNum', '2000'], ['ConnectedLineName', 'Desk'],
      ['Language', 'en'], ['AccountCode', ''], ['Context', 'macro-stdexten'], ['Exten', n], ['Priority', '1'],
      ['Uniqueid', `u-${n}`], ['Linkedid', 'l-1']);
  }
  for (const [k, v] of Object.entries(extra)) {
    const at = h.findIndex(([name]) => name === k);
    if (at >= 0) h[at][1] = v; else h.push([k, v]);
  }
  return h;
}

// A channel's record as clients see it: these keys, in this order, no bridge id.
function record(channel) {
  const n = channel.slice(6, 10);
  return {
    event: 'BridgeEnter', channel, channelState: '6', channelStateDesc: 'Up', callerIDNumber: n,
    callerIDName: `Room ${n} <&>`, callerConnectedLineNumber: '', callerConnectedLineName: '',
    bridgeType: 'basic', bridgeNumberChannels: '1', uniqueid: `u-${n}`,
  };
}

// Compares key order as well as values.
function same(got, want, what) {
  assert.strictEqual(JSON.stringify(got), JSON.stringify(want), what);
}

withVelmora(async ({ fake, velmora, site }) => {
  const a = 'PJSIP/1001-00000001';
  const b = 'PJSIP/1002-00000002';
  const panel = connectClient(site.webport);
  await panel.connected;
  same((await panel.nth('CustomBridgeEvent', 1)).args, [{}], 'welcome snapshot of an empty table');

  await fake.event(bridgeEvent('BridgeCreate', 'X'));
  await fake.event(bridgeEvent('BridgeEnter', 'X', a));
  await fake.event(bridgeEvent('BridgeEnter', 'X', b));
  await fake.event(bridgeEvent('BridgeLeave', 'X', a));
  await fake.event(bridgeEvent('BridgeLeave', 'X', b));
  await fake.event(bridgeEvent('BridgeDestroy', 'X'));
  const want = [
    { X: [record(a)] },
    { X: [record(a), record(b)] },
    { X: [record(b)] },
    { X: [] },
    {},
  ];
  for (let i = 0; i < want.length; i++) {
    const got = await panel.nth('CustomBridgeEvent', i + 2);
    same(got.args, [want[i]], `snapshot ${i + 1}`);
  }

  // Ignored: another bridge type, a conference channel; then a bridge for the mid-call join.
  await fake.event(bridgeEvent('BridgeCreate', 'H', '', { BridgeType: 'holding' }));
  await fake.event(bridgeEvent('BridgeEnter', 'H', a, { BridgeType: 'holding' }));
  await fake.event(bridgeEvent('BridgeCreate', 'Y'));
  await fake.event(bridgeEvent('BridgeEnter', 'Y', a, { CallerIDName: 'conference' }));
  await fake.event(bridgeEvent('BridgeEnter', 'Y', b));
  same((await panel.nth('CustomBridgeEvent', 7)).args, [{ Y: [record(b)] }], 'after ignored events');

  const late = connectClient(site.webport, { transports: ['polling', 'websocket'] });
  await late.connected;
  same((await late.nth('CustomBridgeEvent', 1)).args, [{ Y: [record(b)] }], 'mid-call welcome');

  // Asterisk goes away and comes back: the table starts empty, bridges that already existed
  // are unknown (their events change nothing but are still pushed).
  await fake.must({ cmd: 'drop' });
  assert.ok((await fake.wait('logins', 2, 30)).ok, 'velmora logged in again');
  // The table is emptied on velmora's login thread, before it logs the callback line; events
  // of the new session may be handled before that, so the test waits for the line.
  await waitFor('the second login handled',
    () => (velmora.output().match(/ami callback function/g) || []).length >= 2);
  await fake.event(bridgeEvent('BridgeLeave', 'Y', b));
  same((await panel.nth('CustomBridgeEvent', 8)).args, [{}], 'after the reconnection');
  same((await late.nth('CustomBridgeEvent', 2)).args, [{}], 'the second client too');
  assert.match(velmora.output(), /BridgeLeave remove failure id: Y on load/);

  assert.strictEqual(panel.count('CustomBridgeEvent'), 8, 'no extra pushes');
  panel.close();
  late.close();
});
