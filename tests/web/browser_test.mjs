// The form in a web browser, with real parts on loopback: the built form behind
// systemd-socket-activate (as the door guide's socket unit runs it), websockify serving the staged
// page and joining each WebSocket to the form's port, and Debian's chromium driven by
// puppeteer-core:
//
// - a whole application, typed as keys (Backspace and Esc among them): the advert, question 11
//   with its answer typed and the credits compared cell by cell (glyph, the PC colour it shows,
//   blink, the cursor) with the screens web_screens prints from the tests' own knowledge; the
//   status 0, the application file byte for byte, and the note that the call has ended;
// - a page reloaded in the middle of a question: the form ends within 2 s with status 255 and
//   nothing of that call is left running, and the reloaded page is a fresh call;
// - the screen's keys (Tab to the page's controls, back after a click beside the screen), the
//   screen-reader mode switched on from the keyboard (the accessibility tree with the prompts)
//   and remembered after a reload;
// - the other two endings' words: the form gone during the questions (with the button that
//   starts a fresh call), and the form not answering (websockify joined to a closed port);
// - the screen on a phone held sideways and upright and on a laptop, each browser launched with
//   its own device scale factor: whole in the window, the type size, the hint to turn a phone;
//   a window too small for the screen breaks nothing.
//
// node browser_test.mjs --program QUIVET --page STAGED_PAGE --screens WEB_SCREENS
//                       --advert ADVERT --modules WEB_NODE_MODULES [--screenshot PNG]
// With --screenshot, the advert screen is also saved as a picture of the page (for the README).
// Exits 77 (skipped) naming the Debian package when chromium, websockify or systemd is missing,
// or when web/node_modules is.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Chromium, Failure, GoneWait, Server, SocketActivate, SysopPath, Websockify, awaitGone,
  descendants, fail, freePort, killLeft, launchChromium, needFiles, needPage, options, procLink,
  processes, puppeteerFrom, readText, serveForm,
} from './support.mjs';

// Bounds, only there to catch a fault: each is far beyond what a loaded machine takes.
const ScreenWait = 30000;  // a screen, a file, a status, a page load
const HangUpBound = 2000;  // the form's end after the page has dropped its call

// ---------------------------------------------------------------------------------------------
// Processes, from /proc.

// The processes running `binary` with `dir` as their current folder.
function programsIn(dir, binary) {
  const exe = fs.realpathSync(binary);
  const cwd = fs.realpathSync(dir);
  return processes().filter((p) => procLink(p, 'exe') === exe && procLink(p, 'cwd') === cwd);
}

// The processes connected to 127.0.0.1:port as its clients (a socket of theirs is that
// connection's, /proc/net/tcp tells which).
function connectedTo(port) {
  const remote = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  for (const line of readText('/proc/net/tcp').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[2] === remote && f[3] === '01') inodes.add(`socket:[${f[9]}]`);
  }
  return processes().filter((p) => {
    try {
      return fs.readdirSync(`/proc/${p}/fd`).some((fd) => inodes.has(procLink(p, `fd/${fd}`)));
    } catch {
      return false;
    }
  });
}

// Waits until `done()` gives something other than null, looking again whenever a file in `dir`
// changes (inotify); null once `wait` has passed without it.
function awaitChangeIn(dir, done, wait) {
  return new Promise((resolve) => {
    let finished = false;
    const watcher = fs.watch(dir);
    const timer = setTimeout(() => finish(done()), wait);
    function finish(value) {
      if (finished) return;
      finished = true;
      watcher.close();
      clearTimeout(timer);
      resolve(value);
    }
    watcher.on('change', () => {
      const value = done();
      if (value !== null) finish(value);
    });
    const now = done();
    if (now !== null) finish(now);
  });
}

// The calls systemd-socket-activate started and how each ended, from its log.
function spawned(log) {
  return [...readText(log).matchAll(/^Spawned .* as PID (\d+)\./gm)].map((m) => Number(m[1]));
}

function died(log) {
  return new Map([...readText(log).matchAll(/^Child (\d+) died with code (\d+)/gm)]
    .map((m) => [Number(m[1]), Number(m[2])]));
}

// ---------------------------------------------------------------------------------------------
// What went over a WebSocket, as websockify records it (--record FILE): FILE.N for each call, a
// line for each message, "'{MS{BYTES'," from the form and "'}MS}BYTES'," from the page, the
// bytes as Python's unicode_escape writes latin-1 text (and \' for a quote); "'EOF'];" last.

