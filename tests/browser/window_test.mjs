#!/usr/bin/env node
// The window in the system's Chromium against a real `brelt serve` on the
// stand-in desktop, opened the way a user opens it: `brelt window --print`
// gives the launch address, the browser trades the ticket for the session
// cookie and lands on the page.
//
//   node window_test.mjs --brelt PATH/brelt --out SHOTS
//
// What runs:
//   - the live page without a client profile: no script errors or policy
//     violations, navigation, the token only in the page and the
//     Authorization header, the stand-in desktop's answers shown (the lock
//     on; no vpn.conf, no reachable address service, no subscription);
//   - the page's own guards against the live service: a double click on
//     "Создать новый ключ", the two-click reset, a browser without WebRTC;
//   - real-looking data on the live page (the service's JSON replies
//     substituted inside the browser): protected and unprotected state, the
//     key with its QR code, the self-test, verdicts of every level, exceptions
//     with conflicts, a new device;
//   - a client profile whose brand holds markup, shown as text;
//   - `brelt window` without --print: the launch page it hands the opener,
//     opened from its file, leads Chromium to the window; Ctrl+C removes it.
// A screenshot of every page goes to SHOTS.
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules or no /usr/bin/chromium). The closing line
// is "N passed, N failed".

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import * as live from './live_service.mjs';
import * as sp from './static_page.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// ---------- the stand-in desktop and the service ----------

// `brelt window --print`: the launch address.
function windowURL(brelt, desk) {
  const run = spawnSync(brelt, ['window', '--print'], { env: desk.env, encoding: 'utf8', timeout: 30000 });
  if (run.status !== 0) throw new Error(`brelt window --print: код ${run.status}: ${run.stderr}`);
  return run.stdout;
}

// Every request of the page to the service: method, path, Authorization.
function recordRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) return;
    seen.push({ method: req.method(), path: url.pathname, url: req.url(), auth: req.headers()['authorization'] || '' });
  });
  return seen;
}

// ---------- replies for the data scenarios ----------

function withEveryLevel(replies) {
  replies['GET /api/v1/diag'] = () => ({
    body: {
      overall: 'bad', note: '',
      verdicts: [
        { id: 'ip', title: 'Внешний адрес — ваш сервер', level: 'ok', detail: 'сайты видят адрес вашего сервера 203.0.113.7' },
        { id: 'dns', title: 'DNS идёт только через разрешённые резолверы', level: 'bad', detail: 'запросы к 192.0.2.53 мимо защиты' },
        { id: 'webrtc', title: 'WebRTC не раскрывает реальный адрес', level: 'warn', detail: 'браузер показал локальный адрес 10.0.0.5' },
        { id: 'latency', title: 'Задержка до вашего сервера', level: 'unchecked', detail: 'не проверено', gate: 'сервер неизвестен' },
        { id: 'selftest', title: 'Самопроверка <i>набора</i>', level: 'odd', detail: 'уровень не из списка' },
      ],
      counts: { ok: 1, warn: 1, bad: 1, unchecked: 1 },
    },
  });
  return replies;
}

function unprotectedReplies(healthy) {
  healthy['GET /api/v1/status'] = () => ({
    body: {
      protected: false, lock: false,
      protection: { enabled: false, pf_running: false, rules_loaded: false, main_anchor: false },
      connection: { connected: false, external_ip: '198.51.100.20' },
      server: null, latency_ms: null,
      notes: ['vpn.conf недоступен: сервер и задержка неизвестны', 'замок не действует'],
    },
  });
  return healthy;
}

// ---------- scenarios ----------

