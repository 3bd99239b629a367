#!/usr/bin/env node
// Drives the window page in the system's Chromium and saves a screenshot of
// every page.
//
// Two ways to run it:
//
//   node static_page.mjs --page-dir DIR --out SHOTS
//   node static_page.mjs --render-demo PATH/web_render_demo --out SHOTS
//       The page as web_render_demo wrote it (index.html, app.css, app.js) is
//       served from a small server on 127.0.0.1 with the window's own
//       headers and policy, and the service's JSON replies are substituted
//       inside the browser. Several scenarios run: a healthy set-up, a device
//       where every seam operation is missing (501), and odd replies. Each
//       checks the texts the user sees and the requests the page sends.
//
//   node static_page.mjs --url http://127.0.0.1:PORT/launch?t=TICKET --out SHOTS
//       A real `brelt serve`: nothing is substituted; the page must load
//       without script errors or policy violations, and every page is shown
//       and photographed.
//
// playwright-core is imported from this folder's node_modules, or from the
// module named by PLAYWRIGHT_CORE (a path to its index.mjs).
//
// The closing line is "N passed, N failed"; the exit code is 1 when anything
// failed, 77 when the checks cannot run here (see skipReason).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];
export const WINDOW_CSP = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
export const PAGES = ['home', 'server', 'key', 'rules', 'hotel', 'diag'];
export const TOKEN = '5f0c6a1d9e3b47c2a8d4e6f1b3c5d7e9a1b2c3d4e5f60718293a4b5c6d7e8f90';

// Why the browser checks cannot run here (empty when they can): the exit
// code 77 then tells ctest they were skipped.
export const SKIP_CODE = 77;
export function skipReason() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const local = path.join(here, 'node_modules', 'playwright-core', 'package.json');
  if (!process.env.PLAYWRIGHT_CORE && !fs.existsSync(local)) return 'нет node_modules/playwright-core (npm install в tests/browser)';
  if (!fs.existsSync(CHROMIUM)) return 'нет ' + CHROMIUM;
  return '';
}

async function loadPlaywright() {
  const where = process.env.PLAYWRIGHT_CORE;
  const mod = where ? await import(pathToFileURL(where).href) : await import('playwright-core');
  return mod.chromium || mod.default.chromium;
}

// ---------- reusable pieces ----------

