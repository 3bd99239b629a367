#!/usr/bin/env node
// The demo's window in the system's Chromium: `brelt serve` on exactly the
// stand-ins the demo uses (scripts/standin.sh: the stand-in desktop, a real
// OpenSSH sshd on 127.0.0.1 as the client's server, the address echo and the
// captive probe's page on 127.0.0.1, the installer's files beside the
// profile). Every page the desktop can fill is live: the lock on, the
// external address, the server with its delay, the key with its QR code, the
// self-test run from the page, the diagnostics' verdicts and the hotel
// network's check; no tile says "недоступно" or stays unchecked where the
// stand-ins give the data.
//
//   node demo_test.mjs --brelt PATH/brelt --out SHOTS
//
// Screenshots of the pages land in SHOTS (demo-<page>.png).
//
// Exit codes: 0 all passed, 1 something failed, 77 skipped (no
// playwright-core in node_modules, no /usr/bin/chromium, no /usr/sbin/sshd
// or no python3). The closing line is "N passed, N failed".

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as live from './live_service.mjs';
import * as sp from './static_page.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');

// standin_start of scripts/standin.sh in DIR, as the demo runs it: the
// environment it leaves for `brelt serve` and the servers it started (a
// failed start stops what it started before it fails).
function standIns(dir) {
  const script = [
    'set -euo pipefail',
    'source "$1/scripts/standin.sh"',
    'sshd_pid= web_pid=',
    "trap 'st=$?; if ((st != 0)); then standin_stop || true; fi' EXIT",
    'standin_start "$1" "$2"',
    'printf "%s\\n%s\\n%s\\n" "$sshd_pid" "$web_pid" "$port" >"$2/standin.out"',
    'env -0 >"$2/standin.env"',
  ].join('\n');
  const run = spawnSync('bash', ['-c', script, 'standin', ROOT, dir], { encoding: 'utf8', timeout: 180000 });
  if (run.status !== 0) throw new Error('стенд не поднялся: ' + run.stderr);
  const [sshdPid, webPid, port] = fs.readFileSync(path.join(dir, 'standin.out'), 'utf8').trim().split('\n');
  const env = {};
  for (const pair of fs.readFileSync(path.join(dir, 'standin.env'), 'utf8').split('\0')) {
    const eq = pair.indexOf('=');
    if (eq > 0) env[pair.slice(0, eq)] = pair.slice(eq + 1);
  }
  const pids = [Number(sshdPid), Number(webPid)];
  return {
    env,
    port: Number(port),
    pids,
    desk: { env, breltDir: path.join(env.XDG_CONFIG_HOME, 'vpn-brelt') },
    stop() {
      for (const pid of pids) {
        try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
      }
    },
  };
}

// A process that has ended and waits only to be reaped counts as stopped.
function alive(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] !== 'Z';
  } catch {
    return false;
  }
}

// The shown page's visible text.
const pageText = (page) => page.$eval('section.page.show', (e) => e.innerText);

async function show(page, id) {
  await page.click(`nav button[data-p="${id}"]`);
  await page.waitForFunction((p) => document.querySelector('section.page.show').id === p, id);
}

// What every page of the demo must not say where the stand-ins give the data.
async function checkLive(t, page, id) {
  const text = await pageText(page);
  for (const word of ['недоступно', 'не удалось', 'неизвестно', 'читаю…', 'не измерена']) {
    t.check(!text.includes(word), `на странице «${id}» нет «${word}»: ${JSON.stringify(text)}`);
  }
}

// The window scrolls its page inside itself: a page longer than the window
// gets a second screenshot scrolled to its end (demo-<page>-end.png).
async function shoot(t, page, id, shots) {
  await sp.checkFits(t, page, `страница «${id}» помещается`);
  await page.waitForTimeout(300); // the fade-in
  await page.screenshot({ path: path.join(shots, `demo-${id}.png`) });
  const more = await page.$eval('.main', (m) => m.scrollHeight - m.clientHeight);
  if (more > 0) {
    await page.$eval('.main', (m) => { m.scrollTop = m.scrollHeight; });
    await page.screenshot({ path: path.join(shots, `demo-${id}-end.png`) });
    await page.$eval('.main', (m) => { m.scrollTop = 0; });
  }
}