async function scenarioLive(t, ctx, svc, brelt, desk, shots) {
  t.scope = 'живая служба';
  const launch = windowURL(brelt, desk);
  t.check(/^http:\/\/127\.0\.0\.1:\d+\/launch\?t=[0-9a-f]{32}\n$/.test(launch), 'адрес запуска: ' + JSON.stringify(launch));
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  const seen = recordRequests(page);
  const reply = await live.openWindow(page, launch.trim());
  await page.evaluate(() => window.BreltReady);
  t.equal(reply && reply.status(), 200, 'страница после билета');
  t.equal(page.url(), `http://${svc.addr}/`, 'билет не остался в адресе');
  t.equal(await page.evaluate(() => document.cookie), '', 'кука сессии недоступна скрипту');
  t.equal(await page.title(), 'VPN-брельт — брельт', 'заголовок без профиля');
  t.equal(await sp.text(page, 'brand-name'), 'VPN-брельт', 'бренд без профиля');
  t.equal(await sp.text(page, 'client-name'), 'данные клиента не загружены', 'клиент без профиля');
  t.equal(await page.$eval('meta[name="brelt-token"]', (m) => m.content), svc.token, 'токен в meta');

  t.check(seen.length >= 5, 'страница обращалась к службе');
  for (const r of seen) {
    t.equal(r.auth, 'Bearer ' + svc.token, `токен в Authorization для ${r.method} ${r.path}`);
    t.check(!r.url.includes(svc.token), 'токена нет в адресе ' + r.url);
  }
  const badges = {
    't-server': 'нет значка: неизвестно',
    't-lock': 'badge ok|активен',
    't-conn': 'badge unk|неизвестно',
    's-state': 'badge unk|неизвестно',
    's-addr': 'нет значка: неизвестно',
    's-lat': 'нет значка: не измерена',
    'd-prot': 'badge ok|да',
    'd-lock': 'badge ok|да',
  };
  for (const [id, want] of Object.entries(badges)) t.equal(await sp.badge(page, id), want, id);
  t.equal(await sp.text(page, 'state'), 'Защита включена', 'строка состояния');
  t.equal(await sp.text(page, 'desc'),
    'Трафик зашифрован и идёт через ваш сервер: российские сайты открываются напрямую, зарубежные — через защиту.',
    'описание');
  t.equal(await sp.text(page, 'foot-meta'), 'версия 0.0.1 · всё в норме', 'подвал');
  t.equal(await sp.text(page, 'd-ip'), 'не удалось получить: внешний адрес: не удалось получить', 'IP-адрес');
  t.equal(await sp.text(page, 'keytxt'), 'не удалось получить: ключ: не удалось получить', 'ключ');
  t.check(await page.$$eval('#diag-body .row', (r) => r.length) > 0, 'проверки загружены');
  t.equal(await sp.badge(page, 'diag-overall'), 'badge unk|не проверено', 'итог проверки');
  await sp.visitAllPages(page, shots, 'live', (ok, what) => t.check(ok, what));

  for (const p of await problems.all()) t.check(false, p);

  // The ticket is spent (the browser notes the 401 in its console, so the
  // page's own problems are collected above); the session cookie keeps the
  // page reachable.
  const again = await live.openWindow(page, launch.trim());
  t.equal(again && again.status(), 401, 'билет второй раз');
  const back = await page.goto(`http://${svc.addr}/`);
  t.equal(back && back.status(), 200, 'страница по куке сессии');
  await page.evaluate(() => window.BreltReady);
  await page.close();
}