function recorded(file) {
  const text = readText(file);
  if (!text.includes("'EOF'];")) return null;
  const from = { form: '', page: '' };
  for (const line of text.split('\n')) {
    const m = /^'([{}])\d+\1(.*)',$/.exec(line);
    if (!m) continue;
    const bytes = m[2].replace(/\\(x[0-9a-f]{2}|.)/g, (_, e) =>
      e[0] === 'x' ? String.fromCharCode(parseInt(e.slice(1), 16))
                   : { n: '\n', r: '\r', t: '\t' }[e] ?? e);
    from[m[1] === '{' ? 'form' : 'page'] += bytes;
  }
  return from;
}

// A subnegotiation as telnetOf describes it: its option and its bytes.
const sb = (option, bytes) => `SB ${option} ${JSON.stringify(bytes)}`;

// Telnet bytes (latin-1 text) split into the commands, each described ("DO 1", or as sb() has
// it), and the data, IAC IAC as one 0xFF.
function telnetOf(bytes) {
  const names = { 251: 'WILL', 252: 'WONT', 253: 'DO', 254: 'DONT' };
  const commands = [];
  let data = '';
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes.charCodeAt(i);
    if (b !== 255) {
      data += bytes[i];
      continue;
    }
    const c = bytes.charCodeAt(++i);
    if (c === 255) {
      data += bytes[i];
    } else if (names[c]) {
      commands.push(`${names[c]} ${bytes.charCodeAt(++i)}`);
    } else if (c === 250) {
      const end = bytes.indexOf('\xff\xf0', i);
      const sub = bytes.slice(i + 1, end < 0 ? bytes.length : end);
      commands.push(sb(sub.charCodeAt(0), sub.slice(1)));
      i = end < 0 ? bytes.length : end + 1;
    } else {
      commands.push(`IAC ${c}`);
    }
  }
  return { commands, data };
}

// ---------------------------------------------------------------------------------------------
// The page's screen, read in the page through xterm.js's buffer API. These functions run in the
// browser: they use nothing from here.

// Every cell's glyph, the colour it shows as the page's theme draws it, and blink; the cursor.
function pageScreen() {
  const t = window.quivetTerminal;
  const theme = t.options.theme || {};
  const names = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
  const ansi = (i) => {
    if (i < 8) return theme[names[i]];
    if (i < 16) return theme['bright' + names[i - 8][0].toUpperCase() + names[i - 8].slice(1)];
    return undefined;
  };
  const shown = (cell, fg) => {
    if (fg ? cell.isFgDefault() : cell.isBgDefault()) return fg ? theme.foreground : theme.background;
    let value = fg ? cell.getFgColor() : cell.getBgColor();
    if (fg ? cell.isFgPalette() : cell.isBgPalette()) {
      if (fg && cell.isBold() && value < 8 && t.options.drawBoldTextInBrightColors) value += 8;
      return ansi(value) || `palette ${value}`;
    }
    return '#' + value.toString(16).padStart(6, '0');
  };
  const b = t.buffer.active;
  const cells = [];
  for (let y = 0; y < t.rows; ++y) {
    const line = b.getLine(b.viewportY + y);
    const row = [];
    for (let x = 0; x < t.cols; ++x) {
      const cell = line.getCell(x);
      let fg = shown(cell, true), bg = shown(cell, false);
      if (cell.isInverse()) [fg, bg] = [bg, fg];
      row.push({ glyph: cell.getChars() || ' ', fg: String(fg), bg: String(bg),
                 blink: cell.isBlink() !== 0 });
    }
    cells.push(row);
  }
  return { cols: t.cols, rows: t.rows, cells, cursor: [b.cursorX + 1, b.cursorY + 1] };
}

// Waits until the rows named in want.rows ({row: text}, trailing blanks aside) show those texts
// and the cursor stands at want.cursor, looking again after each write xterm.js has parsed.
function pageWait(want, wait) {
  return new Promise((resolve) => {
    const t = window.quivetTerminal;
    const met = () => {
      const b = t.buffer.active;
      for (const [row, text] of Object.entries(want.rows)) {
        const line = b.getLine(b.viewportY + Number(row) - 1);
        if (!line || line.translateToString(true).replace(/ +$/, '') !== text) return false;
      }
      return !want.cursor || (b.cursorX + 1 === want.cursor[0] && b.cursorY + 1 === want.cursor[1]);
    };
    if (met()) return resolve(true);
    const parsed = t.onWriteParsed(() => { if (met()) finish(true); });
    const timer = setTimeout(() => finish(met()), wait);
    function finish(value) {
      parsed.dispose();
      clearTimeout(timer);
      resolve(value);
    }
  });
}