async function scenarioHome(t, page, port, shots) {
  t.scope = 'защита';
  await show(page, 'home');
  await page.waitForFunction(() => !document.getElementById('t-server').querySelector('.wait'));
  t.equal(await sp.text(page, 'state'), 'Защита включена', 'состояние');
  t.equal(await sp.badge(page, 't-lock'), 'badge ok|активен', 'замок');
  t.equal(await sp.badge(page, 't-conn'), 'badge ok|через ваш сервер', 'соединение');
  const server = await sp.text(page, 't-server');
  t.check(new RegExp(`^127\\.0\\.0\\.1:${port} · \\d+ мс$`).test(server), 'сервер с задержкой: ' + server);
  t.equal(await sp.cls(page, 'st-home'), 'st ok', 'точка раздела');
  await checkLive(t, page, 'home');
  await shoot(t, page, 'home', shots);
}

async function scenarioServer(t, page, port, shots) {
  t.scope = 'сервер';
  await show(page, 'server');
  t.equal(await sp.badge(page, 's-state'), 'badge ok|на связи', 'состояние');
  t.equal(await sp.text(page, 's-addr'), `127.0.0.1:${port}`, 'адрес и порт входа');
  const lat = await sp.text(page, 's-lat');
  t.check(/^\d+ мс$/.test(lat), 'задержка: ' + lat);
  await checkLive(t, page, 'server');
  await shoot(t, page, 'server', shots);
}

async function scenarioKey(t, page, dir, shots) {
  t.scope = 'ключ';
  await show(page, 'key');
  const copy = fs.readFileSync(path.join(dir, 'subscription.txt'), 'utf8').split('\n')[0];
  t.equal(await sp.text(page, 'keytxt'), copy, 'ключ — ссылка из копии подписки');
  const qr = await page.$eval('#qr img', (img) => ({ w: img.naturalWidth, h: img.naturalHeight, alt: img.alt }))
    .catch(() => null);
  t.check(qr !== null && qr.w > 0 && qr.w === qr.h, 'QR-код нарисован: ' + JSON.stringify(qr));
  t.equal(await page.$eval('#dev-add', (b) => b.disabled), false, '«Создать новый ключ» доступна');
  t.equal(await sp.text(page, 'dev-why'), '', 'без объяснения недоступности');
  await checkLive(t, page, 'key');
  await shoot(t, page, 'key', shots);
}