async function scenarioDoubleClick(t, ctx, svc) {
  t.scope = 'двойной щелчок';
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  const seen = recordRequests(page);
  // The request is held back until every click is done, so they all land
  // while the first request still runs, however slow the machine.
  const held = sp.heldReply();
  // This service has no access to a server for new keys; the page is told it
  // has, so that the button's own guard is what is tested.
  await page.route('**/api/v1/devices', async (route) => {
    if (route.request().method() === 'GET') {
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"available":true}\n' });
      return;
    }
    await held.hold;
    await route.continue();
  });
  await page.goto(`http://${svc.addr}/`);
  await page.evaluate(() => window.BreltReady);
  await page.click('nav button[data-p="key"]');
  await page.click('#dev-add');
  await page.click('#dev-add', { force: true, timeout: 2000 }).catch(() => {});
  await page.dblclick('#dev-add', { force: true, timeout: 2000 }).catch(() => {});
  t.equal(await page.$eval('#dev-add', (b) => b.disabled), true, 'кнопка занята, пока идёт запрос');
  held.release();
  await page.waitForFunction(() => !document.getElementById('dev-add').disabled);
  t.equal(seen.filter((r) => r.method === 'POST' && r.path === '/api/v1/devices').length, 1, 'несколько щелчков — один запрос');
  t.check((await sp.text(page, 'dev-msg')) !== 'Добавляю устройство на вашем сервере, это может занять до минуты…', 'ответ показан');
  for (const p of await problems.all()) t.check(false, p);
  await page.close();
}

async function scenarioReset(t, ctx, svc, shots) {
  t.scope = 'сброс';
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  const seen = recordRequests(page);
  // This service has no exceptions store, so the page would disable the
  // reset; it is told the list is there, so that the button's own two-click
  // guard is what is tested (the reset itself still reaches the service).
  await page.route('**/api/v1/exceptions', async (route) => {
    if (route.request().method() !== 'GET') { await route.continue(); return; }
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ revision: 0, entries: [], active: { conflicts: [] } }) + '\n' });
  });
  await page.clock.install();
  await page.goto(`http://${svc.addr}/`);
  await page.evaluate(() => window.BreltReady);
  const resets = () => seen.filter((r) => r.path === '/api/v1/exceptions/reset').length;
  await page.click('nav button[data-p="rules"]');
  await page.click('#exc-reset');
  t.equal(await sp.text(page, 'exc-reset'), 'Точно сбросить? Нажмите ещё раз', 'первый щелчок взводит');
  await page.screenshot({ path: path.join(shots, 'live-rules-armed.png') });
  await page.clock.fastForward(6000);
  t.equal(await sp.text(page, 'exc-reset'), 'Сбросить к стандартному', 'через 5 с снова как было');
  await page.click('#exc-reset');
  t.equal(resets(), 0, 'щелчок после паузы только взводит');
  await page.clock.fastForward(3000);
  await page.click('#exc-reset');
  await page.waitForFunction(() => !document.getElementById('exc-reset').disabled &&
    document.getElementById('exc-msg').textContent !== '');
  t.equal(resets(), 1, 'два щелчка за 5 с сбрасывают');
  t.equal(await sp.text(page, 'exc-reset'), 'Сбросить к стандартному', 'надпись после сброса');
  for (const p of await problems.all()) t.check(false, p);
  await page.close();
}

async function scenarioNoWebRTC(t, ctx, svc) {
  t.scope = 'без WebRTC';
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  const seen = recordRequests(page);
  await page.addInitScript(() => {
    delete window.RTCPeerConnection;
    delete window.webkitRTCPeerConnection;
  });
  await page.goto(`http://${svc.addr}/`);
  await page.evaluate(() => window.BreltReady);
  t.equal(seen.filter((r) => r.path === '/api/v1/diag/webrtc').length, 0, 'отчёт WebRTC не отправлен');
  t.equal(seen.filter((r) => r.method === 'GET' && r.path === '/api/v1/diag').length, 1, 'проверки запрошены');
  t.check(await page.$$eval('#diag-body .row', (r) => r.length) > 0, 'проверки показаны');
  for (const p of await problems.all()) t.check(false, p);
  await page.close();
}