function dump(screen) {
  return screen.cells.map((row, y) => `${String(y + 1).padStart(2)} |` +
    row.map((c) => c.glyph).join('').trimEnd()).join('\n') +
    `\ncursor at column ${screen.cursor[0]}, row ${screen.cursor[1]}`;
}

// The page's screen against an expected one (web_screens): each cell's glyph, the PC colours
// it shows (a blank's foreground aside) and blink, and the cursor.
async function expectScreen(page, name, want, palette) {
  const got = await page.evaluate(pageScreen);
  const faults = [];
  if (got.cols !== 80 || got.rows !== 25) faults.push(`the terminal is ${got.cols}x${got.rows}`);
  for (let r = 0; r < 25 && faults.length < 12; ++r) {
    const glyphs = [...want.rows[r]];
    for (let c = 0; c < 80 && faults.length < 12; ++c) {
      const cell = got.cells[r][c];
      const where = `${name}: column ${c + 1}, row ${r + 1}`;
      if (cell.glyph !== glyphs[c]) faults.push(`${where}: "${cell.glyph}", not "${glyphs[c]}"`);
      const fg = want.fg[r][c], bg = want.bg[r][c], blink = want.blink[r][c];
      if (fg !== '-' && cell.fg.toLowerCase() !== palette[parseInt(fg, 16)])
        faults.push(`${where}: foreground ${cell.fg}, not ${palette[parseInt(fg, 16)]}`);
      if (cell.bg.toLowerCase() !== palette[parseInt(bg, 16)])
        faults.push(`${where}: background ${cell.bg}, not ${palette[parseInt(bg, 16)]}`);
      if (blink !== '-' && cell.blink !== (blink === '1'))
        faults.push(`${where}: ${cell.blink ? 'blinks' : 'does not blink'}`);
    }
  }
  if (got.cursor[0] !== want.cursor[0] || got.cursor[1] !== want.cursor[1])
    faults.push(`${name}: the cursor at ${got.cursor}, not ${want.cursor}`);
  if (faults.length > 0) fail(faults.join('\n') + '\n' + dump(got));
  console.log(`${name}: every cell as expected`);
}

// ---------------------------------------------------------------------------------------------
// The caller at the page.

class Caller {
  constructor(page, expected) {
    this.page = page;
    this.expected = expected;
    this.keys = '';  // what a PC would have sent for the keys pressed
  }

  async waitRows(rows, cursor, what) {
    if (!await this.page.evaluate(pageWait, { rows, cursor }, ScreenWait))
      fail(`${what} never showed\n${dump(await this.page.evaluate(pageScreen))}`);
  }

  // The rows of a screen as pageWait takes them.
  static rowsOf(screen) {
    const rows = {};
    screen.rows.forEach((text, r) => { rows[r + 1] = text.trimEnd(); });
    return rows;
  }

  async advert() {
    await this.waitRows(Caller.rowsOf(this.expected.advert), this.expected.advert.cursor,
                        'the advert with the pause prompt');
  }

  // Question `number` alone on a cleared screen, `typed` under its prompt.
  async question(number, typed = '') {
    const rows = { 1: this.expected.prompts[number - 1].trimEnd(), 2: typed };
    for (let r = 3; r <= 25; ++r) rows[r] = '';
    await this.waitRows(rows, [1 + [...typed].length, 2],
                        `question ${number} with "${typed}" typed`);
  }

  async type(text) {
    this.keys += text;
    await this.page.keyboard.type(text);
  }

  // Enter, Backspace or Escape, which a PC sends as CR, BS and ESC.
  async press(key) {
    this.keys += { Enter: '\r', Backspace: '\b', Escape: '\x1b' }[key];
    await this.page.keyboard.press(key);
  }

  // The note under the screen once the call is over, and whether the button to start again
  // shows with it.
  async ended(words = Ending.finished, again = false) {
    await this.page.waitForSelector('#note:not([hidden])', { timeout: ScreenWait });
    const note = await this.page.$eval('#note', (e) => e.textContent);
    if (note !== words) fail(`the note says "${note}", not "${words}"`);
    const button = await this.page.$eval('#again', (e) => !e.hidden);
    if (button !== again) fail(`the button to start again ${button ? 'shows' : 'is hidden'}`);
  }
}

