// A real `brelt serve` on the stand-in desktop for the browser tests: a
// private per-user folder, the stand-in Windows tools first on PATH (lock on,
// Happ running) and the lock script where the seam looks for it.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private per-user folder, the stand-in tools' state (lock on, Happ
// running) and the lock script where the seam looks for it.
export function standInDesktop(root) {
  const state = path.join(root, 'state');
  const programs = path.join(root, 'programs');
  const config = path.join(root, 'config');
  fs.mkdirSync(state, { recursive: true });
  fs.mkdirSync(path.join(programs, 'Corvanta'), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(state, 'lock'), 'on\n');
  fs.writeFileSync(path.join(state, 'happ'), '');
  fs.writeFileSync(path.join(programs, 'Corvanta', 'protect.ps1'), '# stand-in\n');
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: config,
    BRELT_FAKE_STATE: state,
    ProgramFiles: programs,
    PATH: path.resolve(HERE, '..', 'fakes', 'bin') + path.delimiter + process.env.PATH,
    // No web service of the outside world: the address echo and the captive
    // probe point at a loopback port nobody listens on.
    DOZURUVI_IP_ECHO_URL: 'http://127.0.0.1:1/ip',
    DOZURUVI_CAPTIVE_PROBE_URL: 'http://127.0.0.1:1/generate_204',
    DOZURUVI_DNS_PROBE_WINDOW: '0s',
  };
  return { env, breltDir: path.join(config, 'vpn-brelt') };
}

// Starts `brelt serve [profile]` and waits for its address file.
export async function startService(brelt, desk, profile = '') {
  const args = ['serve'];
  if (profile) args.push(profile);
  const child = spawn(brelt, args, { env: desk.env, stdio: ['ignore', 'ignore', 'pipe'] });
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
    token: fs.readFileSync(path.join(desk.breltDir, 'service-token'), 'utf8').trim(),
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
export async function launchURL(svc, desk) {
  const token = fs.readFileSync(path.join(desk.breltDir, 'service-token'), 'utf8').trim();
  const r = await fetch(`http://${svc.addr}/api/v1/launch-ticket`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + token },
  });
  if (r.status !== 200) throw new Error('билет запуска: код ' + r.status + ': ' + await r.text());
  const { ticket } = await r.json();
  return `http://${svc.addr}/launch?t=${ticket}`;
}

// Follows a launch address as a browser does: the service's reply sets the
// session and moves on to "/" by itself, where this waits to land. The
// reply of "/launch" (a refused ticket's page stays where it is).
export async function openWindow(page, launch) {
  const reply = await page.goto(launch);
  if (reply && reply.status() === 200) await page.waitForURL(`${new URL(launch).origin}/`);
  return reply;
}

// The user's server as a private OpenSSH sshd on 127.0.0.1 (the demo's
// tests/sshd/start-sshd.sh) with its host key pinned in the per-user folder,
// and a copy of the example profile pointing at it (written to `profile`).
// Null when this machine has no sshd.
export function standInServer(dir, desk, profile) {
  if (!fs.existsSync('/usr/sbin/sshd')) return null;
  const script = path.resolve(HERE, '..', 'sshd', 'start-sshd.sh');
  const run = spawnSync('bash', [script, dir, path.join(desk.breltDir, 'known_hosts')],
    { encoding: 'utf8', timeout: 120000 });
  if (run.status !== 0) throw new Error('sshd не запустился: ' + run.stderr);
  const port = Number(run.stdout.trim());
  const pid = Number(fs.readFileSync(path.join(dir, 'sshd.pid'), 'utf8').trim());
  const user = spawnSync('id', ['-un'], { encoding: 'utf8' }).stdout.trim();
  const doc = JSON.parse(fs.readFileSync(path.resolve(HERE, '..', '..', 'examples', 'client.json'), 'utf8'));
  doc.logs_server = { host: '127.0.0.1', port, ssh_user: user };
  fs.writeFileSync(profile, JSON.stringify(doc, null, 2) + '\n');
  return {
    port, pid, user,
    key: path.join(dir, 'client_ed25519'),
    stop() {
      try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
    },
  };
}

// "--brelt PATH --out SHOTS" of a test script named `name`.
export function parseArgs(argv, name) {
  const opts = {};
  for (let i = 0; i + 1 < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!opts.brelt || !opts.out) throw new Error(`использование: ${name} --brelt PATH --out SHOTS`);
  return opts;
}