// The service's replies substituted: the page's rendering of real data,
// under the live service's own policy.
async function scenarioData(t, ctx, svc, shots) {
  t.scope = 'данные';
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  const seen = await sp.substituteService(page, withEveryLevel(sp.healthyReplies()));
  await page.goto(`http://${svc.addr}/`);
  await page.evaluate(() => window.BreltReady);
  t.equal(await sp.text(page, 'state'), 'Защита включена', 'строка состояния');
  t.equal(await sp.cls(page, 'orb'), 'orb', 'щит');
  t.equal(await sp.text(page, 'foot-meta'), 'версия 0.0.1 · всё в норме', 'подвал');
  t.equal(await sp.text(page, 't-server'), '203.0.113.7:443 · 42 мс', 'плитка сервера');
  t.equal(await sp.badge(page, 't-conn'), 'badge ok|через ваш сервер', 'плитка соединения');
  t.equal(await page.$eval('#qr img', (i) => i.complete && i.naturalWidth > 0), true, 'QR ключа нарисован');
  const levels = await page.$$eval('#diag-body .row .badge', (b) => b.map((x) => x.className + '|' + x.textContent));
  t.equal(levels.join(','), 'badge ok|в порядке,badge bad|утечка / сбой,badge warn|замечание,badge unk|не проверено,badge unk|не проверено', 'уровни проверок');
  t.equal(await page.$eval('#diag-body .row:last-child', (r) => r.querySelector('i') === null), true, 'разметка в проверке — текст');
  t.equal(await sp.badge(page, 'diag-overall'), 'badge bad|утечка / сбой', 'итог проверки');
  t.equal(await sp.text(page, 'diag-seen'), 'Мы видим это по логам, чинить ничего не надо.', 'пустое примечание');
  t.equal(await sp.text(page, 'exc-conf'), 'kinopoisk.ru: ваше правило: через защиту', 'конфликты исключений');
  await sp.visitAllPages(page, shots, 'data', (ok, what) => t.check(ok, what));

  await page.click('nav button[data-p="key"]');
  await page.click('#dev-add');
  await page.waitForFunction(() => document.getElementById('dev-msg').textContent.startsWith('Готово'));
  t.equal(await page.$$eval('#dev-card img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length), 2, 'QR нового устройства');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'data-key-device.png'), fullPage: true });

  await page.click('nav button[data-p="rules"]');
  await page.fill('#exc-target', '<b>x</b>.example');
  await page.click('#exc-add');
  await page.waitForFunction(() => document.getElementById('exc-target').value === '');
  t.equal(await page.$eval('#exc-list .row:last-child .t', (e) => e.firstChild.textContent), '<b>x</b>.example', 'разметка в цели показана буквально');
  t.equal(await page.$$eval('#exc-list b', (b) => b.length), 0, 'в списке нет элемента b');
  await page.screenshot({ path: path.join(shots, 'data-rules-markup.png') });

  await page.click('nav button[data-p="diag"]');
  await page.click('#runtest');
  await page.waitForFunction(() => document.getElementById('diag-note').textContent.startsWith('Итог'));
  t.equal(await page.$$eval('#selftest-body .badge', (b) => b.map((x) => x.textContent).join(',')), 'ок,ок,внимание,сбой', 'самопроверка');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'data-diag-selftest.png'), fullPage: true });
  await page.evaluate(() => { document.querySelector('.main').scrollTop = 10000; });
  await page.screenshot({ path: path.join(shots, 'data-diag-selftest-end.png') });
  t.check(seen.every((r) => r.auth === 'Bearer ' + svc.token), 'токен службы в каждом запросе');
  for (const p of await problems.all()) t.check(false, p);
  await page.close();

  t.scope = 'защита выключена';
  const off = await ctx.context.newPage();
  const offProblems = await sp.watchPage(off);
  await sp.substituteService(off, unprotectedReplies(sp.healthyReplies()));
  await off.goto(`http://${svc.addr}/`);
  await off.evaluate(() => window.BreltReady);
  t.equal(await sp.text(off, 'state'), 'Защита выключена', 'строка состояния');
  t.equal(await sp.cls(off, 'state'), 'state offc', 'класс строки');
  t.equal(await sp.cls(off, 'orb'), 'orb off', 'щит');
  t.equal(await sp.cls(off, 'st-home'), 'st warn', 'точка «Защита»');
  t.equal(await sp.text(off, 't-server'), 'неизвестно', 'плитка сервера');
  t.equal(await sp.badge(off, 't-lock'), 'badge warn|не действует', 'плитка замка');
  t.equal(await sp.badge(off, 't-conn'), 'badge warn|не через ваш сервер', 'плитка соединения');
  t.equal(await sp.text(off, 's-lat'), 'не измерена', 'задержка');
  t.equal(await sp.text(off, 'home-notes'), 'vpn.conf недоступен: сервер и задержка неизвестны; замок не действует', 'замечания');
  t.equal(await sp.text(off, 'foot-meta'), 'версия 0.0.1 · есть замечания', 'подвал');
  await off.waitForTimeout(300);
  await off.screenshot({ path: path.join(shots, 'off-home.png') });
  await off.click('nav button[data-p="server"]');
  await off.waitForTimeout(300);
  await off.screenshot({ path: path.join(shots, 'off-server.png') });
  for (const p of await offProblems.all()) t.check(false, p);
  await off.close();
}

