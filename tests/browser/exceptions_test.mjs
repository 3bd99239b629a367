#!/usr/bin/env node
// The exceptions page in the system's Chromium against a real `brelt serve`
// whose store is a real OpenSSH sshd on 127.0.0.1 (tests/sshd/start-sshd.sh,
// the demo's stand-in server): a site added on the page is written to the
// server's folder and listed, and "Убрать" takes it off both again; the
// question box says which rule decides for a site, and is disabled with the
// reason on a service without a store.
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

// The question box: asked about a link with a port and a path under two
// nested rules of the user's, about an address of the base list and about
// an empty field; a change of the list clears the answer it may contradict.
async function scenarioWhy(t, page, svc, shots) {
  t.scope = 'почему сайт идёт так';
  for (const [target, direction] of [['example.com', 'direct'], ['mail.example.com', 'through-protection']]) {
    const r = await fetch(`http://${svc.addr}/api/v1/exceptions`, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + svc.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ target, direction }),
    });
    t.equal(r.status, 200, 'правило ' + target + ' добавлено');
  }
  const ask = async (input) => {
    await page.fill('#exc-ask-target', input);
    const answered = page.waitForResponse((r) => r.url().includes('/api/v1/exceptions/explain?'));
    await page.click('#exc-ask');
    const res = await answered;
    await page.waitForFunction(() => document.getElementById('exc-ask').getAttribute('aria-busy') !== 'true');
    return res;
  };

  const nested = await ask('https://Mail.Example.COM:8443/inbox?x=1');
  t.equal(nested.status(), 200, 'ответ на вопрос: ' + await nested.text());
  t.equal(new URL(nested.url()).searchParams.get('target'), 'https://Mail.Example.COM:8443/inbox?x=1',
    'адрес ушёл в запросе целиком');
  t.equal(await sp.text(page, 'exc-answer'),
    'mail.example.com идёт через защиту: ваше правило «mail.example.com — через защиту»', 'ответ');
  t.equal(JSON.stringify(await page.$$eval('#exc-answer-more .row .t', (rs) => rs.map((r) => r.textContent))),
    JSON.stringify(['example.com — напрямуюваше правило, не решает: менее конкретное правило']), 'проигравшее правило');
  t.equal(JSON.stringify(await rows(page)), JSON.stringify([
    { target: 'mail.example.com', direction: 'через защиту' }, { target: 'example.com', direction: 'напрямую' }]),
  'список показывает те же правила, что и ответ');
  await page.screenshot({ path: path.join(shots, 'exceptions-why.png'), fullPage: true });

  const base = await ask('2.1.240.5');
  t.equal(base.status(), 200, 'ответ про адрес из базы');
  t.equal(await sp.text(page, 'exc-answer'),
    '2.1.240.5/32 идёт напрямую: сеть 2.1.240.0/20 из базового списка («российское — напрямую»)', 'ответ про базу');
  t.equal(await page.$$eval('#exc-answer-more .row', (rs) => rs.length), 0, 'других правил нет');

  const bad = await ask('ftp://example.com');
  t.equal(bad.status(), 400, 'неверный адрес — 400');
  t.equal(await sp.text(page, 'exc-answer'), 'Не получилось: некорректный адрес: схема "ftp" не поддерживается',
    'ответ на неверный адрес');
  t.equal(await sp.cls(page, 'exc-answer'), 'answer err', 'ошибка выделена');

  await page.fill('#exc-ask-target', '');
  await page.press('#exc-ask-target', 'Enter');
  t.equal(await sp.text(page, 'exc-answer'), 'Введите сайт, ссылку или IP-адрес.', 'пустое поле');

  await ask('example.com');
  t.equal(await sp.text(page, 'exc-answer'), 'example.com идёт напрямую: ваше правило «example.com — напрямую»',
    'ответ перед сбросом');
  await page.click('#exc-reset');
  const reset = page.waitForResponse((r) => r.url().endsWith('/api/v1/exceptions/reset'));
  await page.click('#exc-reset');
  t.equal((await reset).status(), 200, 'сброс принят');
  await page.waitForFunction(() => document.querySelectorAll('#exc-list .row').length === 0);
  t.equal(await sp.text(page, 'exc-answer'), '', 'после изменения списка старый ответ убран');
}

// A service without a store: the question box is disabled with the same
// reason as the other controls of the page, before anyone clicks.
async function scenarioWhyWithoutStore(t, root, brelt, shots) {
  t.scope = 'вопрос без хранилища';
  const desk = live.standInDesktop(path.join(root, 'bare'));
  const svc = await live.startService(brelt, desk);
  const ctx = await sp.launchChromium();
  try {
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await live.openWindow(page, await live.launchURL(svc, desk));
    await page.evaluate(() => window.BreltReady);
    await page.click('nav button[data-p="rules"]');
    t.check(await page.$eval('#exc-ask', (b) => b.disabled), 'кнопка «Спросить» выключена');
    t.check(await page.$eval('#exc-ask-target', (b) => b.disabled), 'поле вопроса выключено');
    t.equal(await sp.text(page, 'exc-ask-why'), await sp.text(page, 'exc-why'), 'причина та же, что у добавления');
    t.check((await sp.text(page, 'exc-ask-why')).startsWith('Сейчас недоступно: список исключений хранится на вашем сервере'),
      'причина: ' + await sp.text(page, 'exc-ask-why'));
    const r = await fetch(`http://${svc.addr}/api/v1/exceptions/explain?target=example.com`, {
      headers: { Authorization: 'Bearer ' + svc.token },
    });
    t.equal(r.status, 501, 'маршрут без хранилища отвечает 501');
    t.equal((await r.json()).error, 'хранилище исключений на сервере клиента не настроено', 'причина 501');
    await page.screenshot({ path: path.join(shots, 'exceptions-why-no-store.png'), fullPage: true });
    for (const p of await problems.all()) t.check(false, p);
  } finally {
    await ctx.close();
    const end = await svc.stop();
    t.equal(end.code, 0, 'служба без хранилища остановилась с кодом 0');
  }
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
    await scenarioWhy(t, page, svc, opts.out);
    for (const p of await problems.all()) t.check(false, p);
    await ctx.close();
    ctx = null;
    const end = await svc.stop();
    svc = null;
    t.scope = 'остановка';
    t.equal(end.code, 0, 'служба остановилась с кодом 0');
    await scenarioWhyWithoutStore(t, root, brelt, opts.out);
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