// What the page says for each way a call ends.
const Ending = {
  unanswered: 'the form is not answering: try again later',
  finished: 'the call has ended',
  dropped: 'the line dropped during the questions: the answers so far are lost',
};

// Whether the screen has the keys, and whether it shows that it has.
async function expectKeys(page, want, what) {
  const got = await page.evaluate(() => ({
    focused: document.activeElement === window.quivetTerminal.textarea,
    dashed: document.getElementById('screen').classList.contains('unfocused'),
    notice: getComputedStyle(document.getElementById('keys')).visibility === 'visible',
  }));
  if (got.focused !== want || got.dashed === want || got.notice === want)
    fail(`${what}: the screen ${got.focused ? 'has' : 'has not'} the keys, its frame is ` +
         `${got.dashed ? '' : 'not '}dashed and the notice ${got.notice ? 'shows' : 'is hidden'}`);
}

// Whether the page's accessibility tree holds `text` (blanks run together) in a node's name or
// value. With the screen-reader mode on, xterm.js's rows in the page's document carry it there:
// they are waited for first (the tree itself tells of no change), for a while only.
async function accessible(page, text, wait = ScreenWait) {
  const squeeze = (t) => t.replace(/\s+/g, ' ').trim();
  const want = squeeze(text);
  await page.evaluate((want, wait) => new Promise((resolve) => {
    const shown = () => (document.querySelector('.xterm-accessibility-tree')?.textContent ?? '')
      .replace(/\s+/g, ' ').includes(want);
    if (shown()) return resolve();
    const watcher = new MutationObserver(() => { if (shown()) finish(); });
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
    const timer = setTimeout(finish, wait);
    function finish() {
      watcher.disconnect();
      clearTimeout(timer);
      resolve();
    }
  }), want, wait);
  const client = await page.createCDPSession();
  const { nodes } = await client.send('Accessibility.getFullAXTree');
  await client.detach();
  return nodes.some((n) => [n.name?.value, n.value?.value].some((v) =>
    typeof v === 'string' && squeeze(v).includes(want)));
}

// The page in a browser launched with the device scale factor `factor` (Chromium's own: the
// WebGL canvas then has the device's pixels), in windows of each size: the screen whole in the
// window, the canvas with a device pixel for each, the type size, the hint to turn the phone,
// and (on a phone) a tap giving the screen its keys. A window too small for the screen (`small`)
// shows it at the smallest type the renderer can draw, scrolled, and the page fails nowhere.
async function expectLayouts(launch, url, factor, windows, expected) {
  const browser = await launch(factor);
  try {
    for (const { name, width, height, phone, legible, hint, small } of windows) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      const client = await page.createCDPSession();
      // A factor of 0 keeps the browser's own; a phone lays pages out by their viewport tag.
      await client.send('Emulation.setDeviceMetricsOverride',
                        { width, height, deviceScaleFactor: 0, mobile: phone });
      if (phone) await client.send('Emulation.setTouchEmulationEnabled', { enabled: true });
      await page.goto(url, { waitUntil: 'load', timeout: ScreenWait });
      await new Caller(page, expected).advert();
      const got = await page.evaluate(() => {
        const screen = document.querySelector('#screen .xterm-screen').getBoundingClientRect();
        const canvas = document.querySelector('#screen canvas');
        return {
          ratio: window.devicePixelRatio, innerWidth: window.innerWidth,
          innerHeight: window.innerHeight,
          screen: { left: screen.left, top: screen.top, right: screen.right,
                    bottom: screen.bottom },
          canvas: canvas ? [canvas.width, canvas.height] : null,
          type: window.quivetTerminal.options.fontSize,
          hint: !document.getElementById('turn').hidden,
        };
      });
      const { screen } = got;
      const size = `${(screen.right - screen.left).toFixed(1)}x` +
                   `${(screen.bottom - screen.top).toFixed(1)}`;
      const where = `${name} (${width}x${height} at ${factor}x)`;
      if (errors.length > 0) fail(`${where}: the page failed: ${errors.join('; ')}`);
      if (got.ratio !== factor) fail(`${where}: the device pixel ratio is ${got.ratio}`);
      if (small) {
        if (got.type < 4) fail(`${where}: the type is ${got.type} px, under 4`);
        console.log(`${where}: ${size} px, ${got.type} px type, the page unbroken`);
        await page.close();
        continue;
      }
      if (got.innerWidth !== width || got.innerHeight !== height)
        fail(`${where}: the page is laid out ${got.innerWidth}x${got.innerHeight}`);
      if (screen.left < 0 || screen.top < 0 || screen.right > width || screen.bottom > height)
        fail(`${where}: the screen (${JSON.stringify(screen)}) is not whole in the window`);
      const pixels = [Math.round((screen.right - screen.left) * factor),
                      Math.round((screen.bottom - screen.top) * factor)];
      if (got.canvas && (Math.abs(got.canvas[0] - pixels[0]) > 1 ||
                         Math.abs(got.canvas[1] - pixels[1]) > 1))
        fail(`${where}: the canvas has ${got.canvas} pixels for a screen of ${pixels}`);
      // The type as xterm.js draws it, and the row it stands in as the page shows it.
      const row = (screen.bottom - screen.top) / 25;
      if (got.type < legible || row < legible)
        fail(`${where}: the type is ${got.type} px in rows of ${row.toFixed(1)} px, ` +
             `under ${legible}`);
      if (got.hint !== hint)
        fail(`${where}: the hint to turn the phone ${got.hint ? 'shows' : 'is hidden'}`);
      if (phone) {
        await page.evaluate(() => window.quivetTerminal.blur());
        await expectKeys(page, false, `${where}, before a tap`);
        await page.touchscreen.tap((screen.left + screen.right) / 2,
                                   (screen.top + screen.bottom) / 2);
        await expectKeys(page, true, `${where}, after a tap on the screen`);
      }
      console.log(`${where}: the screen whole, ${size} px, ${got.type} px type, ` +
                  `rows of ${row.toFixed(1)} px, ` +
                  `the hint ${got.hint ? 'shown' : 'hidden'}`);
      await page.close();
    }
  } finally {
    await browser.close();
  }
}

