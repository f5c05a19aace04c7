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

  // The page's own font, where the PC's is not taken: the box and block glyphs drawn by the
  // terminal, bold as bold.
  const PageFont = {
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    lineHeight: 1,
    letterSpacing: 0,
    customGlyphs: true,
    fontWeightBold: 'bold',
  };

  const terminal = new Terminal({
    cols: Cols,
    rows: Rows,
    theme: Theme,
    scrollback: 0,
    cursorStyle: 'underline',
    // Without the keys the cursor is an outline: the screen shows it is not listening.
    cursorInactiveStyle: 'outline',
    ...PageFont,
    fontSize: 15,  // until fitScreen chooses it from the window's room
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
  fitScreen();
  window.addEventListener('resize', fitScreen);
  screen.orientation?.addEventListener('change', fitScreen);
  QuivetPcFont.ready.then(fitScreen);  // the PC font may serve once it has loaded
  keysFollowClicks();
  screenReader();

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

  let formStarted = false;  // a byte of the form's screen has come
  socket.addEventListener('message', (event) => {
    const data = telnet.receive(new Uint8Array(event.data));
    if (data.length === 0) return;
    formStarted = true;
    terminal.write(data);
  });
  socket.addEventListener('close', () => terminal.write('', () => tellEnding(formStarted)));
  terminal.onData((text) => send(KeyBytes(text)));

  // The screen as large as the room in the window lets it be, whole: the type size is the
  // largest whose 80x25 cells fit the window's width and its height under the bar (the cells'
  // size depends on the font, so each size is tried and measured). Below the size a phone held
  // upright gives (too narrow for legible type), a hint says to turn it.
  function fitScreen() {
    const LegibleSize = 10;
    const main = document.querySelector('main');
    const box = document.getElementById('screen');
    const pad = (element, side) => parseFloat(getComputedStyle(element)['padding' + side]) +
                                   parseFloat(getComputedStyle(element)['border' + side + 'Width']);
    const bar = document.getElementById('bar');
    const roomWidth = () => document.documentElement.clientWidth - pad(main, 'Left') -
                            pad(main, 'Right') - pad(box, 'Left') - pad(box, 'Right');
    const roomHeight = () => document.documentElement.clientHeight - pad(main, 'Top') -
                             pad(main, 'Bottom') - pad(box, 'Top') - pad(box, 'Bottom') -
                             bar.offsetHeight - parseFloat(getComputedStyle(bar).marginTop);
    const cells = box.querySelector('.xterm-screen');
    // The PC's own glyphs where they are crisp in this room (pcfont.js); else the page's font,
    // sized to the room.
    const pc = QuivetPcFont.choose(roomWidth(), roomHeight(), window.devicePixelRatio);
    Object.assign(terminal.options, pc ?? PageFont);
    const fits = (size) => {
      terminal.options.fontSize = size;
      const shown = cells.getBoundingClientRect();
      return shown.width <= roomWidth() && shown.height <= roomHeight();
    };
    // A first guess from the present size, then a quarter pixel at a time (cells are whole
    // device pixels, so the screen grows in steps) to the largest that fits, but never below
    // MinSize: a smaller one can make a cell no device pixel wide, which the renderer cannot
    // draw (a window too small for the screen scrolls instead).
    const Step = 0.25;
    const MinSize = 4;
    const now = cells.getBoundingClientRect();
    if (now.width === 0 || now.height === 0) return;  // not laid out: nothing to measure
    const guess = terminal.options.fontSize *
                  Math.min(roomWidth() / now.width, roomHeight() / now.height);
    let size = pc ? pc.fontSize : Math.max(MinSize, Math.floor(guess / Step) * Step);
    if (!pc) {
      while (size > MinSize && !fits(size)) size -= Step;
      while (fits(size + Step)) size += Step;
      fits(size);
    }
    const upright = window.innerWidth < window.innerHeight;
    const turn = document.getElementById('turn');
    const hinted = upright && size < LegibleSize;
    if (turn.hidden === hinted) {
      turn.hidden = !hinted;
      fitScreen();  // the bar may have changed its height
    }
  }

  // A click or tap anywhere on the page gives the screen its keys back (on a phone, focusing
  // the terminal's hidden text field in the tap is what opens the keyboard), and the screen
  // shows while it has none. Tab is left to the browser, so a keyboard reaches the page's
  // controls; the form's editor ignores Tab, so the form loses nothing by it. The notice keeps
  // its room while hidden: a bar that moved under the pointer on a blur would take a click
  // away from the button it was aimed at.
  function keysFollowClicks() {
    document.addEventListener('click', (event) => {
      if (!event.target.closest('button, input, label, a')) terminal.focus();
    });
    terminal.attachCustomKeyEventHandler((event) => event.key !== 'Tab');
    const box = document.getElementById('screen');
    const keys = document.getElementById('keys');
    const show = (focused) => {
      box.classList.toggle('unfocused', !focused);
      keys.classList.toggle('unneeded', focused);
    };
    terminal.textarea.addEventListener('focus', () => show(true));
    terminal.textarea.addEventListener('blur', () => show(false));
    show(document.activeElement === terminal.textarea);
  }

  // The three ways a call ends, each told in its own words. The form has answered once a byte
  // of its screen has come (the telnet negotiation alone is not enough: websockify may open the
  // socket and then fail to reach the form). A finished application ends on the credits: the
  // form clears the screen, writes its two credit lines at their fixed places and ends the
  // call with nothing after them, so a screen blank but for those two lines when the socket
  // closes is the mark of a call that ended as it should. An advert cannot look like that, as
  // its screen also holds the pause prompt, and neither can a question, which stands on row 1.
  function tellEnding(answered) {
    const Credits = {
      15: ' '.repeat(34) + 'Coded By Wexlar',
      16: ' '.repeat(29) + 'For QUiVET COURiERS 1995',
    };
    const buffer = terminal.buffer.active;
    let credits = true;
    for (let y = 0; y < terminal.rows; ++y) {
      const line = buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? '';
      if (line.replace(/ +$/, '') !== (Credits[y + 1] ?? '')) credits = false;
    }
    const note = document.getElementById('note');
    if (!answered) {
      note.textContent = 'the form is not answering: try again later';
    } else if (credits) {
      note.textContent = 'the call has ended';
    } else {
      note.textContent = 'the line dropped during the questions: the answers so far are lost';
      const again = document.getElementById('again');
      again.addEventListener('click', () => window.location.reload());
      again.hidden = false;
    }
    note.hidden = false;
    document.body.classList.add('over');  // nothing more to type
    fitScreen();  // the bar may have grown
  }

  // The screen-reader mode: xterm.js keeps the screen's text in the page's accessibility tree
  // and speaks what is written (each prompt, each key echoed). The choice is remembered in this
  // browser.
  function screenReader() {
    const Remembered = 'quivet.screenReader';
    const control = document.getElementById('reader');
    const stored = () => {
      try {
        return window.localStorage.getItem(Remembered) === 'on';
      } catch {
        return false;  // storage refused (a private window, a policy): the mode starts off
      }
    };
    // The tree is filled as rows are drawn: switched on, it is given the whole screen at once.
    const follow = () => {
      terminal.options.screenReaderMode = control.checked;
      if (control.checked) terminal.refresh(0, terminal.rows - 1);
    };
    control.checked = stored();
    follow();
    control.addEventListener('change', () => {
      follow();
      try {
        window.localStorage.setItem(Remembered, control.checked ? 'on' : 'off');
      } catch {}
    });
  }
})();
