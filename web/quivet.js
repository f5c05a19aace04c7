// The form in a web browser: an 80x25 PC screen (xterm.js) and the caller's side of a telnet
// call (telnet.js), carried over a WebSocket that websockify joins to the form's telnet port.
// The form does everything else; this page only shows its bytes and sends the keys.
'use strict';

(function () {
  const { Telnet, KeyBytes, Cols, Rows } = QuivetTelnet;

  // The PC's sixteen colours, in xterm.js's ANSI order (red and blue swap places against the
  // PC's numbering; ANSI yellow is the PC's brown).
  const Theme = {
    background: '#000000',
    foreground: '#AAAAAA',
    cursor: '#AAAAAA',
    cursorAccent: '#000000',
    black: '#000000',
    red: '#AA0000',
    green: '#00AA00',
    yellow: '#AA5500',
    blue: '#0000AA',
    magenta: '#AA00AA',
    cyan: '#00AAAA',
    white: '#AAAAAA',
    brightBlack: '#555555',
    brightRed: '#FF5555',
    brightGreen: '#55FF55',
    brightYellow: '#FFFF55',
    brightBlue: '#5555FF',
    brightMagenta: '#FF55FF',
    brightCyan: '#55FFFF',
    brightWhite: '#FFFFFF',
  };

  const terminal = new Terminal({
    cols: Cols,
    rows: Rows,
    theme: Theme,
    scrollback: 0,
    cursorStyle: 'underline',
    cursorInactiveStyle: 'underline',
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 15,
    // The decorations that draw blink (below) are xterm.js's proposed API, pinned by the lockfile.
    allowProposedApi: true,
  });
  terminal.open(document.getElementById('screen'));
  // Box and block glyphs drawn whole, each filling its cell to the edge (customGlyphs), need the
  // WebGL renderer; without WebGL the terminal keeps its own renderer and the font's glyphs.
  try {
    const webgl = new WebglAddon.WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    terminal.loadAddon(webgl);
  } catch (e) {
    console.log('quivet: no WebGL (' + e + '), the font draws the box and block glyphs');
  }
  terminal.focus();
  // The PC's own glyphs where the room makes them crisp (pcfont.js): the window less the page's
  // padding and the note's line.
  QuivetPcFont.ready.then(() => Object.assign(terminal.options, QuivetPcFont.choose(
    window.innerWidth - 32, window.innerHeight - 64, window.devicePixelRatio) ?? {}));

  // Blink, which xterm.js does not draw: for the second half of each period the glyphs of the
  // blinking cells take their background's colour, as on the PC's text screen (a period of
  // about half a second).
  const BlinkHalfMs = 267;
  // The theme's colours by their ANSI index, 0-15.
  const Names = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
  const Indexed = [...Names, ...Names.map((n) => 'bright' + n[0].toUpperCase() + n.slice(1))]
    .map((n) => Theme[n]);
  const hex = (rgb) => '#' + rgb.toString(16).padStart(6, '0');
  const backgroundOf = (cell) => {
    if (cell.isBgPalette() && cell.getBgColor() < 16) return Indexed[cell.getBgColor()];
    if (cell.isBgRGB()) return hex(cell.getBgColor());
    return Theme.background;
  };
  let hidden = [];  // the off half's decorations, with their markers
  const showBlink = () => {
    for (const h of hidden) {
      h.decoration?.dispose();
      h.marker.dispose();
    }
    hidden = [];
  };
  const hideBlink = () => {
    const buffer = terminal.buffer.active;
    const cursorLine = buffer.baseY + buffer.cursorY;
    for (let y = 0; y < terminal.rows; ++y) {
      const line = buffer.getLine(buffer.viewportY + y);
      if (!line) continue;
      for (let x = 0; x < terminal.cols;) {
        const cell = line.getCell(x);
        if (!cell.isBlink()) {
          ++x;
          continue;
        }
        // A run of blinking cells on one background: one decoration.
        const bg = backgroundOf(cell);
        let end = x + 1;
        for (let next; end < terminal.cols && (next = line.getCell(end)).isBlink() &&
                       backgroundOf(next) === bg; ++end);
        const marker = terminal.registerMarker(buffer.viewportY + y - cursorLine);
        const decoration = terminal.registerDecoration(
          { marker, x, width: end - x, foregroundColor: bg, layer: 'top' });
        hidden.push({ marker, decoration });
        x = end;
      }
    }
  };
  let blinkOff = false;
  setInterval(() => {
    blinkOff = !blinkOff;
    showBlink();
    if (blinkOff) hideBlink();
  }, BlinkHalfMs);
  // What the form draws in the off half is hidden where it blinks, and only there.
  terminal.onWriteParsed(() => {
    if (!blinkOff) return;
    showBlink();
    hideBlink();
  });

  // For the page's own test: the screen as xterm.js holds it.
  window.quivetTerminal = terminal;

  // The call at "call" beside the page, on the page's own host and port: websockify takes a
  // WebSocket on any path, and a web server in front of it serves the page itself and passes on
  // that one path.
  const url = new URL('call', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(url.href);
  socket.binaryType = 'arraybuffer';
  const send = (bytes) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(new Uint8Array(bytes));
  };
  const telnet = new Telnet(send);
  socket.addEventListener('open', () => telnet.start());

  socket.addEventListener('message', (event) => {
    const data = telnet.receive(new Uint8Array(event.data));
    if (data.length > 0) terminal.write(data);
  });
  socket.addEventListener('close', () => {
    document.getElementById('note').hidden = false;
  });
  terminal.onData((text) => send(KeyBytes(text)));
})();
