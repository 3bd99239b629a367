#!/usr/bin/env node
// "Что получает оператор" on the diagnostics page, in the system's Chromium
// against a real `brelt serve` that ships its journal to a real OpenSSH sshd
// on 127.0.0.1 (tests/sshd/start-sshd.sh): the section lists the journal's
// lines newest first, the long one whole and folded inside the card, names
// the logs server, and after the service's first pass the lines it shows are
// the ones that arrived on the server.
//
//   node journal_test.mjs --brelt PATH/brelt --out SHOTS
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules, no /usr/bin/chromium or no
// /usr/sbin/sshd). The closing line is "N passed, N failed".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as live from './live_service.mjs';
import * as sp from './static_page.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Yesterday's and today's journal (UTC days, inside the retention) as the
// spool writes it, one line long enough to be folded many times over.
function seedJournal(breltDir) {
  const logs = path.join(breltDir, 'logs');
  fs.mkdirSync(logs, { recursive: true, mode: 0o700 });
  const day = (back) => new Date(Date.now() - back * 86400000).toISOString().slice(0, 10);
  const [d1, d2] = [day(1), day(0)];
  const long = 'x'.repeat(3000);
  const files = {
    [`events-${d1}.jsonl`]: `{"time":"${d1}T08:00:00Z","kind":"heal","msg":"первая"}\n`,
    [`events-${d2}.jsonl`]: `{"time":"${d2}T00:00:01Z","kind":"lock","msg":"вторая"}\n` +
      `{"time":"${d2}T00:00:02Z","kind":"heal","msg":"длинная","fields":{"password":"[вырезано]","reason":"${long}"}}\n`,
  };
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(logs, name), text, { mode: 0o600 });
  return files;
}

// The page's lines, top to bottom.
const shown = (page) => page.$$eval('#journal-lines .jl', (ls) => ls.map((l) => l.textContent));

// Waits until a shipping pass has put the seeded files on the server. The
// service journals on its own too (the watchdog's first pass), so files may
// still wait for the next pass; the seeded lines are what must have arrived.
async function waitShipped(svc, files, remoteDir) {
  const arrived = () => Object.entries(files).every(([name, text]) => {
    try {
      return fs.readFileSync(path.join(remoteDir, name), 'utf8').startsWith(text);
    } catch {
      return false;
    }
  });
  for (let i = 0; i < 300 && !arrived(); i++) await sleep(100);
  const r = await fetch(`http://${svc.addr}/api/v1/logs-status`, { headers: { Authorization: 'Bearer ' + svc.token } });
  const st = await r.json();
  if (!arrived()) throw new Error('журнал так и не ушёл на сервер логов: ' + JSON.stringify(st));
  return st;
}

async function scenario(t, page, svc, files, remoteDir, shots) {
  t.scope = 'что получает оператор';
  await page.click('nav button[data-p="diag"]');
  const local = Object.keys(files).sort().flatMap((name) => files[name].split('\n').filter((l) => l !== '')).reverse();

  await waitShipped(svc, files, remoteDir);
  const answered = page.waitForResponse((r) => r.url().includes('/api/v1/journal/preview?limit=50'));
  await page.click('#journal-load');
  t.equal((await answered).status(), 200, 'просмотр журнала отвечает 200');
  await page.waitForFunction(() => document.getElementById('journal-load').getAttribute('aria-busy') !== 'true');

  const lines = await shown(page);
  t.equal(JSON.stringify(lines.slice(-3)), JSON.stringify(local), 'строки журнала, новые сверху');
  const arrived = Object.keys(files).sort()
    .flatMap((name) => fs.readFileSync(path.join(remoteDir, name), 'utf8').split('\n').filter((l) => l !== '')).reverse();
  t.equal(JSON.stringify(lines.slice(-3)), JSON.stringify(arrived.slice(-3)), 'показано ровно то, что пришло на сервер');
  t.check(lines.every((l) => !l.includes('p4ss')), 'секретов в строках нет');
  t.equal(await sp.text(page, 'journal-server'), '127.0.0.1', 'сервер логов назван');
  // The service's own journal lines may wait for the next pass.
  const pending = await sp.text(page, 'journal-pending');
  t.check(pending === 'ничего, всё отправлено' || /^файлов: \d+$/.test(pending), 'сказано, что ждёт отправки: ' + pending);
  t.check((await sp.text(page, 'journal-never')).startsWith('Токены, пароли и ключи оператор не получает никогда'),
    'сказано, что не уходит никогда');

  // The long line is whole and folded inside the card, not cut and not
  // running past its edge.
  const fit = await page.$eval('#journal-lines', (box) => {
    const long = Array.from(box.querySelectorAll('.jl')).find((l) => l.textContent.includes('длинная'));
    return { len: long.textContent.length, height: long.clientHeight, sw: box.scrollWidth, cw: box.clientWidth };
  });
  t.check(fit.len > 3000, 'длинная строка целиком: ' + fit.len);
  t.check(fit.sw <= fit.cw, `строка не вылезает за карточку: ${fit.sw} > ${fit.cw}`);
  t.check(fit.height > 60, 'длинная строка свёрнута в несколько строк: ' + fit.height);
  await page.$eval('#journal-card', (c) => c.scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'journal-preview.png'), fullPage: true });
}

async function main() {
  let why = sp.skipReason();
  if (!why && !fs.existsSync('/usr/sbin/sshd')) why = 'нет /usr/sbin/sshd (пакет openssh-server)';
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = live.parseArgs(process.argv.slice(2), 'journal_test.mjs');
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-journal-'));
  let server = null;
  let svc = null;
  let ctx = null;
  try {
    const desk = live.standInDesktop(root);
    const profile = path.join(root, 'client.json');
    server = live.standInServer(path.join(root, 'server'), desk, profile);
    const remoteDir = path.join(root, 'server', 'logs');
    desk.env.DOZURUVI_LOGS_SSH_KEY = server.key;
    desk.env.DOZURUVI_LOGS_REMOTE_DIR = remoteDir;
    const files = seedJournal(desk.breltDir);
    svc = await live.startService(brelt, desk, profile);
    ctx = await sp.launchChromium();
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await live.openWindow(page, await live.launchURL(svc, desk));
    await page.evaluate(() => window.BreltReady);
    await scenario(t, page, svc, files, remoteDir, opts.out);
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
    if (server) server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`снимки: ${opts.out}`);
  console.log(`${t.passed} passed, ${t.failed} failed`);
  process.exitCode = t.failed === 0 ? 0 : 1;
}

main();
