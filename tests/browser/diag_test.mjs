#!/usr/bin/env node
// The diagnostics page in the system's Chromium against a real `brelt serve`
// on the stand-in desktop: "Проверить сейчас" gathers the browser's own ICE
// candidates, posts them as the WebRTC report, and the service accepts them
// and lists its five verdicts with the fresh WebRTC one among them.
//
//   node diag_test.mjs --brelt PATH/brelt --out SHOTS
//
// The page asks a public STUN server; the shared browser launcher
// (static_page.mjs) gives every peer connection an empty server list, so the
// candidates are this machine's own (host) ones and no packet leaves it.
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules or no /usr/bin/chromium). The closing line
// is "N passed, N failed".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as live from './live_service.mjs';
import * as sp from './static_page.mjs';


const TITLES = [
  'Внешний адрес — ваш сервер',
  'DNS идёт только через разрешённые резолверы',
  'WebRTC не раскрывает реальный адрес',
  'Задержка до вашего сервера',
  'Скорость соединения',
];

async function scenarioRunNow(t, page, shots) {
  t.scope = 'Проверить сейчас';
  await page.click('nav button[data-p="diag"]');
  const posted = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag/webrtc') && r.request().method() === 'POST');
  // The user asked to check now: readings the service kept are not enough.
  const listed = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag?fresh=1') && r.request().method() === 'GET');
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

async function main() {
  const why = sp.skipReason();
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = live.parseArgs(process.argv.slice(2), 'diag_test.mjs');
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-diag-'));
  let svc = null;
  let ctx = null;
  try {
    const desk = live.standInDesktop(root);
    svc = await live.startService(brelt, desk);
    ctx = await sp.launchChromium();
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await live.openWindow(page, await live.launchURL(svc, desk));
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
