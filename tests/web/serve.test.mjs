// The page of `tnd serve` in a real browser: tndd, tnd-sim and tnd serve started here on free
// loopback ports, headless Chromium driven by puppeteer-core. Screenshots at a phone's and a
// desktop's width go to $TN_BUILD_DIR/serve-screenshots/.
//
//   TN_BUILD_DIR=build/release node --test tests/web/serve.test.mjs
//   CHROMIUM=/path/to/chromium overrides the browser found on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, accessSync, writeFileSync, constants } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';

const build = process.env.TN_BUILD_DIR;
const tools = build ? join(build, 'tools') : '';
const shots = build ? join(build, 'serve-screenshots') : '';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = join(folder, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

const chromium = findChromium();
const skip = !chromium && 'no chromium on PATH (nor in CHROMIUM): install the Debian package chromium (scripts/install-deps)';

const started = [];
let work, database, service, page, browser, serveUrl, servePort, token, serveProcess, serviceProcess;

// Starts a program of the build and resolves with the first line of its standard output that
// matches; its standard error is kept for the failure message.
function startProgram(name, args, pattern) {
  const child = spawn(join(tools, name), args, {
    env: { ...process.env, XDG_STATE_HOME: work, TN_CONFIG: '/nonexistent/tndd.plist', TND_CONFIG: '/nonexistent/tndd.plist' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.push(child);
  if (name === 'tnd') serveProcess = child;
  if (name === 'tndd') serviceProcess = child;
  let errors = '';
  child.stderr.on('data', (chunk) => { errors = (errors + chunk).slice(-4000); });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(name + ' printed no matching line in 30 s: ' + errors)), 30000);
    child.on('exit', (code) => reject(new Error(name + ' ended with ' + code + ': ' + errors)));
    if (!pattern) {
      clearTimeout(timer);
      return resolve(null);
    }
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
  });
}

function tnd(...args) {
  return execFileSync(join(tools, 'tnd'), ['--port', String(service), '--db', database, ...args], {
    env: { ...process.env, XDG_STATE_HOME: work },
    encoding: 'utf8',
    timeout: 60000,
  });
}

