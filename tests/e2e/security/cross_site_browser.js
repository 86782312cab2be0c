// A front-desk browser that has signed in to velmora, then opens another site's page which
// posts forms to velmora. Headless Debian chromium through puppeteer-core; environment:
// TARGET (velmora's origin), USER_NAME, USER_PASS, PAGE (the other site's page), CHROMIUM.
// Exits 0 once the page has had its time; what velmora did is read from its log.
'use strict';
const path = require('path');

const REPO = path.resolve(__dirname, '..', '..', '..');
const puppeteer = require(path.join(REPO, 'tests/node/node_modules/puppeteer-core'));

(async () => {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check'],
  });
  try {
    const page = await browser.newPage();
    // The sign-in prompt answered once: the browser keeps the credentials for the origin.
    await page.authenticate({ username: process.env.USER_NAME, password: process.env.USER_PASS });
    const signedIn = await page.goto(process.env.TARGET + '/pbx/status', { waitUntil: 'load' });
    if (signedIn.status() !== 200) throw new Error('sign-in: ' + signedIn.status());
    await page.authenticate(null);
    await page.goto(process.env.PAGE, { waitUntil: 'load' });
    await new Promise((r) => setTimeout(r, 2000));
    console.log(JSON.stringify({ ok: true }));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
