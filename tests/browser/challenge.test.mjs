// The shipped example site end to end in Debian's headless Chromium: a visitor
// sent to the gate sees the localised challenge page, solves the widget, gets
// the human cookie for the registrable domain of the site and is sent back to
// the page they asked for.
//
// Everything stays on loopback. The gate (build/captcha on site/, under the
// prefix "gate"), the verification stub and the "origin" site run here; the
// browser reaches the gate as gate.example.com and the origin as
// shop.example.com, both mapped to 127.0.0.1, so that the cookie's Domain
// (example.com) is one a real browser accepts and sends to the origin. Google's
// widget script is answered with a small stand-in; every other request that
// does not go to loopback is blocked and counted.
//
// UPDATE_SCREENSHOT=1 rewrites docs/challenge-page.png from the English page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.CAPTCHA_BUILD_DIR || path.join(repo, 'build');
const outDir = path.join(buildDir, 'browser-test');

const SITE_KEY = 'browser-test-site-key';
const SECRET = 'browser test secret &=+';
const CHECKSUM_SECRET = 'browser-checksum-secret';
const TTL_SECONDS = 300;
// Not a real widget token: its "+", "/", "=" and blank must survive the form
// encoding on the way to the verification service.
const TOKEN = 'stand-in_token-03AF+/= x';

const GATE_HOST = 'gate.example.com';
const SHOP_HOST = 'shop.example.com';
const WIDGET_SCRIPT = 'https://www.google.com/recaptcha/api.js';

// German texts of site/locales/de.all.json that the cases look for.
const de = Object.fromEntries(
  JSON.parse(fs.readFileSync(path.join(repo, 'site/locales/de.all.json'), 'utf8')).map((m) => [m.id, m.translation]),
);

// The stand-in for Google's widget script: a button in each .g-recaptcha
// element (the size of the real widget) that calls the page's callback with
// the token, and grecaptcha.reset, which counts its calls.
const STAND_IN = `(function () {
  window.__standInResets = 0;
  window.grecaptcha = {
    reset: function () { window.__standInResets += 1; },
    ready: function (fn) { fn(); }
  };
  document.querySelectorAll('.g-recaptcha').forEach(function (el) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'stand-in-widget';
    button.dataset.sitekey = el.dataset.sitekey || '';
    button.textContent = "I'm not a robot";
    button.style.cssText = 'width:304px;height:78px;display:flex;align-items:center;gap:12px;' +
      'padding:0 12px;border:1px solid #d3d3d3;border-radius:3px;background:#f9f9f9;color:#222;' +
      'font:14px Roboto,Arial,sans-serif;box-shadow:0 0 4px 1px rgba(0,0,0,.08);cursor:pointer';
    var box = document.createElement('span');
    box.style.cssText = 'width:24px;height:24px;border:2px solid #c1c1c1;border-radius:2px;background:#fff';
    button.prepend(box);
    button.addEventListener('click', function () {
      window[el.dataset.callback](${JSON.stringify(TOKEN)});
    });
    el.appendChild(button);
  });
})();`;

