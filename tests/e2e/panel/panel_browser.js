// Drives the front-desk panel in Debian's chromium (headless, through puppeteer-core) against
// a running velmora whose AMI is the fake of tests/fakes/fake_ami. Started by panel_e2e.py
// with the environment below; prints one JSON line of results and exits 0, or prints the
// failure and exits 1. The screenshots go where PANEL_SHOTS says.
'use strict';
const net = require('net');
const path = require('path');

const REPO = path.resolve(__dirname, '..', '..', '..');
const puppeteer = require(path.join(REPO, 'tests/node/node_modules/puppeteer-core'));

const BASE = process.env.PANEL_URL;
const USER = process.env.PANEL_USER;
const PASS = process.env.PANEL_PASS;
const CONTROL = Number(process.env.PANEL_AMI_CONTROL);
const SHOTS = process.env.PANEL_SHOTS;
const ROOMS = Number(process.env.PANEL_ROOMS);

// One control connection to the fake AMI: one JSON line out, one back.
function control() {
  const sock = net.connect(CONTROL, '127.0.0.1');
  let buf = '';
  const waiting = [];
  sock.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      waiting.shift()(JSON.parse(line));
    }
  });
  return {
    send: (cmd) => new Promise((resolve, reject) => {
      waiting.push((r) => (r.ok ? resolve(r) : reject(new Error('fake AMI: ' + JSON.stringify(r)))));
      sock.write(JSON.stringify(cmd) + '\n');
    }),
    close: () => sock.end(),
  };
}

let stdinBuf = '';
function nextStdinLine() {
  return new Promise((resolve) => {
    const look = () => {
      const i = stdinBuf.indexOf('\n');
      if (i < 0) return false;
      stdinBuf = stdinBuf.slice(i + 1);
      process.stdin.removeListener('data', onData);
      process.stdin.pause();
      resolve();
      return true;
    };
    const onData = (d) => { stdinBuf += d; look(); };
    if (!look()) {
      process.stdin.on('data', onData);
      process.stdin.resume();
    }
  });
}

function step(what) {
  console.error(new Date().toISOString() + ' ' + what);
}

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

async function signIn(page, user, pass) {
  await page.$eval('#user', (e) => { e.value = ''; });
  await page.$eval('#pass', (e) => { e.value = ''; });
  await page.type('#user', user);
  await page.type('#pass', pass);
  await page.click('#signin button[type=submit]');
}

