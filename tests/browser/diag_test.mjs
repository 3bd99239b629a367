#!/usr/bin/env node
// The diagnostics page in the system's Chromium against a real `brelt serve`
// on the stand-in desktop: "Проверить сейчас" gathers the browser's own ICE
// candidates, posts them as the WebRTC report, and the service accepts them
// and lists its five verdicts with the fresh WebRTC one among them.
//
//   node diag_test.mjs --brelt PATH/brelt --out SHOTS
//
// The page asks a public STUN server; the test takes the server list out of
// the browser's peer connections, so the candidates are this machine's own
// (host) ones and no packet leaves the machine.
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules or no /usr/bin/chromium). The closing line
// is "N passed, N failed".

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as sp from './static_page.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const TITLES = [
  'Внешний адрес — ваш сервер',
  'DNS идёт только через разрешённые резолверы',
  'WebRTC не раскрывает реальный адрес',
  'Задержка до вашего сервера',
  'Скорость соединения',
];

// A private per-user folder and the stand-in tools first on PATH.
function standInDesktop(root) {
  const state = path.join(root, 'state');
  const config = path.join(root, 'config');
  const programs = path.join(root, 'programs');
  fs.mkdirSync(state, { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  fs.mkdirSync(path.join(programs, 'Corvanta'), { recursive: true });
  fs.writeFileSync(path.join(state, 'lock'), 'on\n');
  fs.writeFileSync(path.join(programs, 'Corvanta', 'protect.ps1'), '# stand-in\n');
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: config,
    BRELT_FAKE_STATE: state,
    ProgramFiles: programs,
    PATH: path.resolve(HERE, '..', 'fakes', 'bin') + path.delimiter + process.env.PATH,
  };
  return { env, breltDir: path.join(config, 'vpn-brelt') };
}

// `brelt serve` without a profile; resolves once its address file is there.
async function startService(brelt, desk) {
  const child = spawn(brelt, ['serve'], { env: desk.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const addrFile = path.join(desk.breltDir, 'service-addr');
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    if (fs.existsSync(addrFile) && fs.readFileSync(addrFile, 'utf8').trim() !== '') break;
    await sleep(100);
  }
  if (!fs.existsSync(addrFile)) {
    child.kill('SIGKILL');
    throw new Error('brelt serve не записал адрес:\n' + log);
  }
  return {
    addr: fs.readFileSync(addrFile, 'utf8').trim(),
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const end = await exited;
      clearTimeout(timer);
      return end;
    },
  };
}

// The launch address, asked for the way `brelt window` asks: a one-time
// ticket from the service, with the token from its file.
async function launchURL(svc, desk) {
  const token = fs.readFileSync(path.join(desk.breltDir, 'service-token'), 'utf8').trim();
  const r = await fetch(`http://${svc.addr}/api/v1/launch-ticket`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + token },
  });
  if (r.status !== 200) throw new Error('билет запуска: код ' + r.status + ': ' + await r.text());
  const { ticket } = await r.json();
  return `http://${svc.addr}/launch?t=${ticket}`;
}

// Peer connections keep working, without any STUN or TURN server.
function withoutIceServers() {
  const Real = window.RTCPeerConnection;
  if (typeof Real !== 'function') return;
  function Local(config, ...rest) {
    return new Real({ ...(config || {}), iceServers: [] }, ...rest);
  }
  Local.prototype = Real.prototype;
  window.RTCPeerConnection = Local;
}

async function scenarioRunNow(t, page, shots) {
  t.scope = 'Проверить сейчас';
  await page.click('nav button[data-p="diag"]');
  const posted = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag/webrtc') && r.request().method() === 'POST');
  const listed = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag') && r.request().method() === 'GET');
  await page.click('#runtest');

  const post = await posted;
  const report = JSON.parse(post.request().postData() || 'null');
  t.check(report && Array.isArray(report.candidates) && report.candidates.length > 0,
    'браузер прислал кандидатов: ' + JSON.stringify(report));
  const candidates = (report && report.candidates) || [];
  t.check(candidates.every((c) => typeof c === 'string' && c.startsWith('candidate:')), 'строки кандидатов ICE');
  t.equal(report && report.stun, true, 'флаг STUN');
  t.equal(post.status(), 200, 'служба приняла отчёт');
  const verdict = await post.json();
  t.equal(verdict.id, 'webrtc', 'в ответе вердикт WebRTC');
  t.equal(verdict.level, 'ok', 'уровень WebRTC: ' + verdict.detail);
  t.equal(verdict.detail, `адресов от браузера: ${candidates.length}, реального публичного среди них нет`, 'подробность');

  const list = await listed;
  t.equal(list.status(), 200, 'проверки отвечены');
  const diag = await list.json();
  t.equal(diag.verdicts.map((v) => v.id).join(','), 'ip,dns,webrtc,latency,speed', 'пять вердиктов по порядку');
  t.equal(JSON.stringify(diag.counts), '{"ok":1,"unchecked":4}', 'счёт уровней');

  await page.waitForFunction((n) => document.querySelectorAll('#diag-body .row').length === n, TITLES.length);
  const rows = await page.$$eval('#diag-body .row', (rs) => rs.map((r) => ({
    title: r.querySelector('.t').firstChild.textContent,
    badge: r.querySelector('.badge').className + '|' + r.querySelector('.badge').textContent,
  })));
  t.equal(rows.map((r) => r.title).join('|'), TITLES.join('|'), 'строки списка');
  t.equal(rows[2] && rows[2].badge, 'badge ok|в порядке', 'строка WebRTC');
  t.equal(rows.filter((r) => r.badge === 'badge unk|не проверено').length, 4, 'остальные не проверены');
  t.equal(await sp.badge(page, 'diag-overall'), 'badge unk|не проверено', 'итог');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'diag-run-now.png'), fullPage: true });
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i + 1 < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!opts.brelt || !opts.out) throw new Error('использование: diag_test.mjs --brelt PATH --out SHOTS');
  return opts;
}

async function main() {
  const why = sp.skipReason();
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = parseArgs(process.argv.slice(2));
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-diag-'));
  let svc = null;
  let ctx = null;
  try {
    const desk = standInDesktop(root);
    svc = await startService(brelt, desk);
    ctx = await sp.launchChromium();
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await page.addInitScript(withoutIceServers);
    await page.goto(await launchURL(svc, desk));
    await page.evaluate(() => window.BreltReady);
    await scenarioRunNow(t, page, opts.out);
    for (const p of await problems.all()) t.check(false, p);
    await ctx.close();
    ctx = null;
    const end = await svc.stop();
    svc = null;
    t.scope = 'остановка';
    t.equal(end.code, 0, 'служба остановилась с кодом 0');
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
