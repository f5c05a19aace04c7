// The PC font on the page, in Debian's chromium (puppeteer-core) at chromium's own device scale
// factors: xterm.js with the WebGL renderer and the options pcfont.js chooses for the room draws a
// few glyphs (the shades, box corners and lines, blocks, letters), and every device pixel of their
// cells is the console font's bitmap scaled by the whole factor, ink or paper and nothing between.
// The bitmaps come from the PSF file itself, read here.
//
// node pcfont_test.mjs --page STAGED_PAGE --psf FONT.psf.gz --modules WEB_NODE_MODULES
// Exits 77 (skipped) naming what is missing: chromium, the console font (console-data),
// web/node_modules, or a page staged without the font.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { Chromium, launchChromium, needFiles, options, puppeteerFrom, skip } from './support.mjs';

const LoadWait = 30000;  // a bound only there to catch a fault

// Drawn on the first rows, white on black so each pixel is ink or paper: the shades, the corners
// and lines of single and double boxes, blocks, letters with their descenders.
const Rows = ['░▒▓█▄▀▌▐ ┌┐└┘─│┼', '╔╗╚╝═║╬╢ Agjy@#~', '☺♥■·'];

// Each case: chromium's device scale factor, the room (CSS px) the page gives the screen, and
// the whole factor the font is expected at there, or null where the page keeps its own font.
const Cases = [
  { dpr: 1, width: 700, height: 450, scale: 1 },
  { dpr: 1, width: 1300, height: 820, scale: 2 },
  { dpr: 2, width: 700, height: 450, scale: 2 },
  { dpr: 1.5, width: 900, height: 560, scale: 2 },
  // 1.25: 16 and 32 device px are no whole cell once the browser rounds the font's height.
  { dpr: 1.25, width: 1600, height: 1000, scale: 3 },
  // A laptop's room: 1x would keep too little of it.
  { dpr: 1, width: 1248, height: 688, scale: null },
  // 3: 32 device px is no whole cell (the browser gives 10.67 px type a height of 11), 16 too
  // small; a phone held sideways likewise.
  { dpr: 3, width: 700, height: 340, scale: null },
  { dpr: 3, width: 844, height: 390, scale: null },
];

// A PSF1 or PSF2 font with a Unicode table: the bitmap rows of the glyph of a code point.
function readPsf(file) {
  let d = fs.readFileSync(file);
  if (d[0] === 0x1f && d[1] === 0x8b) d = zlib.gunzipSync(d);
  let count, size, start, table, height, width;
  if (d[0] === 0x36 && d[1] === 0x04) {
    count = d[2] & 1 ? 512 : 256;
    size = height = d[3];
    width = 8;
    start = 4;
  } else if (d.readUInt32LE(0) === 0x864ab572) {
    start = d.readUInt32LE(8);
    count = d.readUInt32LE(16);
    size = d.readUInt32LE(20);
    height = d.readUInt32LE(24);
    width = d.readUInt32LE(28);
  } else {
    throw new Error(`${file} is not a PSF font`);
  }
  if (width !== 8 || height !== 16) throw new Error(`${file} is ${width}x${height}, not 8x16`);
  table = d.subarray(start + count * size);
  const glyphOf = new Map();
  let pos = 0;
  for (let g = 0; g < count; ++g) {
    let inSequence = false;
    if (d[0] === 0x36) {
      for (let w; (w = table.readUInt16LE(pos)) !== 0xffff; pos += 2) {
        if (w === 0xfffe) inSequence = true;
        else if (!inSequence && !glyphOf.has(w)) glyphOf.set(w, g);
      }
      pos += 2;
    } else {
      const end = table.indexOf(0xff, pos);
      const singles = table.subarray(pos, end).toString('latin1').split('\xfe')[0];
      for (const ch of Buffer.from(singles, 'latin1').toString('utf8'))
        if (!glyphOf.has(ch.codePointAt(0))) glyphOf.set(ch.codePointAt(0), g);
      pos = end + 1;
    }
  }
  return (cp) => {
    const g = glyphOf.get(cp);
    if (g === undefined) throw new Error(`the console font has no glyph for U+${cp.toString(16)}`);
    return d.subarray(start + g * size, start + (g + 1) * size);
  };
}