// A profile whose brand and client name hold markup.
async function scenarioBrand(t, brelt, root, shots) {
  t.scope = 'бренд с разметкой';
  const desk = live.standInDesktop(path.join(root, 'brand'));
  const profile = JSON.parse(fs.readFileSync(path.resolve(HERE, '..', '..', 'examples', 'client.json'), 'utf8'));
  profile.brand.name = '<b>Корвант</b>';
  profile.brand.client_name = 'Семья <i>"Ивановых"</i>';
  const file = path.join(root, 'brand-client.json');
  fs.writeFileSync(file, JSON.stringify(profile, null, 2));
  const svc = await live.startService(brelt, desk, file);
  const ctx = await sp.launchChromium();
  try {
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    const replies = sp.unavailableReplies();
    replies['GET /api/v1/exceptions'] = () => ({
      body: {
        revision: 2,
        entries: [{ target: '<b>x</b>.example', direction: 'direct' }, { target: '<img src=x onerror=alert(1)>', direction: 'through-protection' }],
        active: { base_lines: 1, base_sha256: 'ab'.repeat(32), through: [], direct: [], conflicts: [{ target: '<b>x</b>.example', with: '5.8.0.0/16', kind: 'base', winner: '<b>ваше</b> правило' }], redundant: [] },
        phone: {},
      },
    });
    await sp.substituteService(page, replies);
    await live.openWindow(page, windowURL(brelt, desk).trim());
    await page.evaluate(() => window.BreltReady);
    t.equal(await page.title(), '<b>Корвант</b> — брельт', 'заголовок');
    t.equal(await sp.text(page, 'brand-name'), '<b>Корвант</b>', 'бренд');
    t.equal(await sp.text(page, 'client-name'), 'Семья <i>"Ивановых"</i>', 'клиент');
    t.equal(await page.$$eval('b, i:not(.st), img', (e) => e.length), 0, 'разметка не стала элементами');
    t.equal(await page.$eval('body', (b) => b.dataset.domain), 'ivanov.corvanta.example', 'домен');
    t.equal(await sp.text(page, 's-domain'), 'ivanov.corvanta.example', 'домен на странице сервера');
    await page.click('nav button[data-p="rules"]');
    t.equal(await page.$$eval('#exc-list .row .t', (r) => r.map((e) => e.firstChild.textContent).join('|')), '<b>x</b>.example|<img src=x onerror=alert(1)>', 'цели буквально');
    t.equal(await sp.text(page, 'exc-conf'), '<b>x</b>.example: <b>ваше</b> правило', 'конфликт буквально');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, 'brand-rules.png') });
    await page.click('nav button[data-p="home"]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, 'brand-home.png') });
    for (const p of await problems.all()) t.check(false, p);
  } finally {
    await ctx.close();
    const end = await svc.stop();
    t.equal(end.code, 0, 'служба с профилем остановилась');
  }
}