// Blink, which the page draws itself: the rows of `want` whose glyphs blink show and hide in
// turn, and the rows with glyphs that do not blink stay as they are. Each row is looked at in
// pictures of the page until it has changed.
async function expectBlink(page, want) {
  const box = await (await page.$('#screen .xterm-screen')).boundingBox();
  const height = box.height / want.rows.length;
  const shot = (row) => page.screenshot({
    encoding: 'base64',
    clip: { x: box.x, y: box.y + row * height, width: box.width, height },
  });
  const glyphs = (row, blink) => [...want.rows[row]].some((ch, col) =>
    ch !== ' ' && (want.blink[row][col] === '1') === blink);
  const blinking = want.rows.map((_, r) => r).filter((r) => glyphs(r, true));
  const steady = want.rows.map((_, r) => r).filter((r) => glyphs(r, false) && !glyphs(r, true));
  if (blinking.length === 0) fail('no blinking glyphs on the screen to look at');
  const before = await Promise.all(steady.map(shot));
  for (const row of blinking) {
    const first = await shot(row);
    const deadline = Date.now() + ScreenWait;
    let changed = false;
    while (!changed && Date.now() < deadline) changed = (await shot(row)) !== first;
    if (!changed) fail(`row ${row + 1} blinks in the buffer but never changes on the page`);
  }
  const after = await Promise.all(steady.map(shot));
  steady.forEach((row, i) => {
    if (after[i] !== before[i]) fail(`row ${row + 1} does not blink, yet changed on the page`);
  });
  console.log(`blink: row ${blinking.map((r) => r + 1).join(', ')} shows and hides, ` +
              `row ${steady.map((r) => r + 1).join(', ')} stays`);
}