// A fresh profile folder per run; the caller removes it with close().
export async function launchChromium() {
  const chromium = await loadPlaywright();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 720 },
    locale: 'ru-RU',
  });
  // The page asks a public STUN server for its WebRTC check; tests never let
  // a packet leave this machine, so every peer connection gets no ICE servers
  // (the browser then gathers its own host candidates only).
  await context.addInitScript(() => {
    const Real = window.RTCPeerConnection;
    if (!Real) return;
    const Local = function (config, ...rest) {
      return new Real({ ...(config || {}), iceServers: [] }, ...rest);
    };
    Local.prototype = Real.prototype;
    Object.setPrototypeOf(Local, Real);
    window.RTCPeerConnection = Local;
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects what a user never sees but a broken page shows: script errors,
// console errors and policy violations. Failed API replies that a scenario
// asked for are the page's business, so the browser's own note about them
// ("Failed to load resource") is left out for /api/ addresses.
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    window.__breltViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__breltViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('pageerror', (err) => problems.push('ошибка скрипта: ' + err.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warning') return;
    const url = (msg.location() && msg.location().url) || '';
    if (msg.text().startsWith('Failed to load resource') && url.includes('/api/v1/')) return;
    problems.push(`консоль (${msg.type()}): ${msg.text()} ${url}`.trim());
  });
  page.on('requestfailed', (req) => {
    if (!req.url().includes('/api/v1/')) problems.push('запрос не прошёл: ' + req.url());
  });
  return {
    async all() {
      const violations = await page.evaluate(() => window.__breltViolations || []).catch(() => []);
      return problems.concat(violations.map((v) => 'нарушение политики: ' + v));
    },
  };
}

// Clicks every navigation button, checks that exactly its page shows, and
// saves a screenshot per page as <prefix>-<page>.png.
export async function visitAllPages(page, shotsDir, prefix, check) {
  for (const id of PAGES) {
    await page.click(`nav button[data-p="${id}"]`);
    await page.waitForTimeout(300); // the fade-in
    const shown = await page.$$eval('section.page.show', (els) => els.map((e) => e.id));
    const active = await page.$$eval('nav button.active', (els) => els.map((e) => e.dataset.p));
    check(shown.length === 1 && shown[0] === id && active.length === 1 && active[0] === id,
      `навигация на «${id}»: видна ${shown.join(',')}, активна ${active.join(',')}`);
    await page.screenshot({ path: path.join(shotsDir, `${prefix}-${id}.png`) });
  }
}

// ---------- the static server ----------

function serveStatic(dir) {
  const files = {
    '/': ['index.html', 'text/html; charset=utf-8'],
    '/app.css': ['app.css', 'text/css; charset=utf-8'],
    '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    const file = req.method === 'GET' ? files[url.pathname] : undefined;
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    if (url.pathname === '/') {
      res.setHeader('Content-Security-Policy', WINDOW_CSP);
      res.setHeader('X-Frame-Options', 'DENY');
    }
    res.writeHead(200, { 'Content-Type': file[1] });
    res.end(fs.readFileSync(path.join(dir, file[0])));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}/`,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

// ---------- sample images ----------

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A grey PNG of a QR-like pattern (finder squares and seeded noise): it only
// has to look like a code in the screenshots.
export function sampleQR(seed, modules = 29, scale = 6) {
  const quiet = 4;
  const side = (modules + 2 * quiet) * scale;
  let s = seed >>> 0;
  const rnd = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 16) & 1;
  const dark = [];
  const finder = (r, c) => {
    for (const [r0, c0] of [[0, 0], [0, modules - 7], [modules - 7, 0]]) {
      const y = r - r0;
      const x = c - c0;
      if (y >= -1 && y <= 7 && x >= -1 && x <= 7) {
        if (y < 0 || y > 6 || x < 0 || x > 6) return 0;
        return y === 0 || y === 6 || x === 0 || x === 6 || (y >= 2 && y <= 4 && x >= 2 && x <= 4) ? 1 : 0;
      }
    }
    return -1;
  };
  for (let r = 0; r < modules; r++) {
    for (let c = 0; c < modules; c++) {
      const f = finder(r, c);
      dark.push(f >= 0 ? f : rnd());
    }
  }
  const raw = Buffer.alloc(side * (side + 1), 255);
  for (let y = 0; y < side; y++) {
    raw[y * (side + 1)] = 0;
    for (let x = 0; x < side; x++) {
      const r = Math.floor(y / scale) - quiet;
      const c = Math.floor(x / scale) - quiet;
      if (r >= 0 && c >= 0 && r < modules && c < modules && dark[r * modules + c]) raw[y * (side + 1) + 1 + x] = 0;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // grey
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr), pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0)),
  ]);
  return png.toString('base64');
}

// ---------- substituted service ----------

const HAPP = 'happ://add/aHR0cHM6Ly92cG4uZXhhbXBsZS5vcmcvc3ViL2E3ZjNjOTAxZTJkNGI1YzZkN2U4ZjlhMA#%D0%90%D0%BD%D0%BD%D0%B0';

// A reply the test holds back until it has looked at the page's state while
// the request runs: `hold` goes into the reply, `release()` lets it go.
export function heldReply() {
  let release;
  const hold = new Promise((r) => { release = r; });
  return { hold, release };
}

// `holds` may name a promise for "selftest", "devices" and "excAdd": their
// replies wait for it.
export function healthyReplies(holds = {}) {
  const entries = [
    { target: 'kinopoisk.ru', direction: 'through-protection' },
    { target: 'mail.example.com', direction: 'direct' },
    { target: '198.51.100.0/24', direction: 'direct' },
  ];
  const view = () => ({
    revision: 7,
    entries: entries.slice(),
    active: {
      base_lines: 11873, base_sha256: 'ab'.repeat(32), through: ['kinopoisk.ru'], direct: ['mail.example.com'],
      conflicts: [{ target: 'kinopoisk.ru', with: '5.8.0.0/16', kind: 'base', winner: 'ваше правило: через защиту' }],
      redundant: [],
    },
    phone: { revision: 7, base_sha256: 'ab'.repeat(32), DirectSites: [], ProxySites: [], DirectIp: [], ProxyIp: [] },
  });
  return {
    'GET /api/v1/status': () => ({
      body: {
        protected: true, lock: true,
        protection: { enabled: true, pf_running: true, rules_loaded: true, main_anchor: true },
        connection: { connected: true, external_ip: '203.0.113.7' },
        server: { ip: '203.0.113.7', port: 443 }, latency_ms: 42,
        observed_at: '2026-12-18T10:30:00Z', age_seconds: 5,
        watchdog: { changed: false, failed: false, steps: [{ name: 'lock', changed: false, gated: false }], observed_at: '2026-12-18T10:30:02Z', age_seconds: 3 },
      },
    }),
    'GET /api/v1/ip': () => ({ body: { ip: '203.0.113.7' } }),
    'GET /api/v1/key': () => ({
      body: { happ_link: HAPP, profile_name: 'Анна', qr_png_base64: sampleQR(1), vless_links: ['vless://x@203.0.113.7:443'] },
    }),
    'POST /api/v1/diag/webrtc': () => ({
      body: { id: 'webrtc', title: 'WebRTC не раскрывает реальный адрес', level: 'ok', detail: 'браузер показывает только адрес сервера' },
    }),
    'GET /api/v1/diag': () => ({
      body: {
        overall: 'warn', note: 'Мы видим это по логам, чинить ничего не надо.',
        verdicts: [
          { id: 'ip', title: 'Внешний адрес — ваш сервер', level: 'ok', detail: 'сайты видят адрес вашего сервера 203.0.113.7' },
          { id: 'dns', title: 'DNS идёт только через разрешённые резолверы', level: 'ok', detail: '12 запросов, все к 1.1.1.1' },
          { id: 'webrtc', title: 'WebRTC не раскрывает реальный адрес', level: 'ok', detail: 'браузер показывает только адрес сервера' },
          { id: 'latency', title: 'Задержка до вашего сервера', level: 'warn', detail: 'в среднем 240 мс из 5 попыток' },
          { id: 'speed', title: 'Скорость соединения', level: 'unchecked', detail: 'пропускную способность брельт не измеряет, показана только задержка', gate: 'нужна точка замера на сервере клиента' },
          { id: 'selftest', title: 'Проверка <b>без</b> уровня', level: 'strange', detail: 'уровень, которого нет в списке' },
        ],
        counts: { ok: 3, warn: 1, unchecked: 2 },
      },
    }),
    'GET /api/v1/selftest': () => ({
      hold: holds.selftest,
      body: {
        mode: 'online',
        checks: [
          { section: 'Замок', level: 'ok', text: 'правила замка загружены' },
          { section: 'Замок', level: 'ok', text: 'главный якорь на месте' },
          { section: 'Маршруты', level: 'warn', text: 'запасной резолвер не отвечает' },
          { section: 'Подписка', level: 'fail', text: 'подписка на телефоне устарела' },
        ],
        greens: 2, warns: 1, fails: 1, verdict: 'red', exit_code: 2,
      },
    }),
    'POST /api/v1/devices': () => ({
      hold: holds.devices,
      body: {
        index: 3, profile_name: 'Анна', happ_link: HAPP.replace('Ly92', 'Ly93'),
        sub_url: 'https://vpn.example.org/0f1e2d3c4b5a69788796a5b4/', qr_png_base64: sampleQR(2),
        sub_qr_png_base64: sampleQR(3),
      },
    }),
    'GET /api/v1/exceptions': () => ({ body: view() }),
    'POST /api/v1/exceptions': (req) => {
      const b = req.body || {};
      if (!b.target) return { status: 400, body: { error: 'некорректный запрос' } };
      const found = entries.find((e) => e.target === b.target);
      if (found) found.direction = b.direction;
      else entries.push({ target: b.target, direction: b.direction });
      return { hold: holds.excAdd, body: view() };
    },
    'DELETE /api/v1/exceptions': (req) => {
      const i = entries.findIndex((e) => e.target === (req.body || {}).target);
      if (i < 0) return { status: 404, body: { error: 'такого исключения нет' } };
      entries.splice(i, 1);
      return { body: view() };
    },
    'GET /api/v1/captive': () => ({ body: { decision: 'open', reason: 'проверочный адрес ответил 204', gap_open: false } }),
    'GET /api/v1/devices': () => ({ body: { available: true } }),
    'POST /api/v1/exceptions/reset': () => {
      entries.length = 0;
      return { body: view() };
    },
  };
}

// A desktop whose seam has none of the probes.
export function unavailableReplies() {
  const seam = (what) => () => ({ status: 501, body: { error: what + ': на вашем компьютере брельт пока не умеет это узнавать; на защиту это не влияет — это появится после обновления брельта' } });
  const reason = 'эта проверка на вашем компьютере пока не работает: этой версии брельта она недоступна; на защиту это не влияет — проверка появится после обновления брельта';
  return {
    'GET /api/v1/status': seam('статус защиты'),
    'GET /api/v1/ip': seam('внешний адрес'),
    'GET /api/v1/key': seam('ключ'),
    'GET /api/v1/selftest': seam('самопроверка'),
    'POST /api/v1/diag/webrtc': () => ({
      body: { id: 'webrtc', title: 'WebRTC не раскрывает реальный адрес', level: 'unchecked', detail: 'не проверено', gate: 'адрес вашего сервера неизвестен' },
    }),
    'GET /api/v1/diag': () => ({
      body: {
        overall: 'unchecked', note: 'Мы видим это по логам, чинить ничего не надо.',
        verdicts: [
          { id: 'ip', title: 'Внешний адрес — ваш сервер', level: 'unchecked', detail: 'внешний адрес получить не удалось', gate: reason },
          { id: 'dns', title: 'DNS идёт только через разрешённые резолверы', level: 'unchecked', detail: 'не проверено', gate: reason },
          { id: 'webrtc', title: 'WebRTC не раскрывает реальный адрес', level: 'unchecked', detail: 'не проверено', gate: 'браузер окна ещё не прислал свои адреса: нажмите «Проверить сейчас»; если это не поможет, откройте окно брельта в Chrome, Edge или Firefox' },
          { id: 'latency', title: 'Задержка до вашего сервера', level: 'unchecked', detail: 'не проверено', gate: reason },
          { id: 'speed', title: 'Скорость соединения', level: 'unchecked', detail: 'пропускную способность брельт не измеряет, показана только задержка', gate: 'замер скорости появится в следующих версиях брельта; задержка до сервера — в строке выше' },
        ],
        counts: { unchecked: 5 }, observed_at: '2026-12-18T10:30:00Z', age_seconds: 0,
      },
    }),
    'GET /api/v1/exceptions': () => ({ status: 501, body: { error: 'хранилище исключений на сервере клиента не настроено' } }),
    'POST /api/v1/exceptions': () => ({ status: 501, body: { error: 'хранилище исключений на сервере клиента не настроено' } }),
    'GET /api/v1/captive': () => ({ body: { decision: 'unknown', reason: 'проверка сети на этом компьютере не работает', gap_open: false } }),
    'GET /api/v1/devices': () => ({ body: { available: false, reason: 'на этом компьютере не настроен доступ к вашему серверу для новых ключей', next: 'попросите оператора настроить его' } }),
    'POST /api/v1/captive/open': () => ({ status: 501, body: { error: 'щель не поддерживается', gap_open: false } }),
    'POST /api/v1/devices': () => ({ status: 501, body: { error: 'добавление устройства не настроено (нет доступа к серверу клиента)' } }),
  };
}

// Substitutes the service's JSON routes inside the browser. Every request is
// recorded with its method, path, body and Authorization header.
export async function substituteService(page, replies) {
  const seen = [];
  await page.route('**/api/v1/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch { body = req.postData(); }
    const entry = { method: req.method(), path: url.pathname, query: url.search, body, auth: req.headers()['authorization'] || '', url: req.url() };
    seen.push(entry);
    const make = replies[`${req.method()} ${url.pathname}`];
    const reply = make ? make(entry) : { status: 404, text: '404 page not found\n' };
    if (reply.hold) await reply.hold;
    const text = reply.text !== undefined ? reply.text : JSON.stringify(reply.body) + '\n';
    const type = reply.text !== undefined ? 'text/plain; charset=utf-8' : 'application/json; charset=utf-8';
    await route.fulfill({ status: reply.status || 200, headers: { 'Content-Type': type }, body: text });
  });
  return seen;
}

// ---------- checks ----------

export class Tally {
  constructor() { this.passed = 0; this.failed = 0; this.scope = ''; }
  check(ok, what) {
    if (ok) { this.passed++; return; }
    this.failed++;
    console.log(`ПРОВАЛ [${this.scope}] ${what}`);
  }
  equal(got, want, what) {
    this.check(got === want, `${what}: ждали ${JSON.stringify(want)}, получили ${JSON.stringify(got)}`);
  }
}

export const text = (page, id) => page.$eval('#' + id, (e) => e.textContent);
export const cls = (page, id) => page.$eval('#' + id, (e) => e.className);
export const badge = (page, id) => page.$eval('#' + id, (e) => {
  const b = e.querySelector('.badge');
  return b ? b.className + '|' + b.textContent : 'нет значка: ' + e.textContent;
});

// Records what the page puts on the clipboard in window.__breltCopied.
export async function recordClipboard(page) {
  await page.addInitScript(() => {
    window.__breltCopied = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: (t) => { window.__breltCopied.push(t); return Promise.resolve(); } },
    });
  });
}
export const copied = (page) => page.evaluate(() => window.__breltCopied.slice());

async function openPage(ctx, url, replies, before) {
  const page = await ctx.context.newPage();
  const problems = await watchPage(page);
  await recordClipboard(page);
  if (before) await before(page);
  const seen = replies ? await substituteService(page, replies) : [];
  await page.goto(url);
  await page.evaluate(() => window.BreltReady);
  return { page, problems, seen };
}

async function finishPage(t, page, problems) {
  for (const p of await problems.all()) t.check(false, p);
  await page.close();
}

function checkToken(t, seen) {
  t.check(seen.length > 0, 'страница обращалась к службе');
  for (const r of seen) {
    t.equal(r.auth, 'Bearer ' + TOKEN, `токен в Authorization для ${r.method} ${r.path}`);
    t.check(!r.url.includes(TOKEN), `токена нет в адресе ${r.url}`);
  }
}

async function scenarioHealthy(t, ctx, url, shots) {
  t.scope = 'норма';
  const selftest = heldReply();
  const devices = heldReply();
  const excAdd = heldReply();
  const { page, problems, seen } = await openPage(ctx, url,
    healthyReplies({ selftest: selftest.hold, devices: devices.hold, excAdd: excAdd.hold }), (p) => p.clock.install());
  checkToken(t, seen);
  t.equal(await text(page, 'state'), 'Защита включена', 'строка состояния');
  t.equal(await cls(page, 'state'), 'state on', 'класс строки состояния');
  t.equal(await cls(page, 'orb'), 'orb', 'вид щита');
  t.equal(await cls(page, 'st-home'), 'st ok', 'точка «Защита»');
  t.equal(await cls(page, 'st-diag'), 'st ok', 'точка «Проверка»');
  t.equal(await text(page, 'foot-meta'), 'версия 0.0.1 · всё в норме', 'подвал');
  t.equal(await text(page, 't-server'), '203.0.113.7:443 · 42 мс', 'плитка сервера');
  t.equal(await text(page, 'home-age'), 'проверено 5 с назад', 'сколько лет состоянию');
  t.equal(seen.filter((r) => r.path === '/api/v1/status').length, 1, 'свежее состояние не переспрашивается');
  t.equal(await badge(page, 't-lock'), 'badge ok|активен', 'плитка замка');
  t.equal(await badge(page, 't-conn'), 'badge ok|через ваш сервер', 'плитка соединения');
  t.equal(await badge(page, 's-state'), 'badge ok|на связи', 'состояние сервера');
  t.equal(await text(page, 's-lat'), '42 мс', 'задержка');
  t.equal(await text(page, 'd-ip'), '203.0.113.7', 'IP-адрес');
  t.equal(await text(page, 'keytxt'), HAPP, 'ключ');
  t.equal(await page.$eval('#qr', (e) => e.className + '|' + e.querySelector('img').alt), 'qr|QR-код ключа для Happ', 'QR ключа');
  await page.click('nav button[data-p="key"]');
  await page.click('#cpy');
  t.equal(JSON.stringify(await copied(page)), JSON.stringify([HAPP]), 'копируется загруженный ключ');
  // The button says that the copy went through, then shows its label again.
  await page.waitForFunction(() => document.getElementById('cpy').textContent === 'Скопировано');
  t.equal(await cls(page, 'cpy'), 'btn ghost small done', 'вид кнопки после копирования');
  await page.clock.fastForward(2000);
  t.equal(await text(page, 'cpy'), 'Копировать', 'надпись кнопки вернулась');
  t.equal(await text(page, 'exc-sub'), 'Записей: 3. Они видны и на телефоне.', 'число исключений');
  t.equal(await text(page, 'exc-conf'), 'kinopoisk.ru: ваше правило: через защиту', 'конфликты');
  t.equal(await page.$$eval('#diag-body .row', (r) => r.length), 6, 'строк проверки');
  t.equal(await page.$eval('#diag-body .row:last-child', (r) => r.textContent),
    'Проверка <b>без</b> уровняуровень, которого нет в спискене проверено', 'неизвестный уровень и разметка как текст');
  t.equal(await badge(page, 'diag-overall'), 'badge warn|замечание', 'итог проверки');
  const webrtc = seen.filter((r) => r.path === '/api/v1/diag/webrtc');
  t.equal(webrtc.length, 1, 'отчёт WebRTC отправлен');
  if (webrtc.length) t.check(webrtc[0].body.stun === true && Array.isArray(webrtc[0].body.candidates), 'форма отчёта WebRTC');

  await visitAllPages(page, shots, 'norm', (ok, what) => t.check(ok, what));

  // "Создать новый ключ" twice in a row sends one request: the reply is held
  // until both clicks are done.
  await page.click('nav button[data-p="key"]');
  await page.click('#dev-add');
  t.equal(await text(page, 'dev-msg'), 'Добавляю устройство на вашем сервере, это может занять до минуты…', 'устройство добавляется');
  await page.click('#dev-add', { force: true }).catch(() => {});
  devices.release();
  await page.waitForFunction(() => document.getElementById('dev-msg').textContent.startsWith('Готово'));
  t.equal(seen.filter((r) => r.method === 'POST' && r.path === '/api/v1/devices').length, 1, 'двойной щелчок — один запрос');
  t.equal(await text(page, 'dev-num'), 'Устройство №3 · профиль «Анна».', 'номер устройства');
  t.equal(await text(page, 'dev-msg'), 'Готово: устройство №3 добавлено. Прежние ключи не тронуты.', 'сообщение об устройстве');
  t.equal(await cls(page, 'dev-qr-sub'), 'qr', 'QR подписки');
  await page.click('#dev-cpy-sub');
  await page.click('#dev-cpy-happ');
  t.equal(JSON.stringify((await copied(page)).slice(1)),
    JSON.stringify(['https://vpn.example.org/0f1e2d3c4b5a69788796a5b4/', HAPP.replace('Ly92', 'Ly93')]),
    'копируются адрес подписки и ссылка нового устройства, и только после ответа');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'norm-key-device.png') });

  // Exceptions: empty input, markup in a target, direction, removal, reset.
  await page.click('nav button[data-p="rules"]');
  await page.click('#exc-add');
  t.equal(await text(page, 'exc-msg'), 'Введите адрес сайта, IP-адрес или сеть.', 'пустой ввод');
  await page.click('#exc-dir button[data-dir="through-protection"]');
  await page.fill('#exc-target', '  <b>x</b>.example  ');
  // «Добавить» twice and Enter while the reply is held: the button shows that
  // it works, is disabled, and one request goes out.
  await page.click('#exc-add');
  t.equal(await page.$eval('#exc-add', (b) => b.disabled && b.getAttribute('aria-busy') === 'true' &&
    b.classList.contains('busy')), true, 'кнопка «Добавить» занята, пока идёт запрос');
  t.equal(await text(page, 'exc-msg'), 'Сохраняю на вашем сервере…', 'видно, что идёт сохранение');
  await page.click('#exc-add', { force: true }).catch(() => {});
  await page.press('#exc-target', 'Enter');
  excAdd.release();
  await page.waitForFunction(() => document.getElementById('exc-target').value === '');
  t.equal(seen.filter((r) => r.method === 'POST' && r.path === '/api/v1/exceptions').length, 1,
    'двойной щелчок по «Добавить» — один запрос');
  t.equal(await page.$eval('#exc-add', (b) => b.disabled || b.hasAttribute('aria-busy')), false, 'кнопка снова доступна');
  const add = seen.filter((r) => r.method === 'POST' && r.path === '/api/v1/exceptions').pop();
  t.equal(JSON.stringify(add && add.body), JSON.stringify({ target: '<b>x</b>.example', direction: 'through-protection' }), 'тело добавления');
  t.equal(await page.$eval('#exc-list .row:last-child .t', (e) => e.firstChild.textContent), '<b>x</b>.example', 'разметка в цели показана буквально');
  t.equal(await page.$eval('#exc-list .row:last-child small', (e) => e.textContent), 'через защиту', 'направление');
  await page.click('#exc-list .row:first-child button');
  await page.waitForFunction(() => document.getElementById('exc-sub').textContent === 'Записей: 3. Они видны и на телефоне.');
  const del = seen.filter((r) => r.method === 'DELETE').pop();
  t.equal(JSON.stringify(del && del.body), JSON.stringify({ target: 'kinopoisk.ru' }), 'тело удаления');

  const resets = () => seen.filter((r) => r.path === '/api/v1/exceptions/reset').length;
  await page.click('#exc-reset');
  t.equal(await text(page, 'exc-reset'), 'Точно сбросить? Нажмите ещё раз', 'сброс взведён');
  await page.screenshot({ path: path.join(shots, 'norm-rules-armed.png') });
  await page.clock.fastForward(6000);
  t.equal(await text(page, 'exc-reset'), 'Сбросить к стандартному', 'через 5 с сброс снят');
  await page.click('#exc-reset');
  t.equal(resets(), 0, 'второй щелчок после паузы только взводит');
  await page.click('#exc-reset');
  await page.waitForFunction(() => document.getElementById('exc-sub').textContent.startsWith('Пока пусто'));
  t.equal(resets(), 1, 'два щелчка подряд сбрасывают');

  // "Проверить сейчас": self-test and diagnostics again.
  await page.click('nav button[data-p="diag"]');
  const freshDiag = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag?fresh=1'));
  await page.click('#runtest');
  t.equal(await text(page, 'diag-note'), 'Идёт проверка, это может занять до нескольких минут…', 'идёт проверка');
  t.equal(await page.$eval('#runtest', (b) => b.disabled), true, 'кнопка проверки занята');
  selftest.release();
  await page.waitForFunction(() => document.getElementById('diag-note').textContent.startsWith('Итог'));
  t.equal(await text(page, 'diag-note'), 'Итог самопроверки: зелёных 2, предупреждений 1, сбоев 1.', 'итог самопроверки');
  t.equal(await page.$$eval('#selftest-body .badge', (b) => b.map((x) => x.textContent).join(',')), 'ок,ок,внимание,сбой', 'значки самопроверки');
  await freshDiag;
  const diags = seen.filter((r) => r.path === '/api/v1/diag').map((r) => r.query);
  t.equal(JSON.stringify(diags), JSON.stringify(['', '?fresh=1']), 'при загрузке — что служба уже знает, по кнопке — свежая проверка');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'norm-diag-selftest.png'), fullPage: true });
  await page.evaluate(() => { document.querySelector('.main').scrollTop = 10000; });
  await page.screenshot({ path: path.join(shots, 'norm-diag-selftest-end.png') });

  // Small windows down to a phone's width: nothing spills sideways and no
  // text is clipped.
  for (const width of [720, 420, 360]) {
    await page.setViewportSize({ width, height: 720 });
    for (const id of PAGES) {
      await page.click(`nav button[data-p="${id}"]`);
      await page.clock.fastForward(400);
      await checkFits(t, page, `${width} px, «${id}»`);
      await page.screenshot({ path: path.join(shots, `norm-${width}-${id}.png`), fullPage: true });
    }
  }
  await finishPage(t, page, problems);
}

// Nothing wider than the window and no text cut off: every element of the
// shown page lies within the viewport's width, and no element that clips its
// overflow holds more than it shows (the key's one-line text, which ends in
// an ellipsis by design and can be copied whole, excepted).
export async function checkFits(t, page, where) {
  const found = await page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) out.push('страница шире окна: ' + document.documentElement.scrollWidth);
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    for (const e of document.querySelectorAll('.app *')) {
      if (!visible(e) || e.closest('.page:not(.show)')) continue;
      const r = e.getBoundingClientRect();
      const name = e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ')[0] : '');
      if (r.width > 0 && (r.right > vw + 1 || r.left < -1)) out.push(`${name} выходит за окно (${Math.round(r.left)}…${Math.round(r.right)})`);
      if (e.classList.contains('keytext') || e.classList.contains('brand-name')) continue;
      const st = getComputedStyle(e);
      const clips = st.overflowX === 'hidden' || st.textOverflow === 'ellipsis';
      if (clips && e.scrollWidth > e.clientWidth + 1) out.push(`${name} обрезан: ${e.scrollWidth} > ${e.clientWidth}`);
    }
    // The shield's state line must show whole words even in the narrowest window.
    const state = document.getElementById('state');
    if (state && visible(state) && state.getBoundingClientRect().width < 120) out.push('строка состояния уже 120 px');
    return out;
  });
  for (const f of found.slice(0, 5)) t.check(false, `${where}: ${f}`);
  if (found.length === 0) t.check(true, where);
}

// The hotel Wi-Fi page: a check finds a portal, the gap opens with the time
// it closes by itself, the lock's state is said at every step, a refusal is
// explained with the state the reply reports, and closing brings the full
// lock back. The network is checked only when the page is opened.
async function scenarioHotel(t, ctx, url, shots) {
  t.scope = 'Wi-Fi отеля';
  const until = '2026-12-18T10:40:00Z';
  const local = new Date(until).toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' });
  const state = { decision: 'captive', gap: false };
  const openHeld = heldReply();
  const replies = healthyReplies();
  replies['GET /api/v1/captive'] = () => ({
    body: { decision: state.decision, reason: state.decision === 'captive' ? 'шлюз ответил 302 на страницу входа' : 'проверочный адрес ответил 204',
      portal: 'login.hotel.example', gap_open: state.gap, ...(state.gap ? { until } : {}) },
  });
  let opens = 0;
  replies['POST /api/v1/captive/open'] = () => {
    opens++;
    if (opens === 2) {
      return { status: 409, body: { error: 'щель не открыта: портал не удалось сузить точно — держим полный замок', reason: 'у портала больше двух адресов', gap_open: true, until } };
    }
    state.gap = true;
    return { hold: openHeld.hold, body: { decision: 'captive', reason: 'шлюз ответил 302', portal: 'login.hotel.example', gap_open: true, until, allowed: ['192.168.1.1', '198.51.100.20'] } };
  };
  replies['POST /api/v1/captive/close'] = () => { state.gap = false; return { body: { decision: 'open', reason: 'полный замок восстановлен', gap_open: false } }; };
  const { page, problems, seen } = await openPage(ctx, url, replies);
  t.equal(seen.filter((r) => r.path === '/api/v1/captive').length, 0, 'сеть не проверяется при загрузке окна');
  await page.click('nav button[data-p="hotel"]');
  await page.waitForFunction(() => !document.getElementById('cap-open').disabled);
  t.equal(await badge(page, 'cap-verdict'), 'badge warn|просит войти на своей странице', 'вердикт сети');
  t.equal(await badge(page, 'cap-lock'), 'badge ok|полный: в интернет только через защиту', 'замок полный');
  t.check((await text(page, 'cap-reason')).includes('«login.hotel.example»'), 'названа страница входа');
  await page.screenshot({ path: path.join(shots, 'hotel-captive.png') });

  await page.click('#cap-open');
  t.equal(await page.$eval('#cap-open', (b) => b.disabled && b.classList.contains('busy')), true, 'кнопка занята');
  await page.click('#cap-open', { force: true }).catch(() => {});
  openHeld.release();
  await page.waitForFunction(() => !document.getElementById('cap-close').hidden);
  t.equal(opens, 1, 'двойной щелчок — одна щель');
  t.equal(await badge(page, 'cap-lock'), `badge warn|открыта узкая щель для входа; закроется сама в ${local}`, 'щель и время её закрытия');
  t.equal(await text(page, 'cap-msg'), `Щель открыта до ${local}. Откройте в браузере любой сайт по http:// — сеть покажет свою страницу входа.`, 'что делать дальше');
  t.equal(await text(page, 'cap-allowed'), 'Через щель пропускаются только: 192.168.1.1, 198.51.100.20.', 'что пропускается');
  await page.screenshot({ path: path.join(shots, 'hotel-gap.png') });

  await page.click('#cap-open');
  await page.waitForFunction(() => document.getElementById('cap-msg').textContent.startsWith('Новая'));
  t.equal(await text(page, 'cap-msg'), 'Новая щель не открыта, прежняя ещё открыта. Причина: у портала больше двух адресов.', 'отказ объяснён');
  t.equal(await badge(page, 'cap-lock'), `badge warn|открыта узкая щель для входа; закроется сама в ${local}`, 'после отказа щель по-прежнему видна');

  await page.click('#cap-close');
  await page.waitForFunction(() => document.getElementById('cap-close').hidden);
  t.equal(await badge(page, 'cap-lock'), 'badge ok|полный: в интернет только через защиту', 'замок снова полный');
  t.equal(await text(page, 'cap-msg'), 'Щель закрыта: полный замок на месте.', 'сообщение о закрытии');
  state.decision = 'open';
  await page.click('#cap-check');
  await page.waitForFunction(() => document.getElementById('cap-open').disabled && !document.getElementById('cap-check').disabled);
  t.equal(await badge(page, 'cap-verdict'), 'badge ok|открыта: входить никуда не нужно', 'сеть открыта');
  await page.screenshot({ path: path.join(shots, 'hotel-open.png') });
  await finishPage(t, page, problems);
}

async function scenarioUnavailable(t, ctx, url, shots) {
  t.scope = '501';
  const { page, problems, seen } = await openPage(ctx, url, unavailableReplies());
  checkToken(t, seen);
  for (const id of ['t-server', 't-lock', 't-conn', 's-state', 's-addr', 's-lat', 'd-prot', 'd-lock']) {
    t.equal(await badge(page, id), 'badge unk|недоступно на этом устройстве', id);
  }
  t.equal(await text(page, 'state'), 'Состояние неизвестно', 'строка состояния');
  t.equal(await cls(page, 'state'), 'state unkc', 'класс строки состояния');
  t.equal(await text(page, 'desc'), 'недоступно на этом устройстве', 'описание');
  t.equal(await cls(page, 'st-home'), 'st unk', 'точка «Защита»');
  t.equal(await text(page, 'foot-meta'), 'версия 0.0.1 · состояние неизвестно', 'подвал');
  t.equal(await page.$eval('#home-age', (e) => e.textContent).catch(() => ''), '', 'без состояния нет и его возраста');
  t.equal(await badge(page, 'd-ip'), 'badge unk|недоступно на этом устройстве', 'IP-адрес как остальные строки');
  t.equal(await text(page, 'keytxt'), 'недоступно на этом устройстве', 'ключ');
  t.equal(await cls(page, 'qr'), 'qr empty', 'пустой QR');
  t.equal(await text(page, 'exc-sub'), 'Хранилище на вашем сервере ещё не подключено.', 'исключения');
  t.equal(await badge(page, 'diag-overall'), 'badge unk|не проверено', 'итог проверки');
  await visitAllPages(page, shots, 'na', (ok, what) => t.check(ok, what));

  await page.click('nav button[data-p="key"]');
  await page.click('#cpy');
  t.equal(JSON.stringify(await copied(page)), '[]', 'текст «недоступно» не копируется');
  // What cannot work here is disabled before the click, with why and what to do.
  t.equal(await page.$eval('#dev-add', (b) => b.disabled), true, '«Создать новый ключ» недоступна заранее');
  t.equal(await text(page, 'dev-why'), 'Сейчас недоступно: на этом компьютере не настроен доступ к вашему серверу для новых ключей. ' +
    'Что сделать: попросите оператора настроить его.', 'причина и что сделать (устройства)');
  await page.click('#dev-add', { force: true }).catch(() => {});
  t.equal(seen.filter((r) => r.method === 'POST' && r.path === '/api/v1/devices').length, 0, 'недоступная кнопка ничего не шлёт');
  await page.screenshot({ path: path.join(shots, 'na-key-device.png') });
  await page.click('nav button[data-p="rules"]');
  for (const id of ['exc-target', 'exc-add', 'exc-reset']) {
    t.equal(await page.$eval('#' + id, (b) => b.disabled), true, id + ' недоступно заранее');
  }
  t.check((await text(page, 'exc-why')).startsWith('Сейчас недоступно: список исключений хранится на вашем сервере'), 'причина (исключения)');
  t.check((await text(page, 'exc-why')).includes('Что сделать: попросите оператора'), 'что сделать (исключения)');
  await page.screenshot({ path: path.join(shots, 'na-rules-disabled.png') });
  await page.click('nav button[data-p="diag"]');
  await page.click('#runtest');
  await page.waitForFunction(() => document.getElementById('diag-note').textContent.startsWith('Самопроверка'));
  t.equal(await text(page, 'diag-note'), 'Самопроверка: недоступно на этом устройстве', 'самопроверка 501');
  await page.click('nav button[data-p="hotel"]');
  await page.waitForFunction(() => document.getElementById('cap-verdict').textContent !== 'ещё не проверяли' &&
    !document.getElementById('cap-check').disabled);
  t.equal(await badge(page, 'cap-verdict'), 'badge unk|не удалось понять', 'сеть не определена');
  t.equal(await page.$eval('#cap-open', (b) => b.disabled), true, 'щель не предлагается');
  t.check((await text(page, 'cap-reason')).startsWith('Замок остаётся полным — так безопаснее.'), 'объяснено без ошибки');
  await page.screenshot({ path: path.join(shots, 'na-hotel-checked.png') });
  await finishPage(t, page, problems);
}

// The service answers at once with a state it saw 45 seconds ago: the page
// shows it with its age and asks once more for a fresh one, which replaces
// it; when that fails, what was shown stays.
async function scenarioStale(t, ctx, url, shots) {
  t.scope = 'давнее состояние';
  for (const freshFails of [false, true]) {
    const replies = healthyReplies();
    const healthy = replies['GET /api/v1/status'];
    replies['GET /api/v1/status'] = (req) => {
      const r = healthy();
      if (req.query !== '?fresh=1') return { body: { ...r.body, age_seconds: 45 } };
      if (freshFails) return { status: 503, body: { error: 'статус защиты: проверка ещё идёт — обновите страницу через несколько секунд' } };
      return { body: { ...r.body, protected: false, age_seconds: 0 } };
    };
    const { page, problems, seen } = await openPage(ctx, url, replies);
    const asked = seen.filter((r) => r.path === '/api/v1/status').map((r) => r.query);
    t.equal(JSON.stringify(asked), JSON.stringify(['', '?fresh=1']), 'давнее состояние переспрошено один раз');
    if (freshFails) {
      t.equal(await text(page, 'state'), 'Защита включена', 'показанное осталось');
      t.equal(await text(page, 'home-age'), 'проверено 45 с назад', 'с его возрастом');
    } else {
      t.equal(await text(page, 'state'), 'Защита выключена', 'свежее состояние заменило давнее');
      t.equal(await text(page, 'home-age'), 'проверено только что', 'возраст свежего');
      await page.screenshot({ path: path.join(shots, 'stale-home.png') });
    }
    await finishPage(t, page, problems);
  }
}

// No WebRTC in the browser, a reply that is not JSON, and the other refusals.
async function scenarioOdd(t, ctx, url, shots) {
  t.scope = 'странные ответы';
  const replies = healthyReplies();
  replies['GET /api/v1/status'] = () => ({ status: 404, text: '404 page not found\n' });
  replies['GET /api/v1/exceptions'] = () => ({ status: 502, body: { error: 'базовый список ru.txt: нет файла' } });
  replies['POST /api/v1/devices'] = () => ({ status: 422, body: { error: 'устройства поддерживает только схема reality443 с подпиской на самой коробке (SUB_MODE=same-host)' } });
  const { page, problems, seen } = await openPage(ctx, url, replies, (p) => p.addInitScript(() => {
    delete window.RTCPeerConnection;
    delete window.webkitRTCPeerConnection;
  }));
  t.equal(seen.filter((r) => r.path === '/api/v1/diag/webrtc').length, 0, 'без WebRTC отчёт не отправлен');
  t.equal(seen.filter((r) => r.path === '/api/v1/diag').length, 1, 'без WebRTC проверка всё равно загружена');
  t.equal(await text(page, 'desc'), 'не удалось получить: HTTP 404', 'ответ не JSON');
  t.equal(await text(page, 'foot-meta'), 'версия 0.0.1 · состояние неизвестно', 'подвал');
  t.equal(await text(page, 'exc-sub'), 'Не удалось загрузить: базовый список ru.txt: нет файла', 'исключения 502');
  await page.click('nav button[data-p="key"]');
  await page.click('#dev-add');
  await page.waitForFunction(() => !document.getElementById('dev-add').disabled);
  t.equal(await text(page, 'dev-msg'), 'Ваш сервер устроен так, что добавить устройство отсюда нельзя (устройства поддерживает только схема reality443 с подпиской на самой коробке (SUB_MODE=same-host)). Ничего не изменено.', 'устройство 422');
  await page.screenshot({ path: path.join(shots, 'odd-key.png') });
  await page.click('nav button[data-p="home"]');
  await page.screenshot({ path: path.join(shots, 'odd-home.png') });
  await finishPage(t, page, problems);
}

// The service is gone: every call fails in the browser itself (its own
// English "Failed to fetch"), and every place the page fills says so in
// Russian.
export const GONE = 'не удалось получить: служба брельта не отвечает';

// What the page filled at load while the service was already gone.
async function checkLoadWhenGone(t, page) {
  t.equal(await text(page, 'desc'), GONE, 'описание');
  t.equal(await badge(page, 't-lock'), 'badge unk|' + GONE, 'плитка замка');
  t.equal(await badge(page, 'd-ip'), 'badge unk|' + GONE, 'IP-адрес');
  t.equal(await text(page, 'keytxt'), GONE, 'ключ');
  t.equal(await text(page, 'diag-body'), GONE, 'проверки');
  t.equal(await text(page, 'exc-sub'), 'Не удалось загрузить: служба брельта не отвечает', 'исключения');
}

// The user's actions once the service is gone, and no English on the page.
export async function checkActionsWhenGone(t, page) {
  await page.click('nav button[data-p="key"]');
  await page.click('#cpy');
  t.equal(JSON.stringify(await copied(page)), '[]', 'текст сбоя или недоступности не копируется');
  await page.click('#dev-add');
  await page.waitForFunction(() => !document.getElementById('dev-add').disabled);
  t.equal(await text(page, 'dev-msg'), 'Не удалось добавить устройство: служба брельта не отвечает', 'устройство');
  await page.click('nav button[data-p="rules"]');
  await page.fill('#exc-target', 'example.com');
  await page.click('#exc-add');
  await page.waitForFunction(() => !document.getElementById('exc-add').disabled);
  t.equal(await text(page, 'exc-msg'), 'Не получилось: служба брельта не отвечает', 'добавление исключения');
  await page.click('nav button[data-p="diag"]');
  await page.click('#runtest');
  await page.waitForFunction(() => document.getElementById('diag-note').textContent.startsWith('Самопроверка'));
  t.equal(await text(page, 'diag-note'), 'Самопроверка: ' + GONE, 'самопроверка');
  await page.waitForFunction(() => !document.getElementById('runtest').disabled);
  const body = await page.evaluate(() => document.body.innerText);
  t.check(!/fetch|failed|error/i.test(body), 'на странице нет английских сбоев браузера: ' + body.match(/.*(fetch|failed|error).*/i));
}

async function scenarioServiceGone(t, ctx, url, shots) {
  t.scope = 'служба пропала';
  const { page, problems } = await openPage(ctx, url, null, (p) => p.route('**/api/v1/**', (route) => route.abort('connectionrefused')));
  await checkLoadWhenGone(t, page);
  await checkActionsWhenGone(t, page);
  await page.click('nav button[data-p="home"]');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'gone-home.png') });
  await finishPage(t, page, problems);
}