// One raw request, with headers a browser would never let a page set (Host among them).
function raw(method, path, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const request = httpRequest({ host: '127.0.0.1', port: servePort, method, path, headers }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Clicks a control once the page shows it. A live update may lay the page out again between finding
// the control and clicking it, so a control caught mid-layout is looked up and clicked again.
async function click(selector) {
  for (let attempt = 0; ; ++attempt) {
    await page.waitForSelector(selector, { visible: true });
    try {
      await page.click(selector);
      return;
    } catch (error) {
      if (attempt >= 20 || !/not clickable|detached|not an Element/.test(String(error.message)))
        throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

async function screenshot(name, width) {
  await page.setViewport({ width, height: 900 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, name + ' scrolls sideways by ' + overflow + ' px at ' + width + ' px');
  await page.screenshot({ path: join(shots, name + '-' + width + '.png'), fullPage: true });
}

before(async () => {
  if (skip) return;
  assert.ok(build, 'set TN_BUILD_DIR to the build folder');
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'tnd-serve-test-'));
  database = join(work, 'measurements.sqlite');
  const listening = await startProgram('tndd', ['--foreground', '--port', '0', '--log-level', '3'], /listening on [\d.]+:(\d+)/);
  service = Number(listening[1]);
  await startProgram('tnd-sim', ['--port', String(service), '--calibration-seconds', '0.5', '--unplug-seconds', '1.5']);
  const serving = await startProgram('tnd', ['--port', String(service), '--db', database, 'serve'],
    /^tnd serve: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/);
  [, serveUrl, servePort, token] = serving;
  servePort = Number(servePort);

  let puppeteer;
  try {
    ({ default: puppeteer } = await import('puppeteer-core'));
  } catch (error) {
    throw new Error('puppeteer-core is not installed in tests/web/node_modules: run scripts/install-deps (' + error.message + ')');
  }
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + join(work, 'chromium')];
  if (process.getuid?.() === 0) args.push('--no-sandbox'); // Chromium refuses to start as root with its sandbox
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
  page = await browser.newPage();
  page.setDefaultTimeout(30000); // room for a loaded 2-core machine under the sanitizers
});

after(async () => {
  await browser?.close().catch(() => {});
  for (const child of started.reverse()) {
    if (child.exitCode === null) child.kill('SIGTERM');
  }
  await Promise.all(started.map((child) => child.exitCode !== null ? null : new Promise((done) => child.on('exit', done))));
  if (work) rmSync(work, { recursive: true, force: true });
});

test('requests without the token, from another host name or from another site are refused', { skip }, async () => {
  const own = '127.0.0.1:' + servePort;
  const cases = [
    { what: 'the page without a token', method: 'GET', path: '/', headers: { Host: own }, status: 403 },
    { what: 'the state without a token', method: 'GET', path: '/api/state', headers: { Host: own }, status: 403 },
    { what: 'a wrong token', method: 'GET', path: '/api/state?token=' + '0'.repeat(64), headers: { Host: own }, status: 403 },
    { what: 'a token one digit short', method: 'GET', path: '/api/state?token=' + token.slice(1), headers: { Host: own }, status: 403 },
    { what: 'a rebound host name', method: 'GET', path: '/api/state?token=' + token, headers: { Host: 'attacker.example:' + servePort }, status: 421 },
    { what: 'another port in Host', method: 'GET', path: '/api/state?token=' + token, headers: { Host: '127.0.0.1:1' }, status: 421 },
    { what: 'a POST with the cookie but no token header', method: 'POST', path: '/api/measure',
      headers: { Host: own, Cookie: 'tnd_token_' + servePort + '=' + token, 'Content-Type': 'application/json' }, status: 403 },
    { what: 'a POST from another site', method: 'POST', path: '/api/measure',
      headers: { Host: own, Origin: 'http://attacker.example', 'X-Tnd-Token': token, 'Content-Type': 'application/json' }, status: 403 },
    { what: 'the right token', method: 'GET', path: '/api/state?token=' + token, headers: { Host: own }, status: 200 },
    { what: 'the token under localhost', method: 'GET', path: '/api/state?token=' + token, headers: { Host: 'localhost:' + servePort }, status: 200 },
  ];
  for (const c of cases) {
    const body = c.method === 'POST' ? JSON.stringify({ device: 'x' }) : '';
    const response = await raw(c.method, c.path, c.headers, body);
    assert.equal(response.status, c.status, c.what + ': ' + response.text);
    if (c.status !== 200) assert.doesNotMatch(response.text, /devices/, c.what + ' leaked the state');
  }
  const oversized = await raw('POST', '/api/measure', { Host: own, 'X-Tnd-Token': token, 'Content-Type': 'application/json' },
    JSON.stringify({ device: 'x'.repeat(64 * 1024) }));
  assert.equal(oversized.status, 413, 'a body beyond the bound is refused');
});

test('a second tnd serve on the same port fails instead of sharing it', { skip }, () => {
  assert.throws(() => tnd('serve', '--port', String(servePort)), (error) => {
    assert.equal(error.status, 1, error.stderr);
    assert.match(error.stderr, /port is taken/);
    return true;
  });
});

test('the device list shows the simulator and follows it, and the service, away and back', { skip }, async () => {
  await page.goto(serveUrl);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address once the cookie holds it');
  const cookies = await page.cookies();
  const cookie = cookies.find((c) => c.name === 'tnd_token_' + servePort);
  assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', 'the token cookie is HttpOnly and SameSite=Strict');
  await page.waitForSelector('#devices tbody tr[data-path]');
  const path = await page.$eval('#devices tbody tr[data-path]', (row) => row.dataset.path);
  assert.match(path, /sim/i);
  await page.waitForFunction(() => document.querySelector('#service').textContent.includes('connected'));
  await screenshot('devices', 1280);
  await screenshot('devices', 390);

  tnd('send', 'SimFault', 'fault=unplug');
  await page.waitForFunction(() => !document.querySelector('#devices tbody tr[data-path]'));
  await page.waitForSelector('#devices tbody tr[data-path]', { timeout: 30000 });

  // The service goes away and comes back on its port; the simulator and the page find it again.
  const stopped = new Promise((done) => serviceProcess.once('exit', done));
  serviceProcess.kill('SIGTERM');
  await stopped;
  await page.waitForFunction(() => document.querySelector('#service').textContent.includes('unreachable'));
  assert.equal(await page.$('#devices tbody tr[data-path]'), null, 'no device is shown while the service is away');
  await startProgram('tndd', ['--foreground', '--port', String(service), '--log-level', '3'], /listening on/);
  await page.waitForSelector('#devices tbody tr[data-path]', { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#service').textContent.includes('connected'));
});

test('measure shows the refusal, calibrate then measure the patch as tnd measure gives it, and history lists it', { skip }, async () => {
  tnd('set', 'patch', '13');
  await page.goto('http://127.0.0.1:' + servePort + '/');
  await page.waitForSelector('#devices tbody tr[data-path] a');
  // The keyboard reaches the device: focus its link and press Enter.
  await page.focus('#devices tbody tr[data-path] a');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  await page.waitForFunction(() => !document.querySelector('#calibrate').disabled);

  // Not calibrated yet: the instrument refuses, and the page says why.
  await click('#measure');
  await page.waitForFunction(() => !document.querySelector('#device-error').hidden);
  assert.match(await page.$eval('#device-error', (node) => node.textContent), /not calibrated/);
  assert.equal(await page.$eval('#progress', (node) => node.textContent), 'Failed.');

  await click('#calibrate');
  await page.waitForFunction(() => document.querySelector('#progress').textContent.startsWith('Calibrating'));
  await page.waitForFunction(() => document.querySelector('#progress').textContent === 'Calibrated.');
  await page.waitForFunction(() => document.querySelector('#fact-calibration')?.textContent === 'calibrated');
  await click('#measure');
  await page.waitForSelector('#lab[data-lab]');
  const shown = JSON.parse(await page.$eval('#lab', (node) => node.dataset.lab));
  const text = await page.$eval('#lab', (node) => node.textContent);
  const patch = await page.$eval('#values dd', (node) => node.textContent);
  assert.equal(await page.$eval('#device-error', (node) => node.hidden), true);
  await page.waitForFunction(() => {
    const image = document.querySelector('#spectrum');
    return !image.hidden && image.complete && image.naturalWidth > 0;
  });

  const line = tnd('measure', '--json').trim().split('\n')[0];
  const measured = JSON.parse(line);
  assert.equal(patch, measured.name, 'the page and tnd measured the same patch');
  const components = measured.colors.find((c) => c.space === 'Lab').values;
  assert.equal(components.length, 3);
  for (let i = 0; i < 3; i++) {
    assert.ok(Math.abs(shown[i] - Number(components[i])) <= 0.01, 'Lab ' + i + ': page ' + shown[i] + ', tnd ' + components[i]);
    assert.ok(text.includes(shown[i].toFixed(2)), 'the page writes ' + shown[i].toFixed(2));
  }
  await screenshot('device', 1280);
  await screenshot('device', 390);

  // A mode chosen on the page reaches the device, and its update comes back live.
  for (const mode of ['SingleEmission', 'SingleReflectance']) {
    await page.select('#mode', mode);
    await click('#set-mode');
    await page.waitForFunction((m) => document.querySelector('#fact-mode')?.textContent === m, {}, mode);
  }

  await page.goto('http://127.0.0.1:' + servePort + '/history');
  await page.waitForSelector('#history tbody tr');
  const rows = await page.$$eval('#history tbody td.lab', (cells) => cells.map((c) => c.textContent));
  assert.ok(rows.includes(shown.map((v) => v.toFixed(2)).join(' ')), 'history lists the measurement: ' + rows.join(' | '));
  const csv = await page.evaluate(async () => (await fetch(document.querySelector('#download-csv').href)).text());
  assert.match(csv.split('\n')[0], /^id,session,time/);
  await screenshot('history', 1280);
  await screenshot('history', 390);
});

test('the compare view colours each patch by the tolerance, and a session downloads as CGATS', { skip }, async () => {
  tnd('chart', '--patches', '3', '--session', 'measured');
  const measured = JSON.parse(tnd('history', '--session', 'measured', '--json'));
  assert.equal(measured.length, 3);
  // The reference: the same patches, the second 5 L* lighter, well beyond a tolerance of 2.
  // Its third name is markup, as a hostile file would carry: the page must show it as text.
  const hostile = '<img src=x onerror=document.body.dataset.pwned=1>';
  const rows = measured.map((m) => `${m.patch} "${m.patch === 3 ? hostile : m.patchName}" ` +
    `${m.Lab.L + (m.patch === 2 ? 5 : 0)} ${m.Lab.a} ${m.Lab.b}`);
  const reference = join(work, 'reference.cgats');
  writeFileSync(reference, ['CGATS.17', 'ORIGINATOR "serve test"', 'NUMBER_OF_FIELDS 5', 'BEGIN_DATA_FORMAT',
    'SAMPLE_ID SAMPLE_NAME LAB_L LAB_A LAB_B', 'END_DATA_FORMAT', 'NUMBER_OF_SETS 3', 'BEGIN_DATA', ...rows, 'END_DATA', ''].join('\n'));
  tnd('import', reference, '--name', 'reference');

  await page.goto('http://127.0.0.1:' + servePort + '/history');
  await page.waitForFunction(() => document.querySelectorAll('#compare-reference option').length >= 3);
  const ids = await page.$$eval('#compare-session option', (options) => options.map((o) => [o.value, o.textContent]));
  const idOf = (name) => ids.find(([, label]) => label.includes(name))[0];
  await page.select('#compare-session', idOf('measured'));
  await page.select('#compare-reference', idOf('reference'));
  await click('#compare button');
  await page.waitForSelector('#comparison tbody tr');
  const graded = await page.$$eval('#comparison tbody tr', (trs) => trs.map((tr) => tr.className));
  assert.deepEqual(graded, ['good', 'bad', 'good']);
  assert.match(await page.$eval('#compare-summary', (node) => node.textContent), /1 above the tolerance 2/);

  await page.select('#filter-session', idOf('reference'));
  await click('#filter button');
  await page.waitForFunction((text) => [...document.querySelectorAll('#history td')].some((td) => td.textContent.includes(text)), {}, hostile);
  assert.equal(await page.$('#history img'), null, 'a name from the store became markup');
  assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);

  await page.select('#filter-session', idOf('measured'));
  await click('#filter button');
  await page.waitForFunction(() => !document.querySelector('#download-cgats').hidden);
  const cgats = await page.evaluate(async () => (await fetch(document.querySelector('#download-cgats').href)).text());
  assert.match(cgats, /^CGATS/);
  assert.match(cgats, /NUMBER_OF_SETS\s+3/);
  await screenshot('compare', 1280);
  await screenshot('compare', 390);
});

test('live pages are bounded, and the rest of the server answers while the bound is reached', { skip }, async () => {
  const own = { Host: '127.0.0.1:' + servePort, Cookie: 'tnd_token_' + servePort + '=' + token };
  const open = [];
  let refused = null;
  try {
    for (let i = 0; i < 12 && !refused; i++) {
      const status = await new Promise((resolve, reject) => {
        const request = httpRequest({ host: '127.0.0.1', port: servePort, path: '/api/events', headers: own }, (response) => {
          if (response.statusCode === 200) open.push(request);
          else response.resume();
          resolve(response.statusCode);
        });
        request.on('error', reject);
        request.end();
      });
      if (status !== 200) refused = status;
    }
    assert.equal(refused, 503, 'a stream beyond the bound is refused');
    assert.ok(open.length <= 8, open.length + ' streams open at once');
    assert.equal((await raw('GET', '/api/state', own)).status, 200);
  } finally {
    for (const request of open) request.destroy();
  }
});

test('tnd serve stops cleanly on SIGTERM with a live page open', { skip }, async () => {
  await page.goto('http://127.0.0.1:' + servePort + '/');
  await page.waitForSelector('#devices tbody tr[data-path]');
  // Its stream is live again once the streams closed above have been noticed.
  await page.waitForFunction(() => document.body.dataset.live === 'yes', { timeout: 30000 });
  const ended = new Promise((done) => serveProcess.once('exit', (code, signal) => done({ code, signal })));
  serveProcess.kill('SIGTERM');
  const timer = new Promise((done) => setTimeout(() => done({ code: 'still running after 10 s' }), 10000));
  assert.deepEqual(await Promise.race([ended, timer]), { code: 0, signal: null });
});