async function openPage(browser, url, viewport = { width: 800, height: 560 }) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewport(viewport);
  await page.goto(url, { waitUntil: 'load', timeout: ScreenWait });
  if (errors.length > 0) fail(`the page failed: ${errors.join('; ')}`);
  await page.evaluate(() => window.quivetTerminal.focus());
  return { page, errors };
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const o = options(['program', 'page', 'screens', 'advert', 'modules'],
                    'browser_test.mjs --program QUIVET --page DIR --screens WEB_SCREENS ' +
                    '--advert ADVERT --modules NODE_MODULES [--screenshot PNG]');
  needFiles([[Chromium, 'chromium'], [Websockify, 'websockify'], [SocketActivate, 'systemd']]);
  const puppeteer = puppeteerFrom(o.modules);
  needPage(o.page);

  const expected = JSON.parse(execFileSync(o.screens, [o.advert], { encoding: 'utf8' }));
  const palette = expected.palette;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivet-web-'));
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  fs.copyFileSync(o.advert, path.join(work, 'quivet.add'));
  const activateLog = path.join(dir, 'activate.log');
  const frames = path.join(dir, 'frames');  // websockify's record of each call
  const activate = new Server('systemd-socket-activate', activateLog);
  const websockify = new Server('websockify', path.join(dir, 'websockify.log'));
  const deaf = new Server('websockify to a closed port', path.join(dir, 'deaf.log'));
  let browser = null;
  let failed = false;
  const watched = [];  // every process of the servers and the browser seen during the test
  const see = (...roots) => {
    for (const root of roots) if (root > 0) watched.push(root, ...descendants(root));
  };

  try {
    const formPort = await serveForm(activate, o.program, work, dir);
    const webPort = await websockify.start(
      (port) => [Websockify, '--web', o.page, '--record', frames, `127.0.0.1:${port}`,
                 `127.0.0.1:${formPort}`],
      dir, { PATH: SysopPath, HOME: dir });
    const url = `http://127.0.0.1:${webPort}/`;

    // A browser of its own for each device scale factor (null: the machine's).
    const launch = async (factor) => {
      const launched = await launchChromium(puppeteer, dir, { factor, timeout: ScreenWait });
      see(launched.process().pid);
      return launched;
    };
    browser = await launch(null);
    const chromiumPid = browser.process().pid;

    // The first call: a whole application.
    const { page, errors } = await openPage(browser, url);
    const caller = new Caller(page, expected);
    await caller.advert();
    await expectScreen(page, 'the advert', expected.advert, palette);
    // The theme is the PC palette for each of the sixteen ANSI colours.
    const theme = await page.evaluate(() => window.quivetTerminal.options.theme);
    const ansiNames = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
    const themeWanted = {
      background: palette[0], foreground: palette[7],
      ...Object.fromEntries(ansiNames.flatMap((n, i) => [
        [n, palette[expected.pcOfAnsi[i]]],
        ['bright' + n[0].toUpperCase() + n.slice(1), palette[expected.pcOfAnsi[i + 8]]]])),
    };
    for (const [name, rgb] of Object.entries(themeWanted))
      if (String(theme[name]).toLowerCase() !== rgb) fail(`the theme's ${name} is ${theme[name]}, not ${rgb}`);
    if (o.screenshot) {
      await (await page.$('main')).screenshot({ path: o.screenshot });
      console.log(`screenshot: ${o.screenshot}`);
    }
    await caller.press('Enter');
    const answers = expected.answers;
    for (let q = 1; q <= answers.length; ++q) {
      await caller.question(q);
      if (q === 2) {  // Backspace takes back the last key
        await caller.type(answers[q - 1] + 'x');
        await caller.question(q, answers[q - 1] + 'x');
        await caller.press('Backspace');
        await caller.question(q, answers[q - 1]);
      } else if (q === 3) {  // Esc takes back the line
        await caller.type('Paris');
        await caller.question(q, 'Paris');
        await caller.press('Escape');
        await caller.question(q);
        await caller.type(answers[q - 1]);
      } else {
        await caller.type(answers[q - 1]);
      }
      await caller.question(q, answers[q - 1]);
      if (q === expected.question)
        await expectScreen(page, `question ${q}`, expected.questionScreen, palette);
      await caller.press('Enter');
    }
    await caller.waitRows(Caller.rowsOf(expected.credits), expected.credits.cursor, 'the credits');
    await expectScreen(page, 'the credits', expected.credits, palette);
    await caller.ended();
    await expectScreen(page, 'the credits after the call', expected.credits, palette);
    await expectBlink(page, expected.credits);
    if (errors.length > 0) fail(`the page failed: ${errors.join('; ')}`);

    const first = spawned(activateLog)[0];
    const status = await awaitChangeIn(dir, () => died(activateLog).get(first) ?? null, ScreenWait);
    if (status !== 0) fail(`the first call ended with status ${status}, not 0`);
    const file = fs.readFileSync(path.join(work, expected.handle), 'latin1');
    if (file !== expected.file)
      fail(`the application file holds:\n${JSON.stringify(file)}\nnot:\n${JSON.stringify(expected.file)}`);
    console.log('the first call: status 0, the application file byte for byte');

    // What the page sent on that call, as websockify passed it on: its offers of the terminal
    // type and the size as the call opened, the answers to the form's requests (WILL ECHO, SGA,
    // BINARY; DO BINARY, NAWS, TTYPE; then SB TTYPE SEND), each once, and the keys as a PC sends
    // them.
    const call = await awaitChangeIn(dir, () => {
      const files = fs.readdirSync(dir).filter((n) => n.startsWith('frames.'));
      return files.length === 1 ? recorded(path.join(dir, files[0])) : null;
    }, ScreenWait);
    if (!call) fail("websockify's record of the first call never closed");
    const sent = telnetOf(call.page);
    const answers16 = ['WILL 24', 'WILL 31', 'DO 1', 'DO 3', 'DO 0', 'WILL 0',
                       sb(31, '\0P\0\x19'), sb(24, '\0xterm-16color')];
    if (JSON.stringify(sent.commands) !== JSON.stringify(answers16))
      fail(`the page's telnet commands: ${sent.commands.join(', ')}\nnot: ${answers16.join(', ')}`);
    if (sent.data !== caller.keys)
      fail(`the page sent the keys ${JSON.stringify(sent.data)}\nnot ${JSON.stringify(caller.keys)}`);
    console.log("the first call's bytes: each request answered once, the keys as a PC sends them");

    // The second call: the page reloaded with three answers given and part of the fourth typed.
    see(activate.pid, websockify.pid, chromiumPid);
    await page.reload({ waitUntil: 'load', timeout: ScreenWait });
    await page.evaluate(() => window.quivetTerminal.focus());
    await caller.advert();
    const second = await awaitChangeIn(dir, () => spawned(activateLog)[1] ?? null, ScreenWait);
    await caller.press('Enter');
    const handle = 'Reloader';
    const typed = [handle, ...answers.slice(1, 3)];
    for (let q = 1; q <= 3; ++q) {
      await caller.question(q);
      await caller.type(typed[q - 1]);
      await caller.question(q, typed[q - 1]);
      await caller.press('Enter');
    }
    await caller.question(4);
    await caller.type('Middl');
    await caller.question(4, 'Middl');
    see(activate.pid, websockify.pid, chromiumPid);
    // websockify's process that carries the second call, joined to the form's port.
    const carriers = connectedTo(formPort);
    if (carriers.length !== 1) fail(`${carriers.length} processes connected to the form, not 1`);
    const reloaded = Date.now();
    await page.reload({ waitUntil: 'load', timeout: ScreenWait });
    const code = await awaitChangeIn(dir, () => died(activateLog).get(second) ?? null, ScreenWait);
    const took = Date.now() - reloaded;
    if (code === null) fail(`the second call's form (pid ${second}) never ended`);
    if (code !== 255) fail(`the second call ended with status ${code}, not 255`);
    if (took > HangUpBound) fail(`the second call's form ended ${took} ms after the reload, over 2 s`);
    if (readText(path.join(work, handle)) !== '' || !fs.existsSync(path.join(work, handle)))
      fail('the second call left no empty application file');
    console.log(`the second call: status 255, ${took} ms after the reload`);

    // The reloaded page is a fresh call; nothing of the second is left: its form, and the
    // websockify process that carried it.
    await page.evaluate(() => window.quivetTerminal.focus());
    await caller.advert();
    const third = await awaitChangeIn(dir, () => spawned(activateLog)[2] ?? null, ScreenWait);
    const forms = programsIn(work, o.program);
    if (forms.length !== 1 || forms[0] !== third)
      fail(`the forms running: ${forms.join(', ') || 'none'}, not the third call's (pid ${third})`);
    const stayed = await awaitGone(carriers, GoneWait);
    if (stayed.length > 0)
      fail(`websockify's process of the second call (pid ${stayed}) is still running`);
    const carrying = connectedTo(formPort);
    if (carrying.length !== 1 || carriers.includes(carrying[0]))
      fail(`the processes connected to the form: ${carrying}, not the third call's own`);
    console.log('the reloaded page: a fresh call, nothing of the second left');
    await page.close();
    const thirdCode = await awaitChangeIn(dir, () => died(activateLog).get(third) ?? null,
                                          ScreenWait);
    if (thirdCode !== 255) fail(`the third call ended with status ${thirdCode}, not 255`);

    // The screen's keys: Tab leaves them to the page's controls, and a click beside the screen
    // gives them back. The screen-reader mode, switched on from the keyboard: the page's
    // accessibility tree then holds the screen's text, and the page remembers the mode.
    const spoken = await openPage(browser, url, { width: 1280, height: 560 });
    const reader = new Caller(spoken.page, expected);
    await reader.advert();
    const pause = expected.advert.rows[23];
    if (await accessible(spoken.page, pause, 0))
      fail('the accessibility tree holds the pause prompt with the screen-reader mode off');
    await spoken.page.keyboard.press('Tab');
    await expectKeys(spoken.page, false, 'after Tab');
    await spoken.page.keyboard.press('Space');
    if (!await spoken.page.$eval('#reader', (e) => e.checked))
      fail('Space on the screen-reader control did not switch it on');
    if (!await accessible(spoken.page, pause))
      fail('the accessibility tree lacks the pause prompt with the screen-reader mode on');
    const box = await (await spoken.page.$('#screen .xterm-screen')).boundingBox();
    await spoken.page.mouse.click(box.x + box.width + 120, box.y + box.height / 2);
    await expectKeys(spoken.page, true, 'after a click 120 px right of the screen');
    await reader.press('Enter');
    await reader.question(1);
    await reader.type('Besid');
    await reader.question(1, 'Besid');
    if (!await accessible(spoken.page, expected.prompts[0]))
      fail("the accessibility tree lacks question 1's prompt");
    console.log('the keys: Tab to the controls, back after a click beside the screen; ' +
                'the screen-reader mode on from the keyboard, its tree with the prompts');
    await spoken.page.reload({ waitUntil: 'load', timeout: ScreenWait });
    await reader.advert();
    if (!await spoken.page.$eval('#reader', (e) => e.checked) ||
        !await accessible(spoken.page, pause))
      fail('the screen-reader mode is off after a reload');
    console.log('the screen-reader mode: still on after a reload');

    // The line dropped during the questions (the form gone mid-answer): its words and a button
    // that starts a fresh call.
    const calls = spawned(activateLog).length;
    await reader.press('Enter');
    await reader.question(1);
    await reader.type('Dropp');
    await reader.question(1, 'Dropp');
    const dropped = spawned(activateLog)[calls - 1];
    process.kill(dropped, 'SIGKILL');
    await reader.ended(Ending.dropped, true);
    await Promise.all([spoken.page.waitForNavigation({ waitUntil: 'load', timeout: ScreenWait }),
                       spoken.page.click('#again')]);
    await reader.advert();
    console.log('the line dropped: its words, and the button starts a fresh call');
    await spoken.page.close();

    // The form not answering: websockify up, the form's port closed.
    const closedPort = await freePort();
    const deafPort = await deaf.start(
      (port) => [Websockify, '--web', o.page, `127.0.0.1:${port}`, `127.0.0.1:${closedPort}`],
      dir, { PATH: SysopPath, HOME: dir });
    const unanswered = await openPage(browser, `http://127.0.0.1:${deafPort}/`);
    await new Caller(unanswered.page, expected).ended(Ending.unanswered);
    console.log('the form not answering: its words');
    await unanswered.page.close();
    if (spoken.errors.length + unanswered.errors.length > 0)
      fail(`the page failed: ${[...spoken.errors, ...unanswered.errors].join('; ')}`);

    // The screen on a phone and on a laptop.
    const phone = { phone: true, legible: 10, hint: false };
    await expectLayouts(launch, url, 3, [
      { ...phone, name: 'a phone held sideways', width: 844, height: 390 },
      { ...phone, name: 'a phone held upright', width: 390, height: 844, legible: 0, hint: true },
    ], expected);
    await expectLayouts(launch, url, 1.5, [
      { name: 'a laptop', width: 1280, height: 720, phone: false, legible: 10, hint: false },
      { name: 'a window too small for the screen', width: 120, height: 90, phone: false,
        small: true },
    ], expected);
  } catch (e) {
    failed = true;
    console.log(`FAIL: ${e instanceof Failure ? e.message : e.stack}`);
  } finally {
    // Everything ends by its own pid, and nothing may be left.
    if (browser) {
      see(browser.process()?.pid ?? -1);
      try {
        await browser.close();
      } catch {
        browser.process()?.kill('SIGKILL');
      }
    }
    see(activate.pid, websockify.pid, deaf.pid);
    await deaf.stop();
    await websockify.stop();
    await activate.stop();
    const left = await awaitGone([...new Set(watched), ...programsIn(work, o.program)], GoneWait);
    if (killLeft(left)) failed = true;
    if (failed) {
      console.log(`systemd-socket-activate's log:\n${readText(activateLog)}`);
      console.log(`websockify's log:\n${readText(path.join(dir, 'websockify.log'))}`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) process.exit(1);
  console.log('1 passed, 0 failed');
}

await main();
