#!/usr/bin/env node
// How soon the window shows the protection's state: the time from opening
// the window (its launch address) to a filled home view — the shield's state
// line no longer says "Читаю состояние…" — in the system's Chromium against
// a real `brelt serve` on the stand-in desktop.
//
//   node bench/window/page_ready.mjs [--brelt build/host-release/brelt] [--runs 20] [--tool-delay-ms 500]
//
// On a real Windows desktop every tool the seam starts (PowerShell,
// tasklist, …) costs about half a second; the stand-ins answer at once, so
// each is wrapped to wait --tool-delay-ms before it answers (0: the
// stand-ins as they are). What the seam reads besides (vpn.conf, the
// subscription, the address-echo service) is local: a file, and a small HTTP
// server on 127.0.0.1 that also stands in for the user's server when the
// delay to it is measured. The first window opens right after the service
// has started; the others follow one after another, each with a fresh launch
// address, tab and session. Prints every load, then the first, the median,
// the 90th percentile and the worst, in milliseconds from the start of the
// navigation (performance.now() in the page when the state line changed).
//
// Needs playwright-core in tests/browser/node_modules (`npm install` there)
// and /usr/bin/chromium; exits 77 without them.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as live from '../../tests/browser/live_service.mjs';
import * as sp from '../../tests/browser/static_page.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const WAITING = 'Читаю состояние…';

function parseArgs(argv) {
  const opts = { brelt: path.join(ROOT, 'build', 'host-release', 'brelt'), runs: 20, 'tool-delay-ms': 500 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || i + 1 >= argv.length) {
      throw new Error('использование: page_ready.mjs [--brelt PATH] [--runs N] [--tool-delay-ms MS]');
    }
    opts[key] = key === 'brelt' ? path.resolve(argv[i + 1]) : Number(argv[i + 1]);
  }
  return opts;
}

// The stand-in tools, each waiting `ms` before it answers, first on PATH.
function slowTools(dir, ms) {
  const fakes = path.join(ROOT, 'tests', 'fakes', 'bin');
  fs.mkdirSync(dir, { recursive: true });
  for (const name of fs.readdirSync(fakes)) {
    const wrapper = path.join(dir, name);
    fs.writeFileSync(wrapper, `#!/bin/sh\nsleep ${(ms / 1000).toFixed(3)}\nexec "${path.join(fakes, name)}" "$@"\n`,
      { mode: 0o755 });
  }
  return dir;
}

// The address-echo service and the subscription on the user's server, on
// 127.0.0.1; its port stands for the server's entry port.
function localServer() {
  const link = 'happ://routing/onadd/' + Buffer.from('{"Name":"Дом"}').toString('base64');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(req.url.startsWith('/sub') ? `${link}\n\nvless://id@127.0.0.1:443?security=reality#one\n` : '127.0.0.1\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  })));
}

// One window: a fresh launch address in a new tab; the moment the state line
// changed, and what it says.
async function openWindow(ctx, svc, desk) {
  const url = await live.launchURL(svc, desk);
  const page = await ctx.context.newPage();
  await page.addInitScript((waiting) => {
    new MutationObserver(() => {
      if (window.__breltFilled !== undefined) return;
      const state = document.getElementById('state');
      if (state && state.textContent !== waiting) window.__breltFilled = performance.now();
    }).observe(document, { childList: true, subtree: true, characterData: true });
  }, WAITING);
  await page.goto(url);
  await page.waitForFunction(() => window.__breltFilled !== undefined, null, { timeout: 120000 });
  const ms = await page.evaluate(() => window.__breltFilled);
  const state = await page.$eval('#state', (e) => e.textContent);
  await page.close();
  return { ms, state };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function main() {
  const why = sp.skipReason();
  if (why) {
    console.log('SKIP: ' + why);
    process.exitCode = sp.SKIP_CODE;
    return;
  }
  const opts = parseArgs(process.argv.slice(2));
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brelt-page-ready-'));
  const desk = live.standInDesktop(root);
  if (opts['tool-delay-ms'] > 0) {
    desk.env.PATH = slowTools(path.join(root, 'slow-tools'), opts['tool-delay-ms']) + path.delimiter + desk.env.PATH;
  }
  const local = await localServer();
  const conf = path.join(root, 'vpn.conf');
  fs.writeFileSync(conf, `SERVER_IP=127.0.0.1\nENTRY_PORT=${local.port}\n`);
  Object.assign(desk.env, {
    DOZURUVI_CLIENT_CONF: conf,
    DOZURUVI_IP_ECHO_URL: `http://127.0.0.1:${local.port}/ip`,
    DOZURUVI_SUB_URL: `http://127.0.0.1:${local.port}/sub`,
    DOZURUVI_CAPTIVE_PROBE_URL: `http://127.0.0.1:${local.port}/generate_204`,
  });
  let svc = null;
  let ctx = null;
  try {
    ctx = await sp.launchChromium();
    // The browser is up before the service starts, so the first window
    // counts the service's first moments, not the browser's start.
    svc = await live.startService(opts.brelt, desk);
    const times = [];
    for (let i = 0; i < opts.runs; i++) {
      const { ms, state } = await openWindow(ctx, svc, desk);
      times.push(ms);
      console.log(`окно ${i + 1}: ${ms.toFixed(0)} мс («${state}»)`);
    }
    const rest = times.slice(1).sort((a, b) => a - b);
    const f = (v) => v.toFixed(0);
    console.log(`задержка инструментов: ${opts['tool-delay-ms']} мс; первое окно: ${f(times[0])} мс; ` +
      (rest.length ? `следующие ${rest.length}: медиана ${f(percentile(rest, 50))}, p90 ${f(percentile(rest, 90))}, ` +
        `худшее ${f(rest[rest.length - 1])} мс` : 'других окон нет'));
  } finally {
    if (svc) await svc.stop();
    if (ctx) await ctx.close();
    await local.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('ОШИБКА: ' + (err && err.stack ? err.stack : err));
  process.exitCode = 1;
});
