// The PC's own 8x16 glyphs for the screen (pcfont.ttf beside the page, made at build time from
// the console font, where the build had one). Its glyphs are the bitmap's pixels as squares, so
// they are crisp only where each pixel covers a whole number of device pixels: a cell 16, 32,
// 48... device pixels high. Elsewhere, and where the font did not load, the page keeps its own
// font. The page asks QuivetPcFont.choose with the room it has for the screen and, once
// QuivetPcFont.ready has settled, asks again.
'use strict';

const QuivetPcFont = (function () {
  const Family = 'QuivetPC';
  const Cell = { width: 8, height: 16 };  // the font's pixels in a cell
  const Screen = { cols: 80, rows: 25 };
  // The PC font is taken while it keeps at least this share of the height the room allows; a
  // larger screen in the page's own font is worth more than crisp glyphs in a far smaller one.
  const MinKept = 0.75;

  let loaded = false;
  let ready = Promise.resolve(false);
  if (typeof FontFace === 'function' && document.fonts) {
    const face = new FontFace(Family, 'url(pcfont.ttf)');
    ready = face.load().then(() => {
      document.fonts.add(face);
      loaded = true;
      return true;
    }, () => false);
  }

  // The cell xterm.js makes of a font size, in device pixels, as it measures it: the width of a
  // "W" rounded down and the font's height rounded up, each times dpr. The browser rounds the
  // font's metrics, so some whole sizes are not whole cells at some ratios.
  const measure = new OffscreenCanvas(1, 1).getContext('2d');
  const cellOf = (fontSize, family, dpr) => {
    measure.font = `${fontSize}px ${family}`;
    const m = measure.measureText('W');
    return { width: Math.floor(m.width * dpr),
             height: Math.ceil((m.fontBoundingBoxAscent + m.fontBoundingBoxDescent) * dpr) };
  };

  // The xterm.js options for the PC font in a room of width x height CSS pixels on a screen of
  // dpr device pixels per CSS pixel, or null where the page's own font is the better choice.
  // fontSize is the cell's height in CSS pixels (the font's em is the cell); the box and block
  // glyphs are the font's own, and bold is never a thicker stroke (the PC shows bright, not bold).
  function choose(width, height, dpr, minKept = MinKept) {
    if (!loaded || !(dpr > 0)) return null;
    const fits = Math.min(width * dpr / (Screen.cols * Cell.width),
                          height * dpr / (Screen.rows * Cell.height));
    const fontFamily = `"${Family}", "DejaVu Sans Mono", "Liberation Mono", monospace`;
    for (let scale = Math.floor(fits); scale >= 1 && scale >= minKept * fits; --scale) {
      const fontSize = scale * Cell.height / dpr;
      const cell = cellOf(fontSize, fontFamily, dpr);
      if (cell.width !== scale * Cell.width || cell.height !== scale * Cell.height) continue;
      return { fontFamily, fontSize, lineHeight: 1, letterSpacing: 0, customGlyphs: false,
               fontWeightBold: 'normal' };
    }
    return null;
  }

  return { ready, choose, Family };
})();
