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
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Chromium, Failure, GoneWait, Server, SocketActivate, SysopPath, Websockify, awaitGone,
  descendants, fail, killLeft, launchChromium, needFiles, needPage, options, puppeteerFrom,
  readText, serveForm,
} from './support.mjs';

const FirstLoadBound = 250 * 1024;
const Nginx = '/usr/sbin/nginx';
const LoadWait = 30000;  // a bound only there to catch a fault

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
  const o = options(['program', 'page', 'location', 'screens', 'advert', 'modules'],
                    'nginx_test.mjs --program QUIVET --page DIR --location CONF ' +
                    '--screens WEB_SCREENS --advert ADVERT --modules NODE_MODULES');
  needFiles([[Nginx, 'nginx-light'], [Chromium, 'chromium'], [Websockify, 'websockify'],
             [SocketActivate, 'systemd']]);
  const puppeteer = puppeteerFrom(o.modules);
  needPage(o.page);
  const { advert } = JSON.parse(execFileSync(o.screens, [o.advert], { encoding: 'utf8' }));

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivet-nginx-'));
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  fs.copyFileSync(o.advert, path.join(work, 'quivet.add'));
  const logs = ['form.log', 'websockify.log', 'error.log', 'access.log'].map((n) => path.join(dir, n));
  const servers = [new Server('systemd-socket-activate', logs[0]),
                   new Server('websockify', logs[1]), new Server('nginx', logs[2])];
  const [activate, websockify, nginx] = servers;
  let browser = null;
  let failed = false;
  try {
    const formPort = await serveForm(activate, o.program, work, dir);
    // As the guide's service runs it, with the page too: nginx must serve the page itself.
    const websockifyPort = await websockify.start((port) =>
      [Websockify, '--web', o.page, `127.0.0.1:${port}`, `127.0.0.1:${formPort}`],
    dir, { PATH: SysopPath, HOME: dir });
    const server = location(o.location, o.page, websockifyPort);
    const nginxPort = await nginx.start((port) => {
      fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, port, server));
      return [Nginx, '-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', logs[2]];
    }, dir);

    browser = await launchChromium(puppeteer, dir, { timeout: LoadWait });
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
    const below = servers.flatMap((s) => (s.pid > 0 ? descendants(s.pid) : []));
    for (const s of [...servers].reverse()) await s.stop();
    if (killLeft(await awaitGone(below, GoneWait))) failed = true;
    if (failed) for (const log of logs) console.log(`${path.basename(log)}:\n${readText(log)}`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) process.exit(1);
  console.log('1 passed, 0 failed');
}

await main();