async function scenarioDiag(t, page, shots) {
  t.scope = 'проверка';
  await show(page, 'diag');
  t.equal(await sp.badge(page, 'd-prot'), 'badge ok|да', 'защита включена');
  t.equal(await sp.badge(page, 'd-lock'), 'badge ok|да', 'замок на месте');
  t.equal(await sp.text(page, 'd-ip'), '127.0.0.1', 'внешний адрес');

  const selftest = page.waitForResponse((r) => r.url().endsWith('/api/v1/selftest'));
  const diag = page.waitForResponse((r) => r.url().endsWith('/api/v1/diag?fresh=1'));
  await page.click('#runtest');
  t.equal((await selftest).status(), 200, 'самопроверка ответила');
  const report = await (await diag).json();
  t.equal(report.verdicts.map((v) => `${v.id}:${v.level}`).join(','),
    'ip:ok,dns:ok,webrtc:ok,ipv6:ok,latency:ok,speed:unchecked', 'вердикты (скорость брельт не измеряет)');
  await page.waitForFunction(() => !document.getElementById('runtest').disabled);
  t.equal(await sp.text(page, 'diag-note'), 'Итог самопроверки: зелёных 2, предупреждений 0, сбоев 0.', 'итог самопроверки');
  const checks = await page.$$eval('#selftest-body .row .badge', (bs) => bs.map((b) => b.className + '|' + b.textContent));
  t.equal(checks.join(','), 'badge ok|ок,badge ok|ок', 'строки самопроверки');
  const rows = await page.$$eval('#diag-body .row', (rs) => rs.map((r) => r.querySelector('.badge').textContent));
  t.equal(rows.join(','), 'в порядке,в порядке,в порядке,в порядке,в порядке,не проверено', 'значки проверок');
  // Speed is never measured, and the overall level is the worst one, an
  // unchecked verdict among them.
  t.equal(await sp.badge(page, 'diag-overall'), 'badge unk|не проверено', 'итог');
  const text = await pageText(page);
  t.check(text.includes('сайты видят адрес вашего сервера 127.0.0.1'), 'подробность адреса: ' + text);
  t.check(text.includes('все 5 DNS-пакетов — к разрешённым резолверам'), 'подробность DNS: ' + text);
  for (const word of ['недоступно', 'не удалось', 'читаю…']) {
    t.check(!text.includes(word), `на странице проверки нет «${word}»`);
  }
  await shoot(t, page, 'diag', shots);
}

async function scenarioHotel(t, page, shots) {
  t.scope = 'Wi-Fi отеля';
  const checked = page.waitForResponse((r) => r.url().endsWith('/api/v1/captive'));
  await show(page, 'hotel');
  t.equal((await checked).status(), 200, 'сеть проверена');
  await page.waitForFunction(() => !document.getElementById('cap-check').disabled);
  t.equal(await sp.badge(page, 'cap-verdict'), 'badge ok|открыта: входить никуда не нужно', 'сеть открыта');
  t.equal(await sp.badge(page, 'cap-lock'), 'badge ok|полный: в интернет только через защиту', 'замок полный');
  await shoot(t, page, 'hotel', shots);
}

async function main() {
  let why = sp.skipReason();
  if (!why && !fs.existsSync('/usr/sbin/sshd')) why = 'нет /usr/sbin/sshd (пакет openssh-server)';
  if (!why && spawnSync('python3', ['--version']).status !== 0) why = 'нет python3';
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = live.parseArgs(process.argv.slice(2), 'demo_test.mjs');
  const brelt = path.resolve(opts.brelt);
  fs.mkdirSync(opts.out, { recursive: true });
  const t = new sp.Tally();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-demo-'));
  let stand = null;
  let svc = null;
  let ctx = null;
  try {
    stand = standIns(root);
    svc = await live.startService(brelt, stand.desk, path.join(root, 'client.json'));
    ctx = await sp.launchChromium();
    const page = await ctx.context.newPage();
    const problems = await sp.watchPage(page);
    await live.openWindow(page, await live.launchURL(svc, stand.desk));
    await page.evaluate(() => window.BreltReady);
    await scenarioHome(t, page, stand.port, opts.out);
    await scenarioServer(t, page, stand.port, opts.out);
    await scenarioKey(t, page, root, opts.out);
    await scenarioDiag(t, page, opts.out);
    await scenarioHotel(t, page, opts.out);
    for (const p of await problems.all()) t.check(false, p);
    t.scope = 'журнал службы';
    t.check(!/настройка \S+ .*отклонена/.test(svc.log()), 'настройки стенда приняты: ' + svc.log());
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
    if (stand) {
      stand.stop();
      for (let i = 0; i < 200 && stand.pids.some(alive); i++) await new Promise((r) => setTimeout(r, 50));
      t.scope = 'остановка';
      t.check(!stand.pids.some(alive), 'sshd и веб-стенд остановлены');
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`снимки: ${opts.out}`);
  console.log(`${t.passed} passed, ${t.failed} failed`);
  process.exitCode = t.failed === 0 ? 0 : 1;
}

main();