// A browser that produces more candidates than the report may carry.
async function scenarioManyCandidates(t, ctx, url) {
  t.scope = 'кандидаты';
  const { page, problems, seen } = await openPage(ctx, url, healthyReplies(), (p) => p.addInitScript(() => {
    window.RTCPeerConnection = class {
      constructor() { this.onicecandidate = null; }
      createDataChannel() { return {}; }
      createOffer() { return Promise.resolve({ type: 'offer', sdp: '' }); }
      setLocalDescription() {
        setTimeout(() => {
          for (let i = 0; i < 70; i++) {
            this.onicecandidate({ candidate: { candidate: `candidate:${i} 1 udp 2122260223 192.0.2.${i} 5${i} typ host` } });
          }
          this.onicecandidate({ candidate: null });
        }, 10);
        return Promise.resolve();
      }
      close() {}
    };
  }));
  const report = seen.find((r) => r.path === '/api/v1/diag/webrtc');
  t.check(report !== undefined, 'отчёт отправлен');
  if (report) {
    t.equal(report.body.candidates.length, 60, 'не больше 60 кандидатов');
    t.equal(report.body.candidates[0], 'candidate:0 1 udp 2122260223 192.0.2.0 50 typ host', 'первый кандидат');
  }
  await finishPage(t, page, problems);
}