async function main() {
  const results = {};
  const ami = control();
  const browser = await puppeteer.launch({
    executablePath: process.env.PANEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check'],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    // The refused sign-in is logged by the browser as a failed resource (401): expected.
    page.on('console', (m) => {
      if (m.type() === 'error' && !/status of 401|ERR_CONNECTION_REFUSED|WebSocket connection/.test(m.text())) {
        problems.push('console: ' + m.text());
      }
    });
    await page.setViewport({ width: 1280, height: 900 });

    step('open /');
    // "/" leads to the panel.
    await page.goto(BASE + '/', { waitUntil: 'load' });
    results.landed = new URL(page.url()).pathname;
    check(results.landed === '/panel/', 'GET / lands on /panel/, not ' + results.landed);
    check(await page.evaluate(() => typeof io === 'function'), 'the Socket.IO client is loaded');

    step('wrong password');
    // A wrong password: an error, and nothing of the hotel.
    await signIn(page, USER, PASS + '-wrong');
    await page.waitForSelector('#signin-error:not([hidden])', { timeout: 5000 });
    results.wrongPassword = {
      error: await page.$eval('#signin-error', (e) => e.textContent),
      tiles: await page.$$eval('.tile', (t) => t.length),
      appHidden: await page.$eval('#app', (e) => e.hidden),
    };
    check(/wrong/i.test(results.wrongPassword.error), 'wrong password names the cause');
    check(results.wrongPassword.tiles === 0 && results.wrongPassword.appHidden, 'no data after a wrong password');

    step('sign in');
    // The right one: the hotel's rooms, and a live Socket.IO session.
    await signIn(page, USER, PASS);
    await page.waitForFunction((n) => document.querySelectorAll('.tile').length === n, { timeout: 10000 }, ROOMS);
    await page.waitForSelector('#conn[data-conn="on"]', { timeout: 10000 });
    results.rooms = await page.$$eval('.tile', (t) => t.map((e) => ({
      ext: e.dataset.ext, state: e.dataset.state, dnd: e.dataset.dnd, guest: e.querySelector('.guest').textContent,
      wake: e.querySelector('.wake').textContent,
    })));
    results.afterSignIn = {
      url: page.url(),
      storage: await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage, sessionStorage))),
      cookies: (await page.cookies()).length,
      password: await page.$eval('#pass', (e) => e.value),
    };

    step('live events');
    // Live: a ringing room and a DND switched on, each tile changed within a second.
    const before = await page.$eval('#room-1003', (e) => e.dataset.state);
    check(before !== 'ringing', 'room 1003 does not ring yet');
    const t0 = Date.now();
    await ami.send({ cmd: 'events', events: [
      { Event: 'ExtensionStatus', Exten: '1003', Context: 'ext-local', Hint: 'PJSIP/1003&Custom:DND1003,CustomPresence:1003',
        Status: '8', StatusText: 'Ringing' },
      { Event: 'UserEvent', UserEvent: 'SetDND', Context: 'ext-local', Exten: '1004', DNDStatus: '1' },
    ] });
    await Promise.all([
      page.waitForSelector('#room-1003[data-state="ringing"]', { timeout: 1000 }).then(() => { results.ringingMs = Date.now() - t0; }),
      page.waitForSelector('#room-1004[data-dnd="on"]', { timeout: 1000 }).then(() => { results.dndMs = Date.now() - t0; }),
    ]);
    results.ringingText = await page.$eval('#room-1003 .line', (e) => e.textContent);

    step('calls, parked, queue');
    // A call in a bridge, a parked call and a caller in a queue reach their lists.
    await ami.send({ cmd: 'events', events: [
      { Event: 'BridgeCreate', BridgeUniqueid: 'b-1', BridgeType: 'basic', BridgeTechnology: 'simple_bridge' },
      { Event: 'BridgeEnter', BridgeUniqueid: 'b-1', BridgeType: 'basic', Channel: 'PJSIP/1007-00000001',
        CallerIDNum: '1007', CallerIDName: 'Room 1007', Uniqueid: '1.1', BridgeNumChannels: '1' },
      { Event: 'BridgeEnter', BridgeUniqueid: 'b-1', BridgeType: 'basic', Channel: 'PJSIP/trunk-00000002',
        CallerIDNum: '+4930123456', CallerIDName: '', Uniqueid: '1.2', BridgeNumChannels: '2' },
      { Event: 'ParkedCall', ParkingSpace: '701', Parkinglot: 'default', ParkeeCallerIDNum: '+4940555',
        ParkeeCallerIDName: 'Taxi Central', ParkingDuration: '0', ParkeeUniqueid: '2.1' },
      { Event: 'QueueCallerJoin', Queue: 'reception', CallerIDNum: '+3312345', CallerIDName: 'M. Dupont',
        Position: '1', Count: '1', Uniqueid: '3.1', Channel: 'PJSIP/trunk-00000003' },
    ] });
    await page.waitForFunction(() => /1007/.test(document.querySelector('#calls').textContent) &&
      /\+4930123456/.test(document.querySelector('#calls').textContent), { timeout: 3000 });
    await page.waitForFunction(() => /701/.test(document.querySelector('#parked').textContent), { timeout: 3000 });
    await page.waitForFunction(() => /reception/.test(document.querySelector('#queue').textContent), { timeout: 3000 });

    step('call button');
    // The call button rings the desk first, then the room.
    await page.$eval('#desk', (e) => { e.value = ''; });
    await page.type('#desk', '1001');
    await page.click('#room-1006 button.call');
    await page.waitForFunction(() => /Calling room 1006 from 1001/.test(document.querySelector('#log').textContent),
      { timeout: 5000 });

    results.log = await page.$eval('#log', (e) => e.textContent);
    await page.screenshot({ path: path.join(SHOTS, 'panel.png'), fullPage: true });

    step('phone');
    // A phone-sized screen: nothing wider than the screen. (Switching puppeteer's isMobile
    // would reload the page, and with it sign the user out: the account lives in memory.)
    await page.setViewport({ width: 390, height: 844 });
    await page.waitForFunction(() => window.innerWidth === 390, { timeout: 2000 });
    check(await page.$$eval('.tile', (t) => t.length) === ROOMS, 'still signed in on the narrow screen');
    results.phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    await page.screenshot({ path: path.join(SHOTS, 'panel-phone.png') });
    check(results.phoneOverflow <= 0, 'no sideways scrolling on a phone (' + results.phoneOverflow + ' px too wide)');

    step('restart');
    // A lost connection: velmora is restarted (the room table changed meanwhile); the page
    // reconnects by itself and reads the state again.
    console.log(JSON.stringify({ restart: true }));
    await nextStdinLine();
    step('restarted; waiting for the reconnection');
    await page.waitForFunction(() => /reconnected, state reloaded/.test(document.querySelector('#log').textContent),
      { timeout: 20000 });
    step('reconnected');
    await page.waitForFunction(() => document.querySelector('#room-1011 .guest').textContent === 'Alan Turing',
      { timeout: 5000 });
    check(await page.$eval('#conn', (e) => e.dataset.conn) === 'on', 'live again');

    results.problems = problems;
    check(problems.length === 0, 'no script errors: ' + problems.join('; '));
  } finally {
    await browser.close();
    ami.close();
  }
  console.log(JSON.stringify(results));
  // Whatever handles are still open (stdin, the control socket) must not keep us alive.
  process.exit(0);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
