// The page behind nginx as the door guide sets it up, with real parts on loopback: Debian's nginx
// with the guide's location (docs/examples/nginx-quivet-web.conf, only the page's folder and
// websockify's port put in), websockify joined to the form under systemd-socket-activate, and
// Debian's chromium driven by puppeteer-core:
//
// - the first visit, with an empty cache: the page loads, the form's advert shows (so the
//   WebSocket passes through nginx), and every byte the browser took for it (headers and bodies,
//   as Chrome's network events count them) is at most 250 KB; the big files come compressed;
// - a second visit: every file is revalidated ("304 Not Modified", no body) or taken from the
//   cache, and the advert shows again.
//
// node nginx_test.mjs --program QUIVET --page STAGED_PAGE --location GUIDE_LOCATION
//                     --screens WEB_SCREENS --advert ADVERT --modules WEB_NODE_MODULES
// Exits 77 (skipped) naming the Debian package when nginx, chromium, websockify or systemd is
// missing, or when web/node_modules is.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { setTimeout as delay } from 'node:timers/promises';

const Skipped = 77;
const FirstLoadBound = 250 * 1024;
const Tools = [['/usr/sbin/nginx', 'nginx-light'], ['/usr/bin/chromium', 'chromium'],
               ['/usr/bin/websockify', 'websockify'],
               ['/usr/bin/systemd-socket-activate', 'systemd']];
// Bounds, only there to catch a fault: each is far beyond what a loaded machine takes.
const StartWait = 15000;
const LoadWait = 30000;
const EndWait = 10000;

class Failure extends Error {}
const fail = (why) => { throw new Failure(why); };

function options() {
  const o = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = path.resolve(argv[i + 1]);
  for (const need of ['program', 'page', 'location', 'screens', 'advert', 'modules']) {
    if (!o[need]) {
      console.error('usage: nginx_test.mjs --program QUIVET --page DIR --location CONF ' +
                    '--screens WEB_SCREENS --advert ADVERT --modules NODE_MODULES');
      process.exit(2);
    }
  }
  return o;
}

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(Skipped);
}

// Whether something accepts connections on 127.0.0.1:port.
function answers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

function unusedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The processes started here, each in a group of its own and ended by its own pid.
const started = [];

// Starts argv(port) on a port nobody uses (another one if it cannot listen there) and waits
// until it answers there. Returns the port.
async function serve(name, argv, log, options = {}) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await unusedPort();
    const out = fs.openSync(log, 'a');
    const args = argv(port);
    const child = spawn(args[0], args.slice(1), { ...options, stdio: ['ignore', out, out], detached: true });
    fs.closeSync(out);
    const ended = new Promise((resolve) => child.once('close', resolve));
    child.once('error', () => {});
    const entry = { name, child, ended };
    started.push(entry);
    const deadline = Date.now() + StartWait;
    while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
      if (await answers(port)) return port;
      await delay(5);
    }
    await end(entry);
  }
  fail(`${name} never answered; its log:\n${fs.readFileSync(log, 'latin1')}`);
}

async function end({ child, ended }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), EndWait);
  await ended;
  clearTimeout(timer);
}

// The children of `pid`, from /proc.
function childrenOf(pid) {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      const stat = fs.readFileSync(`/proc/${n}/stat`, 'latin1');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
    } catch {
      return false;
    }
  }).map(Number);
}

// The guide's location with the page's folder and websockify's port in place of the installed
// ones; each must be there to be replaced.
function location(file, page, websockifyPort) {
  let text = fs.readFileSync(file, 'utf8');
  for (const [installed, here] of [['/usr/share/quivet/web/', `${page}/`],
                                   ['127.0.0.1:8023', `127.0.0.1:${websockifyPort}`]]) {
    if (!text.includes(installed)) fail(`${file} names no ${installed}`);
    text = text.replaceAll(installed, here);
  }
  return text;
}

