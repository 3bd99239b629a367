#!/usr/bin/env node
// The exceptions page in the system's Chromium against a real `brelt serve`
// whose store is a real OpenSSH sshd on 127.0.0.1 (tests/sshd/start-sshd.sh,
// the demo's stand-in server): a site added on the page is written to the
// server's folder and listed, and "Убрать" takes it off both again.
//
//   node exceptions_test.mjs --brelt PATH/brelt --out SHOTS
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules, no /usr/bin/chromium or no
// /usr/sbin/sshd). The closing line is "N passed, N failed".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as live from './live_service.mjs';
import * as sp from './static_page.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The page's list: each row's site and its direction.
const rows = (page) => page.$$eval('#exc-list .row', (rs) => rs.map((r) => ({
  target: r.querySelector('.t').firstChild.textContent,
  direction: r.querySelector('.t small') ? r.querySelector('.t small').textContent : '',
})));

// The entries of the document on the server.
function stored(remoteDir) {
  const file = path.join(remoteDir, 'exceptions.json');
  if (!fs.existsSync(file)) return null;
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

async function scenarioAddAndRemove(t, page, remoteDir, shots) {
  t.scope = 'исключения';
  await page.click('nav button[data-p="rules"]');
  // The page asks for the list at start or on opening; either way it shows
  // the empty store.
  await page.waitForFunction(() => document.getElementById('exc-sub').textContent !== 'Загружаем…');
  t.equal(await sp.text(page, 'exc-sub'), 'Пока пусто: действуют стандартные правила.', 'пустой список');

  await page.fill('#exc-target', 'https://Example.COM/path');
  await page.click('#exc-dir button[data-dir="through-protection"]');
  const added = page.waitForResponse((r) => r.url().endsWith('/api/v1/exceptions') && r.request().method() === 'POST');
  await page.click('#exc-add');
  const add = await added;
  t.equal(add.status(), 200, 'добавление принято: ' + await add.text());
  const view = await add.json();
  t.equal(view.revision, 1, 'ревизия 1');
  await page.waitForFunction(() => document.querySelectorAll('#exc-list .row').length === 1);
  t.equal(JSON.stringify(await rows(page)), JSON.stringify([{ target: 'example.com', direction: 'через защиту' }]),
    'строка списка');
  t.equal(await sp.text(page, 'exc-sub'), 'Записей: 1. Они видны и на телефоне.', 'подпись списка');
  t.equal(await page.inputValue('#exc-target'), '', 'поле очищено');
  t.equal(await sp.text(page, 'exc-msg'), '', 'без сообщения об ошибке');
  const doc = stored(remoteDir);
  t.check(doc !== null && JSON.stringify(doc).includes('"example.com"'),
    'документ на сервере с example.com: ' + JSON.stringify(doc));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'exceptions-added.png'), fullPage: true });

  const removed = page.waitForResponse((r) => r.url().endsWith('/api/v1/exceptions') && r.request().method() === 'DELETE');
  await page.click('#exc-list .row button');
  const del = await removed;
  t.equal(del.status(), 200, 'удаление принято: ' + await del.text());
  t.equal((await del.json()).revision, 2, 'ревизия 2');
  await page.waitForFunction(() => document.querySelectorAll('#exc-list .row').length === 0);
  t.equal(await sp.text(page, 'exc-sub'), 'Пока пусто: действуют стандартные правила.', 'список снова пуст');
  const after = stored(remoteDir);
  t.check(after !== null && !JSON.stringify(after).includes('"example.com"'),
    'на сервере example.com больше нет: ' + JSON.stringify(after));
  await page.screenshot({ path: path.join(shots, 'exceptions-removed.png'), fullPage: true });
}

async function main() {
  let why = sp.skipReason();
  if (!why && !fs.existsSync('/usr/sbin/sshd')) why = 'нет /usr/sbin/sshd (пакет openssh-server)';
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = live.parseArgs(process.argv.slice(2), 'exceptions_test.mjs');
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-exc-'));
  let server = null;
  let svc = null;
  let ctx = null;
  try {
    const desk = live.standInDesktop(root);
    const profile = path.join(root, 'client.json');
    server = live.standInServer(path.join(root, 'server'), desk, profile);
    const remoteDir = path.join(root, 'server', 'exceptions');
    desk.env.DOZURUVI_EXC_SSH_KEY = server.key;
    desk.env.DOZURUVI_EXC_REMOTE_DIR = remoteDir;
    desk.env.DOZURUVI_BASE_RU = path.resolve(HERE, '..', '..', 'examples', 'ru.txt');
    svc = await live.startService(brelt, desk, profile);
    ctx = await sp.launchChromium();
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await live.openWindow(page, await live.launchURL(svc, desk));
    await page.evaluate(() => window.BreltReady);
    await scenarioAddAndRemove(t, page, remoteDir, opts.out);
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