// The window typed with another name of this computer: a short Russian
// page that points to the same address on 127.0.0.1, whose link works (the
// launch ticket was not spent by the refused name), and a fresh browser that
// never had a session is not told that one ended. No page asks for
// /favicon.ico.
async function scenarioOtherNames(t, ctx, svc, desk, shots) {
  t.scope = 'другое имя компьютера';
  const port = svc.addr.slice(svc.addr.lastIndexOf(':') + 1);
  const page = await ctx.context.newPage();
  const icons = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/favicon.ico') icons.push(req.url()); });
  const launch = await live.launchURL(svc, desk);
  const byName = launch.replace('127.0.0.1', 'localhost');
  const resp = await page.goto(byName);
  t.equal(resp.status(), 403, 'ответ по имени localhost');
  t.equal(await page.$eval('h1', (e) => e.textContent), 'Окно брельта — по адресу 127.0.0.1', 'заголовок страницы');
  t.equal(await page.$eval('a', (a) => a.href), launch, 'ссылка на тот же адрес через 127.0.0.1');
  await page.screenshot({ path: path.join(shots, 'localhost.png') });
  await Promise.all([page.waitForURL(`http://127.0.0.1:${port}/`), page.click('a')]);
  await page.evaluate(() => window.BreltReady);
  t.check(await page.$('meta[name="brelt-token"]') !== null, 'по ссылке открылось окно');
  await page.close();

  // A browser of its own, with no cookie of this service.
  const fresh = await sp.launchChromium();
  try {
    const other = await fresh.context.newPage();
    other.on('request', (req) => { if (new URL(req.url()).pathname === '/favicon.ico') icons.push(req.url()); });
    const r = await other.goto(`http://${svc.addr}/`);
    t.equal(r.status(), 401, 'без сессии');
    t.equal(await other.$eval('h1', (e) => e.textContent), 'Окно брельта открывается по ссылке', 'без сессии — не «закончилась»');
    t.check(!(await other.content()).includes('закончилась'), 'нет слов о закончившейся сессии');
    await other.screenshot({ path: path.join(shots, 'no-session.png') });
  } finally {
    await fresh.close();
  }
  t.equal(icons.length, 0, 'страницы не просят /favicon.ico');
}