// nginx with everything in `dir`, in the foreground, serving `server` on 127.0.0.1:port.
function nginxConfig(dir, port, server) {
  const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
  const root = process.getuid() === 0;
  return [
    'daemon off;', 'worker_processes 1;', `pid ${path.join(dir, 'nginx.pid')};`,
    // Its workers as root too: the build folder need not be readable by anyone else.
    ...(root ? ['user root root;'] : []),
    `error_log ${path.join(dir, 'error.log')};`,
    'events { worker_connections 64; }',
    'http {',
    'include /etc/nginx/mime.types;', 'default_type application/octet-stream;',
    `access_log ${path.join(dir, 'access.log')};`,
    ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp),
    `server { listen 127.0.0.1:${port};`, server, '}',
    '}', '',
  ].join('\n');
}

// Opens `url` in a new tab and counts what it takes: each response's URL, status, whether it
// came from the cache, its Content-Encoding, and the bytes received for it over the network.
async function visit(browser, url, advert) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const responses = new Map();
  cdp.on('Network.responseReceived', ({ requestId, type, response }) => {
    if (type === 'WebSocket') return;
    responses.set(requestId, {
      url: response.url, status: response.status, bytes: 0,
      cached: response.fromDiskCache || response.fromMemoryCache || false,
      encoding: Object.entries(response.headers)
        .find(([k]) => k.toLowerCase() === 'content-encoding')?.[1] ?? '',
    });
  });
  // The status as it came over the wire: a revalidated file's response shows the cached 200,
  // its extra info the 304 that said it was still the same.
  const wire = new Map();
  cdp.on('Network.responseReceivedExtraInfo', (e) => wire.set(e.requestId, e.statusCode));
  const finished = [];
  cdp.on('Network.loadingFinished', (e) => finished.push(e));
  await page.setViewport({ width: 800, height: 560 });
  await page.goto(url, { waitUntil: 'load', timeout: LoadWait });
  try {
    await page.waitForFunction((rows, cursor) => {
      const t = window.quivetTerminal;
      const b = t?.buffer.active;
      if (!b || b.cursorX + 1 !== cursor[0] || b.cursorY + 1 !== cursor[1]) return false;
      return rows.every((text, y) =>
        b.getLine(b.viewportY + y).translateToString(true).trimEnd() === text.trimEnd());
    }, { timeout: LoadWait }, advert.rows, advert.cursor);
  } catch {
    fail(`the advert never showed on ${url}; the screen:\n` +
         await page.evaluate(() => [...Array(25).keys()].map((y) =>
           window.quivetTerminal?.buffer.active.getLine(y).translateToString(true)).join('\n')));
  }
  if (errors.length > 0) fail(`the page failed: ${errors.join('; ')}`);
  for (const { requestId, encodedDataLength } of finished)
    if (responses.has(requestId)) responses.get(requestId).bytes = encodedDataLength;
  for (const [requestId, status] of wire)
    if (responses.has(requestId)) responses.get(requestId).status = status;
  await page.close();
  return [...responses.values()];
}

function table(responses) {
  return responses.map((r) => `  ${r.status} ${r.cached ? 'cache' : 'net  '} ` +
    `${String(r.bytes).padStart(7)} ${r.encoding.padEnd(5)} ${r.url}`).join('\n');
}