async function scenarioRealService(t, ctx, url, shots) {
  t.scope = 'служба';
  const { page, problems } = await openPage(ctx, url, null);
  t.check(await page.$('meta[name="brelt-token"]') !== null, 'страница окна открылась');
  t.check(!page.url().includes('t='), 'билет не остался в адресе');
  await visitAllPages(page, shots, 'live', (ok, what) => t.check(ok, what));
  await finishPage(t, page, problems);
}

// ---------- command line ----------

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!['page-dir', 'render-demo', 'url', 'out'].includes(key) || i + 1 >= argv.length) {
      throw new Error('использование: static_page.mjs (--page-dir DIR | --render-demo PATH | --url URL) --out SHOTS');
    }
    opts[key] = argv[i + 1];
  }
  if (!opts.out || !(opts['page-dir'] || opts['render-demo'] || opts.url)) {
    throw new Error('использование: static_page.mjs (--page-dir DIR | --render-demo PATH | --url URL) --out SHOTS');
  }
  return opts;
}

async function main() {
  const why = skipReason();
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = SKIP_CODE;
    return;
  }
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new Tally();
  const cleanups = [];
  try {
    const ctx = await launchChromium();
    cleanups.push(() => ctx.close());
    if (opts.url) {
      await scenarioRealService(t, ctx, opts.url, opts.out);
    } else {
      let dir = opts['page-dir'];
      if (!dir) {
        dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-page-'));
        cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
        const run = spawnSync(opts['render-demo'], [dir, '--token', TOKEN], { stdio: 'inherit' });
        if (run.status !== 0) throw new Error('web_render_demo завершился с кодом ' + run.status);
      }
      const server = await serveStatic(dir);
      cleanups.push(() => server.close());
      await scenarioHealthy(t, ctx, server.url, opts.out);
      await scenarioUnavailable(t, ctx, server.url, opts.out);
      await scenarioStale(t, ctx, server.url, opts.out);
      await scenarioHotel(t, ctx, server.url, opts.out);
      await scenarioOdd(t, ctx, server.url, opts.out);
      await scenarioServiceGone(t, ctx, server.url, opts.out);
      await scenarioManyCandidates(t, ctx, server.url);
    }
  } catch (err) {
    t.scope = 'запуск';
    t.check(false, err && err.stack ? err.stack : String(err));
  } finally {
    for (const c of cleanups.reverse()) await Promise.resolve().then(c).catch(() => {});
  }
  console.log(`снимки: ${opts.out}`);
  console.log(`${t.passed} passed, ${t.failed} failed`);
  process.exitCode = t.failed === 0 ? 0 : 1;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  main();
}