// The staged page's files and a page of the test's own: the terminal alone, with what pcfont.js
// chooses for the room its address names.
function serve(dir) {
  const Types = { js: 'text/javascript', css: 'text/css', ttf: 'font/ttf' };
  const page = `<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="xterm.css">
<style>html, body { margin: 0; background: #000; overflow: hidden }</style></head>
<body><div id="screen"></div>
<script src="xterm.js"></script><script src="addon-webgl.js"></script>
<script src="pcfont.js"></script>
<script>
window.drawn = QuivetPcFont.ready.then((loaded) => {
  const room = new URLSearchParams(location.search);
  const chosen = QuivetPcFont.choose(Number(room.get('width')), Number(room.get('height')),
                                     devicePixelRatio);
  if (!chosen) return { loaded, chosen };
  const terminal = new Terminal({ cols: 80, rows: 25, scrollback: 0, cursorBlink: false,
    cursorStyle: 'underline', cursorInactiveStyle: 'none',
    theme: { background: '#000000', foreground: '#FFFFFF', cursor: '#000000' }, ...chosen });
  terminal.open(document.getElementById('screen'));
  terminal.loadAddon(new WebglAddon.WebglAddon());
  return new Promise((resolve) => terminal.write(${JSON.stringify(Rows.join('\r\n'))} +
                                                 '\\x1b[25;80H', () =>
    requestAnimationFrame(() => requestAnimationFrame(() => resolve({ loaded, chosen })))));
});
</script></body></html>`;
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://page/').pathname.slice(1);
    if (name === 'test.html') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page);
      return;
    }
    const file = path.join(dir, path.basename(name));
    if (!/^[\w.-]+$/.test(name) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': Types[name.split('.').pop()] ?? 'text/plain' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The device pixels of the screen's top left cells: 1 for white, 0 for black, -1 for anything
// else (a grey edge, a colour).
async function pixels(page, width, height) {
  const shot = await page.screenshot({ encoding: 'base64', clip: { x: 0, y: 0, width, height } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) {
      const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
      out.push(r === 255 && g === 255 && b === 255 ? 1 : r === 0 && g === 0 && b === 0 ? 0 : -1);
    }
    return { width: c.width, height: c.height, data: out };
  }, shot);
}

async function check(puppeteer, o, glyph, c, dir) {
  const browser = await launchChromium(puppeteer, dir, {
    factor: c.dpr, args: [`--window-size=${c.width + 100},${c.height + 200}`], timeout: LoadWait,
  });
  const faults = [];
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${o.url}?width=${c.width}&height=${c.height}`, { waitUntil: 'load', timeout: LoadWait });
    const { loaded, chosen } = await page.evaluate(() => window.drawn);
    if (errors.length > 0) return [`the page failed: ${errors.join('; ')}`];
    if (!loaded) return ['pcfont.ttf did not load'];
    const dpr = await page.evaluate(() => devicePixelRatio);
    if (dpr !== c.dpr) return [`the page has a device pixel ratio of ${dpr}, not ${c.dpr}`];
    if (c.scale === null) {
      return chosen ? [`pcfont.js takes the PC font at ${chosen.fontSize} CSS px, ` +
                       'where the page should keep its own'] : [];
    }
    if (!chosen) return ['pcfont.js keeps the page font in a room where the PC font fits'];
    const k = c.scale;
    if (chosen.fontSize * dpr !== 16 * k)
      return [`font size ${chosen.fontSize} CSS px is not ${16 * k} device px`];
    const cols = Math.max(...Rows.map((r) => [...r].length));
    // The picture of whole CSS pixels that holds the cells.
    const shot = await pixels(page, Math.ceil(cols * 8 * k / dpr),
                              Math.ceil(Rows.length * 16 * k / dpr));
    if (shot.width < cols * 8 * k || shot.height < Rows.length * 16 * k)
      return [`the picture is ${shot.width}x${shot.height} device px`];
    Rows.forEach((text, row) => [...text].forEach((ch, col) => {
      const bitmap = glyph(ch.codePointAt(0));
      let wrong = 0;
      let grey = 0;
      for (let y = 0; y < 16 * k; ++y) {
        for (let x = 0; x < 8 * k; ++x) {
          const want = (bitmap[Math.floor(y / k)] >> (7 - Math.floor(x / k))) & 1;
          const got = shot.data[(row * 16 * k + y) * shot.width + col * 8 * k + x];
          if (got === -1) ++grey;
          else if (got !== want) ++wrong;
        }
      }
      if (wrong || grey) faults.push(`'${ch}' (row ${row + 1}, column ${col + 1}): ` +
                                     `${wrong} pixels off the bitmap, ${grey} neither ink nor paper`);
    }));
  } finally {
    await browser.close();
  }
  return faults;
}

async function main() {
  const o = options(['page', 'psf', 'modules'],
                    'pcfont_test.mjs --page DIR --psf FONT.psf.gz --modules NODE_MODULES');
  needFiles([[Chromium, 'chromium'], [o.psf, 'console-data']]);
  if (!fs.existsSync(path.join(o.page, 'pcfont.ttf')))
    skip(`the page in ${o.page} was staged without pcfont.ttf: cmake again with console-data`);
  const puppeteer = puppeteerFrom(o.modules);
  const glyph = readPsf(o.psf);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quivet-pcfont-'));
  const server = await serve(o.page);
  o.url = `http://127.0.0.1:${server.address().port}/test.html`;
  let failed = false;
  try {
    for (const c of Cases) {
      const faults = await check(puppeteer, o, glyph, c, dir);
      const name = `device scale ${c.dpr}, room ${c.width}x${c.height}, x${c.scale ?? '-'}`;
      if (faults.length === 0) {
        console.log(c.scale === null ? `ok: ${name}: the page keeps its own font`
                    : `ok: ${name}: every pixel of ${Rows.join('').length} glyphs is the bitmap's`);
      } else {
        failed = true;
        console.log(`FAIL: ${name}:\n  ${faults.join('\n  ')}`);
      }
    }
  } finally {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
