// The front-desk panel in Debian's headless chromium over HTTPS: "/" leads to the panel, the
// sign-in works, and the page's Socket.IO reaches velmora over wss on the same port. The
// browser trusts the test certificates through --ignore-certificate-errors-spki-list (their
// key hashes); anything else would fail the page. Started by tls_e2e.py:
//   node panel_tls.js URL USER PASSWORD SPKI_HASHES
// prints one JSON line of what it saw, exits 0; on a failure prints it and exits 1.
'use strict';
const path = require('path');

const REPO = path.resolve(__dirname, '..', '..', '..');
const puppeteer = require(path.join(REPO, 'tests/node/node_modules/puppeteer-core'));
const [base, user, pass, spki] = process.argv.slice(2);

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.PANEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--ignore-certificate-errors-spki-list=' + spki],
  });
  try {
    const page = await browser.newPage();
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    const sockets = [];
    cdp.on('Network.webSocketCreated', (e) => sockets.push(e.url.replace(/\?.*/, '')));
    const problems = [];
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    const response = await page.goto(base + '/', { waitUntil: 'load', timeout: 15000 });
    const seen = { url: page.url(), status: response.status(), secure: response.securityDetails() !== null,
      protocol: response.securityDetails() && response.securityDetails().protocol() };
    await page.type('#user', user);
    await page.type('#pass', pass);
    await page.click('#signin button[type=submit]');
    await page.waitForSelector('#conn[data-conn="on"]', { timeout: 10000 });
    seen.conn = 'on';
    seen.websockets = [...new Set(sockets)];
    seen.problems = problems;
    console.log(JSON.stringify(seen));
    await browser.close();
    process.exit(0);
  } catch (e) {
    console.log('FAIL ' + (e && e.stack || e));
    await browser.close();
    process.exit(1);
  }
})();