// A loopback HTTP server; `handle` gets the request and its whole body.
async function serve(handle) {
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    handle(req, Buffer.concat(chunks).toString('utf8'), res);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

// The verification stub: records each request and answers `verify.answer`.
const verify = { answer: '{"success":true}', requests: [] };
// The origin site: records each request with its Cookie header.
const origin = { requests: [] };

let verifyServer;
let originServer;
let service;
let serviceLog = '';
let gatePort;
let originPort;
let browser;

// Starts build/captcha on a port of its own choosing and resolves with that
// port once it logs that it is serving.
function startService(verifyPort) {
  const env = { ...process.env, RECAPTCHA_SECRET: SECRET };
  for (const name of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  env.RECAPTCHA_VERIFY_URL = `http://127.0.0.1:${verifyPort}/recaptcha/api/siteverify`;
  service = spawn(
    path.join(buildDir, 'captcha'),
    ['-base-dir', path.join(repo, 'site'), '-listen', '127.0.0.1', '-port', '', '-url-prefix', 'gate',
      '-recaptcha-key', SITE_KEY, '-checksum-secret', CHECKSUM_SECRET, '-human-ttl', `${TTL_SECONDS}s`],
    { env, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`captcha did not start within 10 s:\n${serviceLog}`)), 10_000);
    service.stderr.setEncoding('utf8');
    service.stderr.on('data', (text) => {
      serviceLog += text;
      const m = /Listening and serving HTTP on 127\.0\.0\.1:(\d+)/.exec(serviceLog);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    service.on('error', (e) => reject(e));
    service.on('exit', (code) => reject(new Error(`captcha exited with ${code}:\n${serviceLog}`)));
  });
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  verifyServer = await serve((req, body, res) => {
    verify.requests.push({ method: req.method, url: req.url, type: req.headers['content-type'], body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(verify.answer);
  });
  originServer = await serve((req, body, res) => {
    origin.requests.push({ host: req.headers.host, url: req.url, cookie: req.headers.cookie || '' });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><html lang="en"><head><title>Cart</title></head><body><h1>Cart</h1></body></html>');
  });
  originPort = originServer.address().port;
  gatePort = await startService(verifyServer.address().port);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // playwright-core gives every launch a new empty user data directory.
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${GATE_HOST} 127.0.0.1, MAP ${SHOP_HOST} 127.0.0.1, MAP * ~NOTFOUND`,
    ],
  });
});

after(async () => {
  await browser?.close();
  if (service && service.exitCode === null) {
    const exited = once(service, 'exit');
    service.kill('SIGTERM');
    const timer = setTimeout(() => service.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  }
  fs.writeFileSync(path.join(outDir, 'captcha.stderr'), serviceLog);
  verifyServer?.close();
  originServer?.close();
});

const gateURL = (r) => `http://${GATE_HOST}:${gatePort}/gate/?r=${encodeURIComponent(r)}`;
const shopURL = () => `http://${SHOP_HOST}:${originPort}/cart?item=7`;
const loopbackHosts = () => new Set(['127.0.0.1', GATE_HOST, SHOP_HOST]);

// A fresh browser context (no cookies) for one visitor. It answers the widget
// script with the stand-in, lets loopback through, blocks and records the rest,
// and records every text the page's status line shows and every dialog.
async function visitor(language, viewport = { width: 1024, height: 720 }) {
  const context = await browser.newContext({
    locale: language,
    extraHTTPHeaders: { 'Accept-Language': language },
    viewport,
    colorScheme: 'light',
  });
  const seen = { blocked: [], widget: [], status: [], dialogs: [] };
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.href.startsWith(WIDGET_SCRIPT)) {
      seen.widget.push(url);
      return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: STAND_IN });
    }
    if ((url.protocol === 'http:' || url.protocol === 'https:') && loopbackHosts().has(url.hostname)) {
      return route.continue();
    }
    seen.blocked.push(url.href);
    return route.abort('blockedbyclient');
  });
  await context.exposeFunction('__statusSeen', (text) => seen.status.push(text));
  await context.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const status = document.getElementById('status');
      if (!status) return;
      new MutationObserver(() => window.__statusSeen(status.textContent)).observe(status, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
  });
  const page = await context.newPage();
  page.on('dialog', (dialog) => {
    seen.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  return { context, page, seen };
}

// Opens the gate for r and waits until the stand-in widget is on the page.
async function open(page, r) {
  const response = await page.goto(gateURL(r));
  assert.equal(response.status(), 200);
  await page.locator('.stand-in-widget').waitFor({ timeout: 10_000 });
}

// Clicks the stand-in widget and resolves with the answer of POST /gate/ok.
async function solve(page) {
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/gate/ok', { timeout: 10_000 });
  await page.locator('.stand-in-widget').click();
  return answer;
}

const statusText = (page) => page.locator('#status').textContent();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Longer than the page's countdown before it sends the visitor back.
const COUNTDOWN_MS = 3_500;

test('German visitor solves, gets the human cookie for the site and lands on r', async () => {
  const { context, page, seen } = await visitor('de');
  try {
    verify.answer = '{"success":true,"hostname":"gate.example.com"}';
    verify.requests = [];
    origin.requests = [];
    const r = shopURL();
    await open(page, r);

    assert.equal(await page.title(), de.index_title);
    assert.equal(await page.locator('h1').textContent(), de.index_title);
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    assert.match(await page.locator('.lead').textContent(), new RegExp(`${SHOP_HOST}`));
    // The first logo name contained in the website: shop.example.com gets example.
    const logo = page.locator('img.logo');
    assert.equal(await logo.getAttribute('src'), 'assets/logos/example.png');
    await page.waitForFunction(() => document.querySelector('img.logo').complete);
    assert.ok((await logo.evaluate((img) => img.naturalWidth)) > 0, 'the logo image loads');
    assert.ok(await logo.getAttribute('alt'), 'the logo has a text alternative');
    // The stylesheet is found under the prefix.
    assert.equal(await page.locator('main.card').evaluate((el) => getComputedStyle(el).maxWidth), '448px');
    // The widget script asked for in the visitor's language, with the site key.
    assert.equal(seen.widget.length, 1);
    assert.equal(seen.widget[0].searchParams.get('hl'), 'de');
    assert.equal(await page.locator('.g-recaptcha').getAttribute('data-sitekey'), SITE_KEY);

    const started = Date.now();
    const answer = await solve(page);
    const body = await answer.json();
    assert.equal(body.status, 'ok');
    assert.ok(Math.abs(Date.parse(body.expires) - (started + TTL_SECONDS * 1000)) < 5_000, body.expires);

    // The verification service got the widget's token and the secret, nothing else.
    assert.equal(verify.requests.length, 1);
    const sent = verify.requests[0];
    assert.equal(sent.method, 'POST');
    assert.equal(sent.url, '/recaptcha/api/siteverify');
    assert.equal(sent.type, 'application/x-www-form-urlencoded');
    assert.deepEqual([...new URLSearchParams(sent.body)], [['response', TOKEN], ['secret', SECRET]]);

    // The human cookie: checksum form over the secret, the visitor's address
    // (the browser connects from 127.0.0.1) and the expiry.
    const header = await answer.headerValue('set-cookie');
    const m = /^qvn=(\d+)\.([0-9a-f]{64}); Path=\/; Domain=example\.com; Max-Age=300$/.exec(header);
    assert.ok(m, `Set-Cookie: ${header}`);
    const expiry = Number(m[1]);
    assert.ok(Math.abs(expiry * 1000 - (started + TTL_SECONDS * 1000)) < 5_000, `expiry ${expiry}`);
    assert.equal(m[2], createHash('sha256').update(`${CHECKSUM_SECRET}|127.0.0.1|${expiry}`).digest('hex'));
    const jar = await context.cookies();
    assert.equal(jar.length, 1, JSON.stringify(jar));
    assert.equal(jar[0].name, 'qvn');
    assert.equal(jar[0].value, `${m[1]}.${m[2]}`);
    assert.equal(jar[0].domain, '.example.com');
    assert.equal(jar[0].path, '/');
    assert.ok(Math.abs(jar[0].expires * 1000 - (started + TTL_SECONDS * 1000)) < 5_000, `expires ${jar[0].expires}`);

    // After the countdown the browser is on r, and the origin got the cookie.
    await page.waitForURL(r, { timeout: 10_000 });
    assert.ok(Date.now() - started >= 2_500, 'the page counts down before it leaves');
    assert.equal(await page.locator('h1').textContent(), 'Cart');
    const landed = origin.requests.find((q) => q.url === '/cart?item=7');
    assert.ok(landed, JSON.stringify(origin.requests));
    assert.equal(landed.host, `${SHOP_HOST}:${originPort}`);
    assert.match(landed.cookie, new RegExp(`(^|; )qvn=${m[1]}\\.${m[2]}(;|$)`));

    // What the visitor read meanwhile: checking, then a countdown with the
    // right plural forms.
    const count = (n) => de.solved_redirect[n === 1 ? 'one' : 'other'].replace('{{.Count}}', String(n));
    assert.deepEqual(seen.status, [de.verifying, count(3), count(2), count(1)]);
    assert.deepEqual(seen.blocked, []);
    assert.deepEqual(seen.dialogs, []);
  } finally {
    await context.close();
  }
});

test('a failed verification shows the error, resets the widget, sets no cookie and stays', async () => {
  const { context, page, seen } = await visitor('de');
  try {
    verify.answer = '{"success":false,"error-codes":["invalid-input-response"]}';
    verify.requests = [];
    origin.requests = [];
    await open(page, shopURL());
    const gate = page.url();

    const answer = await solve(page);
    assert.deepEqual(await answer.json(), { message: 'recaptcha no success', status: 'error' });
    assert.equal(await answer.headerValue('set-cookie'), null);
    assert.equal(verify.requests.length, 1);

    await page.locator('#status.error').waitFor({ timeout: 5_000 });
    assert.equal(await statusText(page), de.err_no_success);
    assert.equal(await page.evaluate(() => window.__standInResets), 1);

    await sleep(COUNTDOWN_MS);
    assert.equal(page.url(), gate);
    assert.equal(await statusText(page), de.err_no_success);
    assert.deepEqual(await context.cookies(), []);
    assert.deepEqual(origin.requests, []);
    assert.deepEqual(seen.blocked, []);
  } finally {
    await context.close();
  }
});

test('r=javascript:... is never navigated to, even after a successful solve', async () => {
  const { context, page, seen } = await visitor('de');
  try {
    verify.answer = '{"success":true}';
    verify.requests = [];
    await open(page, 'javascript:alert(1)');
    const gate = page.url();
    // No host in r: the page asks without naming a site, and the default logo.
    assert.equal(await page.locator('.lead').textContent(), de.lead);
    assert.equal(await page.locator('img.logo').getAttribute('src'), 'assets/logos/quorvane.png');

    const answer = await solve(page);
    assert.equal((await answer.json()).status, 'ok');
    await page.locator('#status.ok').waitFor({ timeout: 5_000 });
    assert.equal(await statusText(page), de.solved_stay);

    await sleep(COUNTDOWN_MS);
    assert.equal(page.url(), gate);
    assert.equal(await statusText(page), de.solved_stay);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.blocked, []);
  } finally {
    await context.close();
  }
});