async function main() {
  const o = options();
  for (const [file, pkg] of Tools)
    if (!fs.existsSync(file)) skip(`${file} is missing: install the Debian package ${pkg}`);
  let puppeteer;
  try {
    puppeteer = createRequire(path.join(o.modules, '..', 'package.json'))('puppeteer-core');
  } catch {
    skip(`${o.modules} has no puppeteer-core: run npm ci in web/`);
  }
  if (!fs.existsSync(path.join(o.page, 'xterm.js')))
    skip(`the page is not staged in ${o.page}: run npm ci in web/, then cmake again`);
  const { advert } = JSON.parse(execFileSync(o.screens, [o.advert], { encoding: 'utf8' }));

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivet-nginx-'));
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  fs.copyFileSync(o.advert, path.join(work, 'quivet.add'));
  const logs = ['form.log', 'websockify.log', 'error.log', 'access.log'].map((n) => path.join(dir, n));
  let browser = null;
  let failed = false;
  try {
    const env = { PATH: '/usr/local/bin:/usr/bin:/bin', HOME: work, TERM: 'xterm-256color',
                  QUIVET_SYSLOG_SOCKET: path.join(dir, 'no-log') };
    const keep = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'].filter((n) => process.env[n]);
    for (const name of keep) env[name] = process.env[name];
    const formPort = await serve('systemd-socket-activate', (port) =>
      ['/usr/bin/systemd-socket-activate', '-l', `127.0.0.1:${port}`, '-a', '--inetd',
       '-E', 'QUIVET_SYSLOG_SOCKET', ...keep.flatMap((n) => ['-E', n]), o.program],
    logs[0], { cwd: work, env });
    // As the guide's service runs it, with the page too: nginx must serve the page itself.
    const websockifyPort = await serve('websockify', (port) =>
      ['/usr/bin/websockify', '--web', o.page, `127.0.0.1:${port}`, `127.0.0.1:${formPort}`],
    logs[1], { cwd: dir, env: { PATH: env.PATH, HOME: dir } });
    const server = location(o.location, o.page, websockifyPort);
    const nginxPort = await serve('nginx', (port) => {
      fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, port, server));
      return ['/usr/sbin/nginx', '-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', logs[2]];
    }, logs[2], { cwd: dir });

    const root = process.getuid() === 0;
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      userDataDir: path.join(dir, 'chromium'),
      args: [...(root ? ['--no-sandbox'] : []), '--enable-unsafe-swiftshader'],
      env: { ...process.env, HOME: dir },
      timeout: LoadWait,
    });
    const url = `http://127.0.0.1:${nginxPort}/apply/`;

    const first = await visit(browser, url, advert);
    const total = first.reduce((sum, r) => sum + r.bytes, 0);
    console.log(`the first visit: ${total} bytes\n${table(first)}`);
    if (total > FirstLoadBound)
      fail(`the first visit took ${total} bytes, over ${FirstLoadBound}`);
    for (const name of ['xterm.js', 'addon-webgl.js']) {
      const r = first.find((x) => x.url.endsWith(`/apply/${name}`));
      if (!r) fail(`the first visit never loaded ${name}`);
      if (r.encoding !== 'gzip') fail(`${name} came with Content-Encoding "${r.encoding}", not gzip`);
    }

    const second = await visit(browser, url, advert);
    console.log(`the second visit: ${second.reduce((sum, r) => sum + r.bytes, 0)} bytes\n` +
                table(second));
    const fetched = second.filter((r) => !r.cached && r.status !== 304);
    if (fetched.length > 0)
      fail(`the second visit fetched again:\n${table(fetched)}`);
    if (second.length !== first.length)
      fail(`the second visit took ${second.length} files, the first ${first.length}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL: ${e instanceof Failure ? e.message : e.stack}`);
  } finally {
    if (browser) {
      try {
        await browser.close();
      } catch {
        browser.process()?.kill('SIGKILL');
      }
    }
    // nginx's workers and websockify's call processes end with their parents; each is looked
    // for before, and nothing may be left after.
    const below = started.flatMap(({ child }) => childrenOf(child.pid));
    for (const entry of started.reverse()) await end(entry);
    const deadline = Date.now() + EndWait;
    let left = below.filter((pid) => fs.existsSync(`/proc/${pid}`));
    while (left.length > 0 && Date.now() < deadline) {
      await delay(5);
      left = left.filter((pid) => fs.existsSync(`/proc/${pid}`));
    }
    for (const pid of left) {
      console.log(`FAIL: process ${pid} left behind`);
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
      failed = true;
    }
    if (failed)
      for (const log of logs) console.log(`${path.basename(log)}:\n${fs.existsSync(log) ? fs.readFileSync(log, 'latin1') : ''}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) process.exit(1);
  console.log('1 passed, 0 failed');
}

await main();
