// What the browser tests share: their options, the skip and the failure, servers on loopback
// started on a free port and ended by their own pid, processes as /proc tells of them, and
// Debian's chromium driven by puppeteer-core from web/node_modules.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { setTimeout as delay } from 'node:timers/promises';

// The exit code ctest takes for a skip (SKIP_RETURN_CODE).
const Skipped = 77;
export const Chromium = '/usr/bin/chromium';

// Bounds, only there to catch a fault: each is far beyond what a loaded machine takes.
const StartWait = 15000;        // a server listening
export const GoneWait = 10000;   // a process's end after SIGTERM or after its parent's
const PollStep = 5;              // /proc tells nothing by itself: looked at again after this

export class Failure extends Error {}
export function fail(why) {
  throw new Failure(why);
}

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(Skipped);
}

// `--name value` pairs, every value a path, each of `needs` given; otherwise `usage` (the
// script's command line) and exit 2.
export function options(needs, usage) {
  const bad = () => {
    console.error(`usage: ${usage}`);
    process.exit(2);
  };
  const o = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) bad();
    o[argv[i].slice(2)] = path.resolve(argv[i + 1]);
  }
  for (const need of needs) if (!o[need]) bad();
  return o;
}

// Skips naming the Debian package of the first of `files` ([file, package]) that is missing.
export function needFiles(files) {
  for (const [file, pkg] of files)
    if (!fs.existsSync(file)) skip(`${file} is missing: install the Debian package ${pkg}`);
}

// Skips unless the build has staged the page in `page`.
export function needPage(page) {
  if (!fs.existsSync(path.join(page, 'xterm.js')))
    skip(`the page is not staged in ${page}: run npm ci in web/, then cmake again`);
}

// puppeteer-core from `modules` (web/node_modules); skips when it is not there.
export function puppeteerFrom(modules) {
  try {
    return createRequire(path.join(modules, '..', 'package.json'))('puppeteer-core');
  } catch {
    skip(`${modules} has no puppeteer-core: run npm ci in web/ ` +
         '(npm and node: the Debian packages npm and nodejs)');
  }
}

// Debian's chromium, headless, with a fresh profile in `dir` and HOME there. With `factor`, at
// that device scale factor and without a viewport of puppeteer's (the window's size holds);
// `args` are more of chromium's switches.
export async function launchChromium(puppeteer, dir, { factor = null, args = [], timeout }) {
  const root = process.getuid() === 0;
  return puppeteer.launch({
    executablePath: Chromium,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(dir, 'chromium-')),
    args: [...(root ? ['--no-sandbox'] : []), '--enable-unsafe-swiftshader',
           ...(factor ? [`--force-device-scale-factor=${factor}`] : []), ...args],
    env: { ...process.env, HOME: dir },
    timeout,
    defaultViewport: factor ? null : undefined,
  });
}

// Whether `promise` settles within `wait`.
function within(promise, wait) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), wait);
    promise.then(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

export function readText(file) {
  try {
    return fs.readFileSync(file, 'latin1');
  } catch {
    return '';
  }
}

// ---------------------------------------------------------------------------------------------
// Processes, from /proc.

export function procLink(pid, what) {
  try {
    return fs.readlinkSync(`/proc/${pid}/${what}`);
  } catch {
    return null;
  }
}

export function processes() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
}

// State letter and parent of a process; null once it is gone.
function stat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], parent: Number(fields[1]) };
}

function running(pid) {
  const s = stat(pid);
  return s !== null && s.state !== 'Z';
}

function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ').trim();
  } catch {
    return '';
  }
}

// Every process below `root` (its children, theirs, ...).
export function descendants(root) {
  const parents = new Map();
  for (const pid of processes()) {
    const s = stat(pid);
    if (s) parents.set(pid, s.parent);
  }
  const found = [];
  let level = [root];
  while (level.length > 0) {
    const next = [];
    for (const [pid, parent] of parents) if (level.includes(parent)) next.push(pid);
    found.push(...next);
    level = next;
  }
  return found;
}

// Waits until none of `pids` runs; the ones still running after `wait`.
export async function awaitGone(pids, wait) {
  const deadline = Date.now() + wait;
  let left = pids.filter(running);
  while (left.length > 0 && Date.now() < deadline) {
    await delay(PollStep);
    left = left.filter(running);
  }
  return left;
}

// Ends the processes of `pids` still running by their own pid, each reported as left behind.
// Whether there were any.
export function killLeft(pids) {
  for (const pid of pids) {
    console.log(`FAIL: process ${pid} left behind: ${commandLine(pid)}`);
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  return pids.length > 0;
}

// ---------------------------------------------------------------------------------------------
// Servers on loopback, each in its own process group, ended by their own pid.

// Whether something listens on 127.0.0.1:port. Read from /proc/net/tcp, never by connecting: a
// connection to systemd-socket-activate would start a call.
function listening(port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readText('/proc/net/tcp').split('\n').slice(1).some((line) => {
    const f = line.trim().split(/\s+/);
    return f[1] === want && f[3] === '0A';
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Server {
  constructor(name, log) {
    this.name = name;
    this.log = log;
    this.child = null;
    this.exited = null;
  }

  // Runs argv (on a free port each try, argv(port)) until it listens; another port if it cannot
  // listen there (someone took the free one first). `env` undefined: this process's.
  async start(argv, cwd, env) {
    for (let attempt = 0; attempt < 5; ++attempt) {
      const port = await freePort();
      const out = fs.openSync(this.log, 'a');
      const args = argv(port);
      this.child = spawn(args[0], args.slice(1), {
        cwd, env, stdio: ['ignore', out, out], detached: true,
      });
      fs.closeSync(out);
      this.exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.once('error', () => {});
      const deadline = Date.now() + StartWait;
      while (Date.now() < deadline && this.child.exitCode === null &&
             this.child.signalCode === null && !listening(port))
        await delay(PollStep);
      if (listening(port)) return port;
      await this.stop();
    }
    fail(`${this.name} never listened; its log:\n${readText(this.log)}`);
  }

  get pid() {
    return this.child ? this.child.pid : -1;
  }

  // SIGTERM, then SIGKILL if it is still there after a while; waits for its end.
  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    if (!await within(this.exited, GoneWait)) {
      child.kill('SIGKILL');
      await this.exited;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The form as a sysop serves it: behind systemd-socket-activate (as the door guide's socket unit
// runs it), a call for each connection, with a sysop's environment.

export const Websockify = '/usr/bin/websockify';
export const SocketActivate = '/usr/bin/systemd-socket-activate';
export const SysopPath = '/usr/local/bin:/usr/bin:/bin';

// Starts `program` on `server` in the folder `work`; its port. The call log goes to a socket
// nobody binds in `dir` (unless QUIVET_SYSLOG_SOCKET names one), never the machine's log.
export function serveForm(server, program, work, dir) {
  const env = { PATH: SysopPath, HOME: work, TERM: 'xterm-256color' };
  const keep = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'QUIVET_SYSLOG_SOCKET'];
  for (const name of keep) if (process.env[name]) env[name] = process.env[name];
  env.QUIVET_SYSLOG_SOCKET ??= path.join(dir, 'no-log');
  return server.start(
    (port) => [SocketActivate, '-l', `127.0.0.1:${port}`, '-a', '--inetd',
               ...keep.filter((n) => env[n]).flatMap((n) => ['-E', n]), program],
    work, env);
}