test('English page on desktop and phone: fits the screen, screenshot', async () => {
  const en = Object.fromEntries(
    JSON.parse(fs.readFileSync(path.join(repo, 'site/locales/en.all.json'), 'utf8')).map((m) => [m.id, m.translation]),
  );
  for (const viewport of [
    { width: 1024, height: 720 },
    { width: 375, height: 667 },
    { width: 320, height: 568 },
  ]) {
    const { context, page, seen } = await visitor('en', viewport);
    try {
      await open(page, 'https://shop.example.com/cart');
      await page.waitForFunction(() => document.querySelector('img.logo').complete);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      assert.equal(await page.title(), en.index_title);
      const size = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
      }));
      assert.ok(size.scroll <= size.client, `${viewport.width} px wide: horizontal scrolling (${size.scroll} > ${size.client})`);
      // The widget stays inside the card.
      const card = await page.locator('main.card').boundingBox();
      const widget = await page.locator('.stand-in-widget').boundingBox();
      assert.ok(widget.x >= card.x && widget.x + widget.width <= card.x + card.width + 0.5,
        `${viewport.width} px wide: widget ${JSON.stringify(widget)} outside card ${JSON.stringify(card)}`);
      assert.deepEqual(seen.blocked, []);

      const shot = await page.screenshot();
      fs.writeFileSync(path.join(outDir, `challenge-page-${viewport.width}x${viewport.height}.png`), shot);
      if (viewport.width === 1024 && process.env.UPDATE_SCREENSHOT === '1') {
        fs.mkdirSync(path.join(repo, 'docs'), { recursive: true });
        fs.writeFileSync(path.join(repo, 'docs', 'challenge-page.png'), shot);
      }
    } finally {
      await context.close();
    }
  }
});