// `brelt window` without --print: the stand-in opener (tests/fakes) is
// handed the launch page's path; Chromium opens that file as the desktop's
// browser would and is led on to the window. An interrupt then ends the
// command's wait and the page is gone.
async function scenarioLaunchPage(t, ctx, svc, brelt, desk) {
  t.scope = 'окно через страницу запуска';
  const state = desk.env.BRELT_FAKE_STATE;
  const calls = path.join(state, 'calls.log');
  const before = fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').length : 0;
  const child = spawn(brelt, ['window'], { env: desk.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let pagePath = '';
  for (let i = 0; i < 6000 && !pagePath; i++) {
    const added = fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').slice(before) : '';
    const line = added.split('\n').find((l) => l.startsWith('xdg-open\t'));
    if (line) pagePath = line.split('\t')[1];
    else await new Promise((r) => setTimeout(r, 10));
  }
  t.check(pagePath.startsWith(desk.breltDir + path.sep), 'страница в папке пользователя: ' + pagePath);
  const page = await ctx.context.newPage();
  const problems = await sp.watchPage(page);
  await page.goto(pathToFileURL(pagePath).href);
  await page.waitForURL(`http://${svc.addr}/`);
  await page.evaluate(() => window.BreltReady);
  t.equal(await page.$eval('meta[name="brelt-token"]', (m) => m.content), svc.token, 'окно открылось со страницы запуска');
  for (const p of await problems.all()) t.check(false, p);
  await page.close();
  child.kill('SIGINT');
  t.equal(await exited, 0, 'Ctrl+C: код выхода');
  t.check(stderr.startsWith('окно открывается в браузере;'), 'строка о странице запуска: ' + JSON.stringify(stderr));
  t.check(!fs.existsSync(pagePath), 'страница запуска удалена');
}

// `brelt window` without --print on a desktop whose opener fails: one line
// of error, without the launch address (its ticket works for 30 seconds).
function scenarioOpenerFails(t, brelt, desk, root) {
  t.scope = 'окно без --print';
  const bin = path.join(root, 'failing-opener');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    '#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\necho "$1"\nexit 3\n', { mode: 0o755 });
  const env = { ...desk.env, PATH: bin + path.delimiter + desk.env.PATH };
  const run = spawnSync(brelt, ['window'], { env, encoding: 'utf8', timeout: 30000 });
  t.equal(run.status, 1, 'код выхода');
  t.equal(run.stdout, '', 'ничего в стандартный вывод');
  t.equal(run.stderr, 'ОШИБКА: не удалось открыть браузер: xdg-open завершился с кодом 3 (адрес окна покажет `brelt window --print`)\n', 'одна строка ошибки');
  t.check(!run.stderr.includes('launch?t=') && !run.stderr.includes('127.0.0.1'), 'адреса запуска нет в ошибке');
}

// ---------- command line ----------


async function main() {
  const why = sp.skipReason();
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = live.parseArgs(process.argv.slice(2), 'window_test.mjs');
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-window-'));
  let svc = null;
  let ctx = null;
  try {
    const desk = live.standInDesktop(path.join(root, 'plain'));
    svc = await live.startService(brelt, desk, '');
    ctx = await sp.launchChromium();
    await scenarioLive(t, ctx, svc, brelt, desk, opts.out);
    await scenarioDoubleClick(t, ctx, svc);
    await scenarioOtherNames(t, ctx, svc, desk, opts.out);
    await scenarioReset(t, ctx, svc, opts.out);
    await scenarioNoWebRTC(t, ctx, svc);
    await scenarioData(t, ctx, svc, opts.out);
    await scenarioLaunchPage(t, ctx, svc, brelt, desk);
    scenarioOpenerFails(t, brelt, desk, root);
    // A window left open while the service stops: what the user then sees.
    const gone = await ctx.context.newPage();
    const goneProblems = await sp.watchPage(gone);
    await sp.recordClipboard(gone);
    // This service has neither a device manager nor an exceptions store; the
    // page is told it has both, so that its actions are there to try once the
    // service is gone.
    await gone.route('**/api/v1/devices', async (route) => {
      if (route.request().method() !== 'GET') { await route.continue(); return; }
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"available":true}\n' });
    });
    await gone.route('**/api/v1/exceptions', async (route) => {
      if (route.request().method() !== 'GET') { await route.continue(); return; }
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ revision: 0, entries: [], active: { conflicts: [] } }) + '\n' });
    });
    await gone.goto(`http://${svc.addr}/`);
    await gone.evaluate(() => window.BreltReady);
    const end = await svc.stop();
    svc = null;
    t.scope = 'остановка';
    t.equal(end.code, 0, 'служба остановилась по сигналу с кодом 0');
    t.check(!fs.existsSync(path.join(desk.breltDir, 'service-addr')), 'файл адреса убран');
    t.scope = 'служба остановлена';
    await sp.checkActionsWhenGone(t, gone);
    await gone.screenshot({ path: path.join(opts.out, 'gone-diag.png') });
    for (const p of await goneProblems.all()) t.check(false, p);
    await ctx.close();
    ctx = null;
    await scenarioBrand(t, brelt, root, opts.out);
  } catch (err) {
    t.scope = 'запуск';
    t.check(false, err && err.stack ? err.stack : String(err));
    if (svc) console.log('журнал службы:\n' + svc.log());
  } finally {
    if (ctx) await ctx.close().catch(() => {});
    if (svc) await svc.stop().catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`снимки: ${opts.out}`);
  console.log(`${t.passed} passed, ${t.failed} failed`);
  process.exitCode = t.failed === 0 ? 0 : 1;
}

main();
